// The wait between a stream's attempts to open again: 1 s after a session that ended soon,
// doubled after each further one up to 30 s, and 1 s again once a session has lasted. Without it
// a device that ends every session at once gets a new open (and on the private road a full
// SRP-6a login) many times a second. No clock of its own: times come in through the calls, so
// tests drive it with any times, and the settings (one process-wide object) can be shortened.
#pragma once

#include <cstdint>

namespace wznet {

struct backoff_settings {
    int first_ms = 1000;
    int max_ms = 30000;
    int lasted_ms = 10000;  // a session at least this long starts the waits over
};

// The settings new back-offs take; tests shorten them.
void set_backoff_settings(const backoff_settings& s);
backoff_settings current_backoff_settings();
// The steady clock the users of a back-off give it, in ms.
uint64_t steady_ms();

class reconnect_backoff {
public:
    explicit reconnect_backoff(const backoff_settings& s = current_backoff_settings()) : s_(s) {}
    // A session began at `now_ms`.
    void opened(uint64_t now_ms);
    // An attempt or a session ended at `now_ms`: the wait before the next attempt.
    [[nodiscard]] int next_wait(uint64_t now_ms);

private:
    backoff_settings s_;
    int next_ms_ = 0;     // 0: the first wait comes next
    uint64_t opened_ms_ = 0;
    bool open_ = false;
};

}  // namespace wznet
