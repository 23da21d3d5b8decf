/*
 * Runs one UDP exchange on an asio socket in one of two modes: a search sends its request through
 * a block of addresses once and then listens until time runs out, while a tool repeats its
 * broadcast on a timer. The factories fill in the settings and start() posts the opening of the
 * socket; from there a send chain, a receive chain and the timer share the same state. running_
 * gates them all: each completion checks it first and does nothing once do_stop() has cleared it.
 * The handler gets the answers, and a null pointer when the client ends by itself.
 */
#include "wz_boardcast_client.h"

#include "le_bytes.h"
#include "msg_seq.h"
#include "search_record.h"
#include "udp_message.h"

#include <hl/net/receive_buffer.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>

namespace wznet {

namespace {

using boost::asio::ip::udp;

}  // namespace

// The client has to be owned by a shared_ptr, because start(), stop() and the completions keep it
// alive through shared_from_this().
std::shared_ptr<wz_boardcast_client> wz_boardcast_client::make_search(wz::io_context& io, const search_setup& s,
                                                                      search_handler handler)
{
    std::shared_ptr<wz_boardcast_client> c(new wz_boardcast_client(io));
    c->mode_ = mode::search;
    c->local_ip_ = s.local_ip;
    c->search_type_ = s.search_type;
    c->first_ = s.first_host;
    c->count_ = s.count;
    c->broadcast_ = s.broadcast;
    c->period_ms_ = kSearchPeriodMs;
    c->send_limit_ms_ = kSendLimitMs;
    // Keeps the listening time between 1 and 60 seconds: 0 becomes 1000, 90000 becomes 60000.
    c->recv_limit_ms_ = std::clamp<uint32_t>(s.recv_timeout_ms, 1000, 60000);
    c->search_handler_ = std::move(handler);
    return c;
}

std::shared_ptr<wz_boardcast_client> wz_boardcast_client::make_tool(wz::io_context& io, const tool_setup& s,
                                                                    tool_handler handler)
{
    std::shared_ptr<wz_boardcast_client> c(new wz_boardcast_client(io));
    c->mode_ = mode::tool;
    c->local_ip_ = s.local_ip;
    // The limited broadcast address in host order, as a block of one, so send_next() serves both
    // modes alike.
    c->first_ = 0xFFFFFFFFu;
    c->count_ = 1;
    c->broadcast_ = true;
    c->period_ms_ = s.interval_ms > 0 ? s.interval_ms : 1000;  // never a busy loop
    // on_timer() adds no elapsed time in tool mode, so these limits are never reached; a tool ends
    // by a stop or a socket error.
    c->send_limit_ms_ = UINT64_MAX;
    c->recv_limit_ms_ = UINT64_MAX;
    c->ssid_ = s.ssid;
    c->password_ = s.password;
    c->tool_handler_ = std::move(handler);
    return c;
}

std::array<uint8_t, 76> wz_boardcast_client::tool_body(const std::string& ssid, const std::string& password)
{
    std::array<uint8_t, 76> b{};
    // Layout: the total size in 4 bytes, then two 36-byte fields at offsets 4 and 40, which makes
    // 4 + 36 + 36 = 76.
    store_le32(b.data(), 76);
    // A text of 1 to 36 characters fills its field (without NUL at 36); any other is left empty.
    if (!ssid.empty() && ssid.size() <= 36)
        std::memcpy(&b[4], ssid.data(), ssid.size());
    if (!password.empty() && password.size() <= 36)
        std::memcpy(&b[40], password.data(), password.size());
    return b;
}

void wz_boardcast_client::start()
{
    boost::asio::post(io_, [self = shared_from_this()] { self->do_start(); });
}

void wz_boardcast_client::stop()
{
    auto self = shared_from_this();
    io_.sync_call([self] { self->do_stop(); });
}

// Only queues the stop, so the client may still be running when this returns; stop_clients() uses
// it on the pool's own threads.
void wz_boardcast_client::stop_later()
{
    boost::asio::post(io_, [self = shared_from_this()] { self->do_stop(); });
}

void wz_boardcast_client::do_start()
{
    if (mode_ == mode::search) {
        out_main_ = search_main_type(search_type_);
        search_seq_ = next_msg_seq();  // answers name it; one request for the whole block
        const auto body = build_search_body(time(nullptr));
        out_body_.assign(body.begin(), body.end());
    } else {
        out_main_ = kMainBroadcastTool;
        const auto body = tool_body(ssid_, password_);
        out_body_.assign(body.begin(), body.end());
    }
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec)
        socket_.bind(udp::endpoint(boost::asio::ip::address_v4(ntohl(local_ip_)), 0), ec);
    if (!ec && broadcast_)
        socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) {
        running_ = true;  // so that the owner hears of the end
        end();
        return;
    }
    (void)hl::raise_receive_buffer(socket_.native_handle());  // a smaller buffer still works
    running_ = true;
    // Armed before the first send, so that a send that never completes still runs into the limit.
    arm_timer();
    send_next();
}

