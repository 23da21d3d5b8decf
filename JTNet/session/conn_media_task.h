// Timed requests of the media session: one task per request, keyed by its sequence number.
#pragma once

#include "conn_media.h"

#include <boost/asio/steady_timer.hpp>

#include <vector>

namespace wznet {

// What an answer needs, taken when the request is sent.
struct task_plan {
    // Answer-awaited: a copy of the caller's record.
    std::vector<uint8_t> record;
    // Asynchronous delivery.
    uint16_t main = 0;
    uint16_t sub = 0;
    int kind = 0;
    void* callback = nullptr;
    void* user = nullptr;
    void* second_callback = nullptr;
    uint8_t flag = 0;
};

class conn_media::timeout_task : public std::enable_shared_from_this<timeout_task> {
public:
    // Answer-awaited.
    timeout_task(wz::io_context& io, result_promise promise, uint32_t seq, std::weak_ptr<conn_media> session);
    // Asynchronous.
    explicit timeout_task(wz::io_context& io);
    ~timeout_task();

    void start(unsigned timeout_ms, const void* request, timeout_task_type type, const MsgHeadWrap& head);
    void on_answer(const msg_view& m, bool& finished);
    void cancel();

    static void deliver(const task_plan& plan, const uint8_t* data, size_t len, uint16_t ack);

private:
    unsigned answer_awaited(const msg_view& m);
    void set_result(unsigned v);

    bool done_ = false;
    bool timer_armed_ = false;
    boost::asio::steady_timer timer_;
    result_promise promise_;
    uint32_t seq_ = 0;
    std::weak_ptr<conn_media> session_;
    bool async_ = false;
    void* request_ = nullptr;
    timeout_task_type type_ = timeout_task_type::ptz_control;
    task_plan plan_;
};

// Sets a promise once; a second value is ignored.
void fulfil(const result_promise& p, unsigned v);

}  // namespace wznet
