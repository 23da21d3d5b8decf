// What the callbacks of the JSON device API delivered, in order, with waits on the events.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jtapi_test {

struct event {
    std::string kind;  // "status", an alarm message name, or "end" for a null text
    std::string text;
};

class recorder {
public:
    // The user pointer given at registration must be the recorder itself, and it must stay alive
    // as long as callbacks can come.
    static void status(const char* json, void* user)
    {
        static_cast<recorder*>(user)->add({"status", json ? json : ""});
    }
    static void alarm(const char* name, const char* json, void* user)
    {
        static_cast<recorder*>(user)->add({name ? name : "", json ? json : ""});
    }
    // A null json becomes kind "end" with an empty text, so wait_kind("end") waits for the end of
    // the results.
    static void result(const char* json, void* user)
    {
        static_cast<recorder*>(user)->add({json ? "result" : "end", json ? json : ""});
    }

    // An event after close() raises late_ but is stored as well, so it still shows up in events()
    // and satisfies waits.
    void add(event e)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_)
            ++late_;
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Waits until `pred(events)` holds.
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // The predicate runs under mu_, so it must look only at the vector it is given; calling
        // events() or texts() from it would deadlock. False means the limit passed first.
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(events_); });
    }
    // Counts everything recorded since the last clear(), not just new events: with one match
    // already there, n = 1 returns at once, and waiting for another needs n = 2.
    bool wait_count(const std::string& kind, const std::string& text, int n = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait([&](const std::vector<event>& ev) { return count_in(ev, kind, text) >= n; }, limit);
    }
    bool wait_kind(const std::string& kind, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait(
            [&](const std::vector<event>& ev) {
                return std::count_if(ev.begin(), ev.end(), [&](const event& e) { return e.kind == kind; }) >= n;
            },
            limit);
    }
    static int count_in(const std::vector<event>& ev, const std::string& kind, const std::string& text)
    {
        return static_cast<int>(std::count_if(ev.begin(), ev.end(),
                                              [&](const event& e) { return e.kind == kind && e.text == text; }));
    }
    std::vector<event> events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    // Filters the copy from events(), which takes the lock itself; locking mu_ here too would
    // block forever.
    std::vector<std::string> texts(const std::string& kind)
    {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.kind == kind)
                out.push_back(e.text);
        return out;
    }
    // Call it once the stop under test has returned. Sharing add()'s lock means each event falls
    // clearly before or after this point.
    void close()
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    int late()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return late_;
    }
    // Drops the events only; closed_ and late_ keep their values.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<event> events_;
    bool closed_ = false;
    int late_ = 0;
};

// Every API log line, as jt_init_log_ex's callback hands them out.
class log_capture {
public:
    // The hook gets no user pointer, so the lines sit in statics shared by the whole process.
    // Nothing empties them, so taken() also returns lines from earlier tests.
    static void hook(const char* line, int)
    {
        std::lock_guard<std::mutex> lock(mu());
        lines().emplace_back(line ? line : "");
    }
    static std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mu());
        return lines();
    }

private:
    static std::mutex& mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

// Waits for a condition that changes on another thread (a device's counters).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    // Polls every 10 ms without a lock, so the predicate must read its data in a thread-safe way.
    // It is tried before the clock is looked at, so it runs at least once even with a limit of 0.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // The parser's result and its error text are dropped; bad JSON shows only as members missing
    // from the returned value.
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

}  // namespace jtapi_test
