/*
 * Serves recorded frames to clients that log in and ask for playback or download. A session notes
 * each authorised request, answers it, collects the catalogue frames in the requested time range
 * and lets pump() send them. Sending pauses after each window until the client asks for more, and
 * finishes with an end-of-file message. Completed writes call pump() again, so the flags and
 * counters of the session decide where it resumes. Requests, sent frames and totals are kept in
 * the device under mu_, where other threads can read them.
 */
#include "JsonRecordDevice.h"

#include "JsonStreamSession.h"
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
    // timegm reads the fields as UTC whatever the local time zone: "01/02/1970" with "00:00:10"
    // gives year 70, month 0, day 2 and so 86410. Fields out of range are carried over, not
    // refused, so month 13 becomes January of the next year.
    const time_t v = timegm(&t);
    // Failures and times before 1970 also end as 0, which as a start admits everything and as an
    // end only frames stamped in second 0.
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

class JsonRecordDevice::Session : public JsonStreamSession<JsonRecordDevice::Session> {
public:
    Session(JsonRecordDevice& dev, tcp::socket s, int number)
        : JsonStreamSession(std::move(s), number, dev.cfg_.key_hex, dev.cfg_.v1), dev_(dev)
    {
    }

private:
    friend class JsonStreamSession<Session>;

    void end()
    {
        std::lock_guard<std::mutex> lock(dev_.mu_);
        dev_.sessions_.erase(shared_from_this());
    }

    bool handle(uint8_t* m, size_t len)
    {
        msg::opened o;
        if (msg::open(m, len, cipher(), o) != 0)
            return false;
        Json::Value head, body;
        if (!parse_json_object(o.head_text, head) || !parse_json_object(o.body_text, body))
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
            JsonRecordRequest req{type, std::string(o.head_text), std::string(o.body_text), 0, 0,
                                  std::chrono::steady_clock::now()};
            req.from_s = seconds_of(body.get("start_date", "").asString(), body.get("start_time", "").asString());
            req.to_s = seconds_of(body.get("end_date", "").asString(), body.get("end_time", "").asString());
            {
                // The request is noted before the result is looked at, so requests() also shows
                // opens answered with a failure. The lock ends here because pump() takes it again.
                std::lock_guard<std::mutex> lock(dev_.mu_);
                dev_.requests_.push_back(req);
            }
            Json::Value rh, rb;
            rh["msg_type"] = type;
            rb["result"] = cfg.open_result;
            if (!send(rh, rb))
                return false;
            // A failed open leaves the connection up, so the client may send another request on
            // it.
            if (cfg.open_result != 200)
                return true;
            if (cfg.end_at_once) {
                // The reply was only queued by send(), so the close waits until its write
                // completes and pump() finds the queue empty.
                close_after_flush_ = true;
                pump();
                return true;
            }
            // The value -1 selects every recording; a record id is a position in the catalogue, so
            // 0 is a valid one. Playback ignores the field.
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
            // The lock is released by now, as pump() needs it. A request that comes while nothing
            // is waiting is counted but does not enlarge the current window.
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
                // The stamp at byte 16 is cut to whole seconds and both ends are inclusive: with
                // to_s = 100, a stamp of 100999999 gives 100 and is kept, while 101000000 gives
                // 101 and is left out.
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

    // Keeps a few messages in flight; a window ends with "waiting for a request".
    void pump()
    {
        const auto& cfg = dev_.cfg_;
        while (streaming_ && !waiting_ && out_.size() < 4) {
            // This comes before the window check, so a stream that ends exactly on a window
            // boundary gets no extra wait: 50 frames in windows of 25 give one wait after 25 and
            // the end of file after 50. Clearing streaming_ keeps the end message from being
            // repeated.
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
            // The count never goes down, so every later pump() stops here too: no more frames and
            // no end of file, though heartbeats are still answered.
            if (number_ == 1 && cfg.hold_first_after && sent_here_ >= cfg.hold_first_after)
                break;
            // A window of zero or less means no pauses; testing the sign first keeps a negative
            // value from turning into a huge size_t.
            if (window_ > 0 && in_window_ >= size_t(window_)) {
                waiting_ = true;
                small(msg::t_wait_request);
                break;
            }
            const auto& f = frames_[next_];
            Json::Value rh, rb;
            rh["msg_type"] = msg::t_frame;
            if (!send(rh, rb, f.data(), f.size(), cfg.a01_limit)) {
                streaming_ = false;
                break;
            }
            {
                // A full copy of the frame is kept, noted when queued and not when the write
                // completes.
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

    JsonRecordDevice& dev_;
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

// The number given here counts connections from either source, so the first-connection faults
// apply to whichever arrived first.
void JsonRecordDevice::adopt(tcp::socket s) { adopt_session<Session>(*this, std::move(s), mu_, connections_, sessions_); }

void JsonRecordDevice::stop()
{
    // The acceptor is closed on the I/O context, and the sessions by a handler posted from there.
    // The captured pointer keeps the device alive until both have run.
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
    // Closed connections stay in this total.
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
    // This includes requests that came while no window was waiting.
    std::lock_guard<std::mutex> lock(mu_);
    return more_;
}

}  // namespace devsim
