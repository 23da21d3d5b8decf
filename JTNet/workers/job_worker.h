// The common frame of the one-socket job workers: the connection, the worker's socket, the
// running flag, the stop event its waits end on, and the callback gate. A callback runs only
// through the gate, with no lock held, and the stop closes it: once a stop returns no callback of
// the worker follows, and a callback may stop its own worker.
#pragma once

#include "reconnect_backoff.h"
#include "hl/callback_gate.h"
#include "worker_link.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace wznet {

class job_worker {
public:
    job_worker(std::shared_ptr<DevConnection> conn, const char* tag, int tasks);
    virtual ~job_worker();
    job_worker(const job_worker&) = delete;
    job_worker& operator=(const job_worker&) = delete;

    // Clears the running flag, closes the callback gate, wakes every wait and blocked call, and
    // waits for the tasks' ends; from inside a callback (of this worker or any other) it does not
    // wait for them: they end by themselves and hold the worker until then.
    void Stop();
    void TaskNeverRan(int i) { task_done(i); }
    // Waits until the worker's tasks have ended (never call it from one of them).
    void WaitEnded();

protected:
    // Marks task `i` as ended.
    void task_done(int i);
    virtual void wake() {}
    // Runs fn through the callback gate while the worker runs; false when it did not run.
    template <typename F>
    bool deliver(F&& fn)
    {
        const auto pass = gate_.enter();
        if (!pass || !running_)
            return false;
        fn();
        return true;
    }
    // As deliver, for a callback with a result; `otherwise` when the worker no longer runs.
    template <typename F>
    auto deliver_value(F&& fn, decltype(fn()) otherwise) -> decltype(fn())
    {
        const auto pass = gate_.enter();
        return pass && running_ ? fn() : otherwise;
    }
    // One attempt of the request: waits for the login, opens the socket with `t` and exchanges
    // the request; true when a matching answer came (its code is left to the caller).
    // `word_at`: where the body carries the connection's request word (npos: nowhere).
    static constexpr size_t npos = static_cast<size_t>(-1);
    bool request(uint16_t main, const std::vector<uint8_t>& body, const socket_times& t, MsgBuf& answer,
                 size_t word_at = npos, const char* relay_text = nullptr);
    // The retrying request of the item workers: asks for the items from `answered` on, runs
    // `step` on a good answer, and tries again (up to `retries` attempts in all) while items are
    // left unanswered.
    template <typename Step, typename Before>
    void request_items(uint16_t main, const std::vector<uint8_t>& items, size_t stride, const int32_t& answered,
                       int32_t count, int& retries, Step&& step, Before&& before)
    {
        auto answer = std::make_unique<MsgBuf>();
        bool again = true;
        while (again) {
            const size_t from = static_cast<size_t>(answered) * stride;
            std::vector<uint8_t> body(items.begin() + static_cast<long>(from), items.end());
            before();
            if (request(main, body, socket_times{5, 5, 1 << 20, 5000}, *answer) && answer->head.ack == kAckOk) {
                step();
            } else if (running_ && retries > 1) {
                socket_.close();
                pause(worker_ms(1000));
            }
            again = running_ && retries-- > 1 && answered < count && !wz_event_wait(&stop_ev_, 0);
        }
    }
    // Waits up to ms on the stop event; true when it is set.
    bool pause(int ms);
    // The back-off of a stream that opens again and again: `session_opened` when a session
    // began, `back_off` after an attempt or a session ended; false when the stop came meanwhile.
    void session_opened() { backoff_.opened(steady_ms()); }
    bool back_off() { return !pause(backoff_.next_wait(steady_ms())); }
    // Until `flag` is cleared by another thread, the stop comes or the login is lost; looked at
    // often, as the flag has no event of its own.
    void wait_while(const std::atomic<bool>& flag);

    std::shared_ptr<DevConnection> conn_;
    worker_view view_;
    worker_socket socket_;
    std::atomic<bool> running_{true};
    wz_event stop_ev_{};

private:
    reconnect_backoff backoff_;
    hl::callback_gate gate_;
    int tasks_;
    wz_event done_[2]{};
};

// Queues `fn` with a holder of the worker (which keeps it alive until the task ends).
template <typename W>
bool queue_worker_task(void* (*fn)(void*), const std::shared_ptr<W>& w);

}  // namespace wznet

#include "sl_task.h"

namespace wznet {

template <typename W>
bool queue_worker_task(void* (*fn)(void*), const std::shared_ptr<W>& w)
{
    auto* holder = new std::shared_ptr<W>(w);
    if (sl_task_add(fn, holder) == 0)
        return true;
    delete holder;
    return false;
}

// Takes the holder a task was given.
template <typename W>
std::shared_ptr<W> task_holder(void* arg)
{
    auto* h = static_cast<std::shared_ptr<W>*>(arg);
    std::shared_ptr<W> w = *h;
    delete h;
    return w;
}

}  // namespace wznet
