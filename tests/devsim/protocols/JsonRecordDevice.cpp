#include "JsonRecordDevice.h"

#include "TcpListen.h"

#include <le_bytes.h>
#include <stream_msg.h>
#include <wz_buffer.h>

#include <json/json.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

namespace devsim {

using boost::asio::ip::tcp;
namespace msg = wz::msg;

namespace {

std::string text_of(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

bool parse(std::string_view t, Json::Value& v)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(t.data(), t.data() + t.size(), &v, &err) && v.isObject();
}

// "MM/DD/YYYY" and "hh:mm:ss" to UTC seconds; 0 when they do not read.
uint64_t seconds_of(const std::string& date, const std::string& time)
{
    struct tm t {};
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(date.c_str(), "%d/%d/%d", &mo, &d, &y) != 3 || std::sscanf(time.c_str(), "%d:%d:%d", &h, &mi, &s) != 3)
        return 0;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    const time_t v = timegm(&t);
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

class JsonRecordDevice::Session : public std::enable_shared_from_this<Session> {
public:
    Session(JsonRecordDevice& dev, tcp::socket s, int number) : dev_(dev), socket_(std::move(s)), number_(number)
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
        std::lock_guard<std::mutex> lock(dev_.mu_);
        dev_.sessions_.erase(shared_from_this());
    }

