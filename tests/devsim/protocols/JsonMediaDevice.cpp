#include "JsonMediaDevice.h"

#include "TcpListen.h"

#include <le_bytes.h>
#include <stream_msg.h>
#include <wz_buffer.h>

#include <json/json.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <deque>

namespace devsim {

using boost::asio::ip::tcp;
namespace msg = wz::msg;

namespace {

std::string text_of(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
}

bool parse(std::string_view t, Json::Value& v)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(t.data(), t.data() + t.size(), &v, &err) && v.isObject();
}

}  // namespace

class JsonMediaDevice::Session : public std::enable_shared_from_this<Session> {
public:
    Session(JsonMediaDevice& dev, tcp::socket s, int number) : dev_(dev), socket_(std::move(s)), number_(number)
    {
        const std::string key = msg::key_bytes(dev_.cfg_.key_hex);
        if (key.size() == 32)
            (void)gcm_.set_key(reinterpret_cast<const uint8_t*>(key.data()));
    }

    void start() { read(); }

    void close()
    {
        boost::system::error_code ig;
        socket_.shutdown(tcp::socket::shutdown_both, ig);
        socket_.close(ig);
    }

private:
    msg::session_cipher cipher() { return {&gcm_, dev_.cfg_.v1}; }

    void read()
    {
        (void)in_.ensure_writable(65536);
        socket_.async_read_some(boost::asio::buffer(in_.write_ptr(), in_.writable()),
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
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

    void end()
    {
        ended_ = true;
        std::lock_guard<std::mutex> lock(dev_.mu_);
        dev_.sessions_.erase(shared_from_this());
    }

    bool split()
    {
        // A relay preamble may precede the first message.
        if (!first_seen_ && in_.readable() >= 12 && std::memcmp(in_.read_ptr(), "WZP2PMSG", 8) == 0) {
            const uint32_t n = wznet::load_le32(in_.read_ptr() + 8);
            if (n > 64)
                return false;
            if (in_.readable() < 12 + n)
                return true;
            in_.update_read_index(12 + n);
        }
        while (in_.readable() >= msg::kHeadSize) {
            first_seen_ = true;
            msg::head h;
            if (msg::read_head(in_.read_ptr(), h) != 0)
                return false;
            const size_t len = size_t{h.total_size} + msg::kHeadSize;
            if (in_.readable() < len) {
                if (in_.ensure_writable(len - in_.readable()) != 0)
                    return false;
                break;
            }
            if (!handle(in_.read_ptr(), len))
                return false;
            in_.update_read_index(len);
        }
        return true;
    }

    bool handle(uint8_t* m, size_t len)
    {
        msg::opened o;
        if (msg::open(m, len, cipher(), o) != 0)
            return false;
        Json::Value head, body;
        if (!parse(o.head_text, head) || !parse(o.body_text, body))
            return false;
        JsonMediaReceived rec{head.get("msg_type", 0).asUInt(), std::string(o.head_text), std::string(o.body_text), {}};
        const auto& cfg = dev_.cfg_;
        bool ok = true;
        switch (rec.msg_type) {
        case msg::t_login: {
            const bool by_id = head.isMember("key_id") && head["key_id"].asString() == cfg.id;
            const bool by_session = head.isMember("session_id") && head["session_id"].asString() == cfg.session_id;
            if (!by_id && !by_session)
                return false;
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_login;
            rb["check_id"] = cfg.check_id;
            rb["session_id"] = cfg.session_id;
            ok = send(rh, rb);
            break;
        }
        case msg::t_live: {
            if (!authorised(head, body))
                return false;
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_live;
            rb["result"] = cfg.open_result;
            ok = send(rh, rb);
            if (ok && cfg.open_result == 200) {
                next_ = 0;
                // The position the client reached: go on behind it.
                if (body.isMember("index_time"))
                    next_ = static_cast<size_t>(std::min<uint64_t>(body["index_time"].asUInt64(), cfg.frames.size()));
                streaming_ = true;
                pump();
            }
            break;
        }
        case msg::t_talk: {
            if (!authorised(head, body))
                return false;
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_talk;
            rb["result"] = cfg.talk_result;
            rb["encrypt_length"] = cfg.talk_encrypt ? 1 : 0;
            ok = send(rh, rb);
            if (ok && cfg.talk_result == 200) {
                for (const auto& f : cfg.talk_frames) {
                    Json::Value fh, fb;
                    fh["msg_type"] = msg::t_frame;
                    if (!(ok = send_frame(fh, fb, f.data(), f.size())))
                        break;
                }
            }
            break;
        }
        case msg::t_frame: {
            uint8_t* f = nullptr;
            size_t fl = 0;
            if (msg::open_payload(o.payload, o.payload_len, body.get("encrypt_length", 0).asUInt(), o.head_text,
                                  cipher(), &f, &fl) != 0)
                return false;
            rec.frame.assign(f, f + fl);
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_frame;
            rb["encrypt_length"] = 0;
            ok = send_frame(rh, rb, f, fl);
            break;
        }
        case msg::t_heartbeat:
            if (cfg.answer_heartbeats && !stalled_) {
                Json::Value rh, rb;
                rh["msg_type"] = msg::t_heartbeat;
                rb["result"] = 200;
                ok = send(rh, rb);
            }
            break;
        default:
            break;
        }
        std::lock_guard<std::mutex> lock(dev_.mu_);
        dev_.received_.push_back(std::move(rec));
        return ok;
    }

    bool authorised(const Json::Value& head, const Json::Value& body)
    {
        const auto& cfg = dev_.cfg_;
        return head.get("session_id", "").asString() == cfg.session_id &&
               body.get("check_id", "").asString() == cfg.check_id;
    }

    bool send(const Json::Value& head, const Json::Value& body)
    {
        wz::buffer out;
        if (msg::build(out, text_of(head), text_of(body), nullptr, 0, 0, cipher()) != 0)
            return false;
        push(std::move(out));
        return true;
    }

    bool send_frame(const Json::Value& head, Json::Value body, const uint8_t* f, size_t n)
    {
        const uint32_t limit = dev_.cfg_.a01_limit;
        const size_t sealed = std::min<size_t>(n, limit);
        body["encrypt_length"] = static_cast<Json::UInt>(sealed ? sealed + msg::kSealOverhead : 0);
        wz::buffer out;
        if (msg::build(out, text_of(head), text_of(body), f, n, limit, cipher()) != 0)
            return false;
        push(std::move(out));
        return true;
    }

    // Keeps a few frames in flight: full speed without holding the whole stream in memory.
    void pump()
    {
        const auto& cfg = dev_.cfg_;
        while (streaming_ && !stalled_ && out_.size() < 4) {
            if (next_ >= cfg.frames.size()) {
                if (cfg.loop && !cfg.frames.empty()) {
                    next_ = 0;
                } else {
                    streaming_ = false;
                    if (cfg.close_at_end)
                        close_after_flush_ = true;
                    break;
                }
            }
            const size_t first = number_ == 1 ? sent_here_ : 0;
            if (number_ == 1 && cfg.drop_first_after && first >= cfg.drop_first_after) {
                streaming_ = false;
                close_after_flush_ = true;
                break;
            }
            if (number_ == 1 && cfg.stall_first_after && first >= cfg.stall_first_after) {
                stalled_ = true;
                break;
            }
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_frame;
            if (cfg.index_time)
                rb["index_time"] = static_cast<Json::UInt64>(next_ + 1);
            const auto& f = cfg.frames[next_];
            if (cfg.loop) {
                // A looped stream sends the same messages again: built once per device, so
                // that the device side costs next to nothing in a benchmark.
                auto& cache = dev_.loop_cache_;
                cache.resize(cfg.frames.size());
                if (!cache[next_]) {
                    const uint32_t limit = cfg.a01_limit;
                    const size_t sealed = std::min<size_t>(f.size(), limit);
                    rb["encrypt_length"] = static_cast<Json::UInt>(sealed ? sealed + msg::kSealOverhead : 0);
                    wz::buffer b;
                    if (msg::build(b, text_of(rh), text_of(rb), f.data(), f.size(), limit, cipher()) != 0) {
                        streaming_ = false;
                        break;
                    }
                    cache[next_] = std::make_shared<const wz::buffer>(std::move(b));
                }
                push_shared(cache[next_]);
            } else if (!send_frame(rh, rb, f.data(), f.size())) {
                streaming_ = false;
                break;
            }
            if (!cfg.loop) {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                dev_.sent_.push_back(next_);
            }
            ++next_;
            ++sent_here_;
        }
        if (close_after_flush_ && out_.empty())
            close();
    }

    void push(wz::buffer b) { push_shared(std::make_shared<const wz::buffer>(std::move(b))); }

    void push_shared(std::shared_ptr<const wz::buffer> b)
    {
        out_.push_back(std::move(b));
        if (out_.size() == 1)
            write_front();
    }

    void write_front()
    {
        const wz::buffer& b = *out_.front();
        boost::asio::async_write(socket_, boost::asio::buffer(const_cast<wz::buffer&>(b).read_ptr(), b.readable()),
                                 [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     self->out_.pop_front();
                                     if (ec)
                                         return;
                                     if (!self->out_.empty())
                                         self->write_front();
                                     self->pump();
                                 });
    }

    JsonMediaDevice& dev_;
    tcp::socket socket_;
    const int number_;
    hl::crypto::Aes256Gcm gcm_;
    wz::buffer in_;
    std::deque<std::shared_ptr<const wz::buffer>> out_;
    bool first_seen_ = false;
    bool streaming_ = false;
    bool stalled_ = false;
    bool close_after_flush_ = false;
    bool ended_ = false;
    size_t next_ = 0;
    size_t sent_here_ = 0;
};

JsonMediaDevice::JsonMediaDevice(boost::asio::io_context& io, JsonMediaConfig cfg)
    : io_(io), cfg_(std::move(cfg)), acceptor_(io)
{
}

JsonMediaDevice::~JsonMediaDevice() = default;

bool JsonMediaDevice::start(const std::string& host, uint16_t port)
{
    port_ = listen_tcp(acceptor_, host, port);
    if (port_ == 0)
        return false;
    accept();
    return true;
}

void JsonMediaDevice::accept()
{
    accept_each(acceptor_, [self = shared_from_this()](tcp::socket s) { self->adopt(std::move(s)); });
}

void JsonMediaDevice::adopt(tcp::socket s)
{
    boost::system::error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    int number;
    {
        std::lock_guard<std::mutex> lock(mu_);
        number = ++connections_;
    }
    auto session = std::make_shared<Session>(*this, std::move(s), number);
    {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.insert(session);
    }
    session->start();
}

void JsonMediaDevice::stop()
{
    boost::asio::post(io_, [self = shared_from_this()] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
        self->drop_connections();
    });
}

void JsonMediaDevice::drop_connections()
{
    boost::asio::post(io_, [self = shared_from_this()] { close_sessions(self->mu_, self->sessions_); });
}

std::vector<JsonMediaReceived> JsonMediaDevice::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<size_t> JsonMediaDevice::sent() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

int JsonMediaDevice::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

}  // namespace devsim
