// One connection of a device side of the JSON media stream protocol: the session key, the read
// loop that splits the stream into messages, and the send queue. `Derived` takes each message
// (`handle`, false closes), may skip a preamble before the first one (`preamble`), refills its
// queue when a send completes (`pump`) and forgets the session when it ends (`end`).
// Runs on one I/O thread.
#pragma once

#include <stream_msg.h>
#include <wz_buffer.h>

#include <json/json.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace devsim {

inline std::string json_text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

// A JSON object; false for anything else.
inline bool parse_json_object(std::string_view t, Json::Value& v)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(t.data(), t.data() + t.size(), &v, &err) && v.isObject();
}

// Takes a connection accepted for `dev`: numbered in `count`, kept in `sessions` (both under
// `mu`) and started.
template <typename Session, typename Device>
void adopt_session(Device& dev, boost::asio::ip::tcp::socket s, std::mutex& mu, int& count,
                   std::set<std::shared_ptr<Session>>& sessions)
{
    boost::system::error_code ig;
    s.set_option(boost::asio::ip::tcp::no_delay(true), ig);
    int number;
    {
        std::lock_guard<std::mutex> lock(mu);
        number = ++count;
    }
    auto session = std::make_shared<Session>(dev, std::move(s), number);
    {
        std::lock_guard<std::mutex> lock(mu);
        sessions.insert(session);
    }
    session->start();
}

template <typename Derived>
class JsonStreamSession : public std::enable_shared_from_this<Derived> {
public:
    void start() { read(); }

    void close()
    {
        boost::system::error_code ig;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ig);
        socket_.close(ig);
    }

protected:
    JsonStreamSession(boost::asio::ip::tcp::socket s, int number, const std::string& key_hex, bool v1)
        : socket_(std::move(s)), number_(number), v1_(v1)
    {
        const std::string key = wz::msg::key_bytes(key_hex);
        if (key.size() == 32)
            (void)gcm_.set_key(reinterpret_cast<const uint8_t*>(key.data()));
    }

    wz::msg::session_cipher cipher() { return {&gcm_, v1_}; }

    // Nothing to skip before the first message.
    bool preamble(bool& wait) { return !(wait = false); }

    // A message; with a payload, its first `limit` bytes go sealed and "encrypt_length" says so.
    bool build(const Json::Value& head, Json::Value body, const uint8_t* payload, size_t n, uint32_t limit,
               wz::buffer& out)
    {
        if (payload) {
            const size_t sealed = std::min<size_t>(n, limit);
            body["encrypt_length"] = static_cast<Json::UInt>(sealed ? sealed + wz::msg::kSealOverhead : 0);
        }
        return wz::msg::build(out, json_text(head), json_text(body), payload, n, limit, cipher()) == 0;
    }

    bool send(const Json::Value& head, const Json::Value& body, const uint8_t* payload = nullptr, size_t n = 0,
              uint32_t limit = 0)
    {
        wz::buffer out;
        if (!build(head, body, payload, n, limit, out))
            return false;
        push(std::make_shared<const wz::buffer>(std::move(out)));
        return true;
    }

    void push(std::shared_ptr<const wz::buffer> b)
    {
        out_.push_back(std::move(b));
        if (out_.size() == 1)
            write_front();
    }

    boost::asio::ip::tcp::socket socket_;
    const int number_;
    wz::buffer in_;
    std::deque<std::shared_ptr<const wz::buffer>> out_;

private:
    Derived& derived() { return static_cast<Derived&>(*this); }

    void read()
    {
        (void)in_.ensure_writable(65536);
        socket_.async_read_some(boost::asio::buffer(in_.write_ptr(), in_.writable()),
                                [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    if (ec) {
                                        self->end();
                                        return;
                                    }
                                    self->in_.update_write_index(n);
                                    if (!self->split()) {
                                        self->close();
                                        self->end();
                                        return;
                                    }
                                    self->read();
                                });
    }

    bool split()
    {
        bool wait = false;
        if (!derived().preamble(wait))
            return false;
        if (wait)
            return true;
        while (in_.readable() >= wz::msg::kHeadSize) {
            wz::msg::head h;
            if (wz::msg::read_head(in_.read_ptr(), h) != 0)
                return false;
            const size_t len = size_t{h.total_size} + wz::msg::kHeadSize;
            if (in_.readable() < len) {
                if (in_.ensure_writable(len - in_.readable()) != 0)
                    return false;
                break;
            }
            if (!derived().handle(in_.read_ptr(), len))
                return false;
            in_.update_read_index(len);
        }
        return true;
    }

    void write_front()
    {
        const wz::buffer& b = *out_.front();
        boost::asio::async_write(socket_, boost::asio::buffer(const_cast<wz::buffer&>(b).read_ptr(), b.readable()),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     self->out_.pop_front();
                                     if (ec)
                                         return;
                                     if (!self->out_.empty())
                                         self->write_front();
                                     self->pump();
                                 });
    }

    hl::crypto::Aes256Gcm gcm_;
    const bool v1_;
};

}  // namespace devsim