    bool split()
    {
        while (in_.readable() >= msg::kHeadSize) {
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
        const auto& cfg = dev_.cfg_;
        const uint32_t type = head.get("msg_type", 0).asUInt();
        switch (type) {
        case msg::t_login: {
            const bool by_id = head.isMember("key_id") && head["key_id"].asString() == cfg.id;
            const bool by_session = head.isMember("session_id") && head["session_id"].asString() == cfg.session_id;
            if (!by_id && !by_session)
                return false;
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_login;
            rb["check_id"] = cfg.check_id;
            rb["session_id"] = cfg.session_id;
            return send(rh, rb);
        }
        case msg::t_playback:
        case msg::t_download: {
            if (head.get("session_id", "").asString() != cfg.session_id ||
                body.get("check_id", "").asString() != cfg.check_id)
                return false;
            JsonRecordRequest req{type, std::string(o.head_text), std::string(o.body_text), 0, 0};
            req.from_s = seconds_of(body.get("start_date", "").asString(), body.get("start_time", "").asString());
            req.to_s = seconds_of(body.get("end_date", "").asString(), body.get("end_time", "").asString());
            {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                dev_.requests_.push_back(req);
            }
            Json::Value rh, rb;
            rh["msg_type"] = type;
            rb["result"] = cfg.open_result;
            if (!send(rh, rb))
                return false;
            if (cfg.open_result != 200)
                return true;
            select(type == msg::t_download && body.isMember("record_id") ? int64_t(body["record_id"].asUInt()) : -1,
                   req.from_s, req.to_s);
            window_ = body.get("need_frame_num", 0).asInt();
            if (frames_.empty())
                return small(msg::t_no_data);
            streaming_ = true;
            in_window_ = 0;
            pump();
            return true;
        }
        case msg::t_request_more: {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            ++dev_.more_;
        }
            if (waiting_) {
                waiting_ = false;
                in_window_ = 0;
                pump();
            }
            return true;
        case msg::t_heartbeat: {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            ++dev_.heartbeats_;
        }
            return small(msg::t_heartbeat);
        default:
            return true;
        }
    }

    // The frames asked for: the recording `record` (by file) or every recording, from..to.
    void select(int64_t record, uint64_t from_s, uint64_t to_s)
    {
        const auto& cat = dev_.cfg_.catalogue;
        for (size_t k = 0; k < cat.size(); ++k) {
            if (record >= 0 && size_t(record) != k)
                continue;
            for (auto& f : DownloadDevice::frames_of(cat[k], k)) {
                const uint64_t s = wznet::load_le64(f.data() + 16) / 1000000;
                if (s >= from_s && s <= to_s)
                    frames_.push_back(std::move(f));
            }
        }
    }

    bool small(uint32_t type)
    {
        Json::Value rh, rb;
        rh["msg_type"] = type;
        rb["result"] = 200;
        return send(rh, rb);
    }

    bool send(const Json::Value& head, const Json::Value& body)
    {
        wz::buffer out;
        if (msg::build(out, text_of(head), text_of(body), nullptr, 0, 0, cipher()) != 0)
            return false;
        push(std::move(out));
        return true;
    }

    // Keeps a few messages in flight; a window ends with "waiting for a request".
    void pump()
    {
        const auto& cfg = dev_.cfg_;
        while (streaming_ && !waiting_ && out_.size() < 4) {
            if (next_ >= frames_.size()) {
                streaming_ = false;
                small(msg::t_file_end);
                break;
            }
            if (number_ == 1 && cfg.drop_first_after && sent_here_ >= cfg.drop_first_after) {
                streaming_ = false;
                close_after_flush_ = true;
                break;
            }
            if (window_ > 0 && in_window_ >= size_t(window_)) {
                waiting_ = true;
                small(msg::t_wait_request);
                break;
            }
            const auto& f = frames_[next_];
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_frame;
            const size_t sealed = std::min<size_t>(f.size(), cfg.a01_limit);
            rb["encrypt_length"] = static_cast<Json::UInt>(sealed ? sealed + msg::kSealOverhead : 0);
            wz::buffer out;
            if (msg::build(out, text_of(rh), text_of(rb), f.data(), f.size(), cfg.a01_limit, cipher()) != 0) {
                streaming_ = false;
                break;
            }
            push(std::move(out));
            {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                dev_.sent_.push_back(f);
            }
            ++next_;
            ++sent_here_;
            ++in_window_;
        }
        if (close_after_flush_ && out_.empty())
            close();
    }

    void push(wz::buffer b)
    {
        out_.push_back(std::make_shared<wz::buffer>(std::move(b)));
        if (out_.size() == 1)
            write_front();
    }

    void write_front()
    {
        wz::buffer& b = *out_.front();
        boost::asio::async_write(socket_, boost::asio::buffer(b.read_ptr(), b.readable()),
                                 [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     self->out_.pop_front();
                                     if (ec)
                                         return;
                                     if (!self->out_.empty())
                                         self->write_front();
                                     self->pump();
                                 });
    }

    JsonRecordDevice& dev_;
    tcp::socket socket_;
    const int number_;
    hl::crypto::Aes256Gcm gcm_;
    wz::buffer in_;
    std::deque<std::shared_ptr<wz::buffer>> out_;
    std::vector<std::vector<uint8_t>> frames_;
    size_t next_ = 0, sent_here_ = 0, in_window_ = 0;
    int window_ = 0;
    bool streaming_ = false, waiting_ = false, close_after_flush_ = false;
};

JsonRecordDevice::JsonRecordDevice(boost::asio::io_context& io, JsonRecordConfig cfg)
    : io_(io), cfg_(std::move(cfg)), acceptor_(io)
{
}

JsonRecordDevice::~JsonRecordDevice() = default;

bool JsonRecordDevice::start(const std::string& host, uint16_t port)
{
    port_ = listen_tcp(acceptor_, host, port);
    if (port_ == 0)
        return false;
    accept();
    return true;
}

void JsonRecordDevice::accept()
{
    accept_each(acceptor_, [self = shared_from_this()](tcp::socket s) { self->adopt(std::move(s)); });
}

void JsonRecordDevice::adopt(tcp::socket s)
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

void JsonRecordDevice::stop()
{
    boost::asio::post(io_, [self = shared_from_this()] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
        self->drop_connections();
    });
}

void JsonRecordDevice::drop_connections()
{
    boost::asio::post(io_, [self = shared_from_this()] { close_sessions(self->mu_, self->sessions_); });
}

std::vector<JsonRecordRequest> JsonRecordDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<std::vector<uint8_t>> JsonRecordDevice::sent() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

int JsonRecordDevice::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

int JsonRecordDevice::heartbeats() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return heartbeats_;
}

int JsonRecordDevice::requests_for_more() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return more_;
}

}  // namespace devsim