void wz_boardcast_client::send_next()
{
    if (!running_)
        return;
    // Restarted for each datagram, so the send limit bounds one stuck send and not the whole
    // block.
    send_elapsed_ = 0;
    sending_ = true;
    uint32_t addr = 0;
    for (;;) {
        if (next_index_ >= count_) {
            sending_ = false;
            // Reading starts once the first round is sent. Later tool rounds find it already
            // running and must not start a second read on the same buffer.
            if (!receiving_)
                begin_receive();
            return;
        }
        addr = first_ + next_index_++;
        const uint32_t last_octet = addr & 0xFFu;
        if (!broadcast_ && (last_octet == 0 || last_octet == 1 || last_octet == 255))
            continue;
        break;
    }
    udp_msg_head head;
    head.main = out_main_;
    head.size = static_cast<uint32_t>(out_body_.size());
    head.seq = mode_ == mode::tool ? tool_seq_++ : search_seq_;
    // asio does not copy the data, so the completion handler holds the message until the send is
    // done.
    auto msg = std::make_shared<std::vector<uint8_t>>(build_udp_message(head, out_body_.data(), out_body_.size()));
    const udp::endpoint to(boost::asio::ip::address_v4(addr), kSearchPort);
    socket_.async_send_to(boost::asio::buffer(*msg), to,
                          [self = shared_from_this(), msg](const boost::system::error_code& ec, size_t) {
                              if (!self->running_)
                                  return;
                              if (ec) {
                                  self->end();
                                  return;
                              }
                              // Chained from the completion, so at most one send is outstanding.
                              self->send_next();
                          });
}

void wz_boardcast_client::begin_receive()
{
    // The receive clock starts here, after the last send, so a long block does not eat into the
    // listening time.
    recv_elapsed_ = 0;
    receiving_ = true;
    read_next();
}

void wz_boardcast_client::read_next()
{
    // recv_buf_ and sender_ are reused by each read, so the next one starts only after
    // handle_datagram() has finished with them.
    socket_.async_receive_from(boost::asio::buffer(recv_buf_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                   if (!self->running_)
                                       return;
                                   if (ec) {
                                       self->end();
                                       return;
                                   }
                                   self->handle_datagram(n);
                                   // The handler may have ended the client during the call.
                                   if (self->running_)
                                       self->read_next();
                               });
}

// The sum is taken in 64 bits because a block reaching the top of the address space would wrap:
// 0xFFFFFF00 + 256 is 0 in 32 bits.
bool wz_boardcast_client::sender_allowed(uint32_t host) const
{
    // A range client hears only the addresses of its block.
    return broadcast_ || (host >= first_ && static_cast<uint64_t>(host) < static_cast<uint64_t>(first_) + count_);
}

void wz_boardcast_client::handle_datagram(size_t n)
{
    if (!sender_.address().is_v4() || !sender_allowed(sender_.address().to_v4().to_uint()))
        return;
    const auto msg = parse_udp_message(recv_buf_.data(), n);
    // An answer carries the request's own main type with sub 0; anything else is dropped without
    // touching the receive clock.
    if (!msg || msg->head.main != out_main_ || msg->head.sub != 0)
        return;
    // An answer names the request it belongs to: the search's number, or one the tool has sent.
    if (mode_ == mode::search ? msg->head.seq != search_seq_ : msg->head.seq >= tool_seq_)
        return;
    if (mode_ == mode::search) {
        const SearchDevRsp rsp = decode_search_reply(msg->body, msg->body_len);
        // A true result restarts the receive clock, so the search goes on while the handler
        // accepts answers; on false the time keeps running out. The handler gets the sender in
        // network order.
        if (search_handler_ && search_handler_(&rsp, htonl(sender_.address().to_v4().to_uint()), this))
            recv_elapsed_ = 0;
    } else if (msg->body_len > 0 && tool_handler_) {
        tool_handler_(msg->body, msg->body_len, this);
    }
}

void wz_boardcast_client::arm_timer()
{
    timer_.expires_after(std::chrono::milliseconds(period_ms_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || !self->running_)
            return;
        self->on_timer();
    });
}

// Time is counted in whole periods, so a limit is noticed only at a tick.
void wz_boardcast_client::on_timer()
{
    if (mode_ == mode::search) {
        if (sending_)
            send_elapsed_ += period_ms_;
        if (receiving_)
            recv_elapsed_ += period_ms_;
    } else if (!sending_) {
        // A tool round begins only when the previous one is fully sent; rewinding the index lets
        // send_next() go through the block again.
        next_index_ = 0;
        send_next();
    }
    if (send_elapsed_ >= send_limit_ms_ || recv_elapsed_ >= recv_limit_ms_) {
        end();
        return;
    }
    arm_timer();
}

void wz_boardcast_client::end()
{
    // The null call comes only while running, and do_stop() then clears the flag and the handlers,
    // so a client already stopped by its owner stays silent.
    if (running_) {
        if (mode_ == mode::search && search_handler_)
            search_handler_(nullptr, 0, this);
        else if (mode_ == mode::tool && tool_handler_)
            tool_handler_(nullptr, 0, this);
    }
    do_stop();
}

void wz_boardcast_client::do_stop()
{
    // Cleared before the socket closes: closing completes pending operations with an error, and
    // their handlers would otherwise call end().
    running_ = false;
    boost::system::error_code ec;
    if (socket_.is_open()) {
        // Shutdown on an unconnected UDP socket may report an error; ec absorbs it and the close
        // goes ahead.
        socket_.shutdown(udp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    timer_.cancel();
    search_handler_ = nullptr;
    tool_handler_ = nullptr;
}

void stop_clients(std::mutex& owner_mutex, bool& stopped, std::vector<std::shared_ptr<wz_boardcast_client>>& clients,
                  hl::callback_gate& gate)
{
    std::vector<std::shared_ptr<wz_boardcast_client>> taken;
    {
        std::lock_guard<std::mutex> lock(owner_mutex);
        stopped = true;
        // The list is taken under the lock but stopped outside it, so a client job that needs the
        // owner's mutex cannot deadlock with a waiting stop().
        taken.swap(clients);
    }
    gate.close();
    const bool io_thread = wz::net_context_pool::instance().on_own_thread();
    for (auto& c : taken) {
        // Waiting on a pool thread for a job of that same thread would never end, so there the
        // stop is only queued.
        if (io_thread)
            c->stop_later();
        else
            c->stop();
    }
}

}  // namespace wznet
