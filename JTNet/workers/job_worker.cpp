/*
 * Carries the life of a one-socket worker: its tasks make requests over a freshly opened socket,
 * sleep on the stop event and report their end through done_, while Stop wakes them and waits for
 * those ends. A task that never marks its end keeps WaitEnded from returning.
 */
#include "job_worker.h"

#include "le_bytes.h"

namespace wznet {

// tasks is held to 1 or 2 because done_ has two slots: 0 becomes 1 and 5 becomes 2.
job_worker::job_worker(std::shared_ptr<DevConnection> conn, const char* tag, int tasks)
    : conn_(std::move(conn)), socket_(tag), tasks_(tasks < 1 ? 1 : tasks > 2 ? 2 : tasks)
{
    wz_event_create(&stop_ev_, 1, 0);
    for (auto& e : done_)
        wz_event_create(&e, 1, 0);
    gate_.open();
}

job_worker::~job_worker()
{
    wz_event_destroy(&stop_ev_);
    for (auto& e : done_)
        wz_event_destroy(&e);
}

void job_worker::task_done(int i) { wz_event_set(&done_[i & 1]); }

void job_worker::Stop()
{
    // Cleared before the wake-ups, so a task they wake already finds it false.
    running_ = false;
    wz_event_set(&stop_ev_);
    socket_.kill();
    wake();
    gate_.close();
    // Inside a delivery the caller may itself be one of the tasks and would wait for its own end.
    if (!hl::callback_gate::in_delivery())
        WaitEnded();
}

void job_worker::WaitEnded()
{
    for (int i = 0; i < tasks_; ++i)
        wz_event_wait(&done_[i], 0xFFFFFFFFu);
}

bool job_worker::pause(int ms) { return wz_event_wait(&stop_ev_, static_cast<unsigned>(ms)) == 1; }

void job_worker::wait_while(const std::atomic<bool>& flag)
{
    while (flag && running_) {
        if (pause(100) || !conn_->logged_in())
            break;
    }
}

bool job_worker::request(uint16_t main, const std::vector<uint8_t>& body, const socket_times& t, MsgBuf& answer,
                         size_t word_at, const char* relay_text)
{
    socket_.close();
    if (!wait_logged_in(*conn_, &stop_ev_, &running_))
        return false;
    view_ = conn_->WorkerView();
    // The request word goes into a copy, so the caller's body can serve again for a retry.
    std::vector<uint8_t> b = body;
    if (word_at != npos && word_at + 4 <= b.size())
        store_le32(b.data() + word_at, view_.request_word);
    const MsgHeadWrap head = worker_head(view_, main, 0, static_cast<uint32_t>(b.size()));
    return socket_.open(view_, t) && conn_->logged_in() &&
           socket_.exchange(view_, head, b.data(), answer, relay_text);
}

}  // namespace wznet
