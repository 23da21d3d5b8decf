/*
 * Plays the device end of a media stream connection: each accepted socket becomes a session that
 * answers logins, streams the configured frames, echoes talk audio and acts out the configured
 * faults. Bytes read by the base class reach handle() one message at a time, and a false return
 * closes the connection. Replies and frames share one send queue, which pump() refills when a live
 * stream opens and after each successful write. Sessions run on the I/O thread, while mu_ guards
 * the records that other threads read through the accessors. The device must be owned by a
 * shared_ptr before start() or stop().
 */
#include "JsonMediaDevice.h"

#include "JsonStreamSession.h"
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


class JsonMediaDevice::Session : public JsonStreamSession<JsonMediaDevice::Session> {
public:
    Session(JsonMediaDevice& dev, tcp::socket s, int number)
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

    // A relay preamble may precede the first message.
    bool preamble(bool& wait)
    {
        wait = false;
        if (first_seen_ || in_.readable() < 12 || std::memcmp(in_.read_ptr(), "WZP2PMSG", 8) != 0) {
            first_seen_ = first_seen_ || in_.readable() >= msg::kHeadSize;
            return true;
        }
        // The preamble is 8 marker bytes, a little-endian length and that many bytes more: with n
        // = 20 nothing is handled until 32 bytes are in, then all 32 are skipped.
        const uint32_t n = wznet::load_le32(in_.read_ptr() + 8);
        if (n > 64)
            return false;
        if (in_.readable() < 12 + n) {
            wait = true;
            return true;
        }
        in_.update_read_index(12 + n);
        first_seen_ = in_.readable() >= msg::kHeadSize;
        return true;
    }

    bool handle(uint8_t* m, size_t len)
    {
        msg::opened o;
        if (msg::open(m, len, cipher(), o) != 0)
            return false;
        Json::Value head, body;
        if (!parse_json_object(o.head_text, head) || !parse_json_object(o.body_text, body))
            return false;
        // Holds copies of the texts, since split() consumes the message after handle() returns.
        // Messages refused by an early return never reach received().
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
            // build() sets encrypt_length only for a message with a payload, so this flag goes out
            // as written here.
            rb["encrypt_length"] = cfg.talk_encrypt ? 1 : 0;
            ok = send(rh, rb);
            if (ok && cfg.talk_result == 200) {
                for (const auto& f : cfg.talk_frames) {
                    Json::Value fh, fb;
                    fh["msg_type"] = msg::t_frame;
                    // These frames go straight into the queue, past the limit that pump() keeps; a
                    // failure ends the loop and, through ok, the connection.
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
        // Locked only here: pump() takes the same non-recursive mutex when it notes a sent frame,
        // so holding it across the switch would deadlock.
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

    bool send_frame(const Json::Value& head, const Json::Value& body, const uint8_t* f, size_t n)
    {
        return send(head, body, f, n, dev_.cfg_.a01_limit);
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
            // With drop_first_after = 5, frames are queued while the count is 0 to 4 and then the
            // stream stops; what is already queued still goes out before the close. Zero turns the
            // fault off.
            if (number_ == 1 && cfg.drop_first_after && first >= cfg.drop_first_after) {
                streaming_ = false;
                close_after_flush_ = true;
                break;
            }
            if (number_ == 1 && cfg.stall_first_after && first >= cfg.stall_first_after) {
                // This is never cleared, so later pump() calls queue nothing; unlike a drop, the
                // socket stays open.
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
                // Slots start null and are filled on first use. Sessions of a device share its key
                // and v1 setting, so one built message serves them all.
                cache.resize(cfg.frames.size());
                if (!cache[next_]) {
                    wz::buffer b;
                    if (!build(rh, rb, f.data(), f.size(), cfg.a01_limit, b)) {
                        streaming_ = false;
                        break;
                    }
                    cache[next_] = std::make_shared<const wz::buffer>(std::move(b));
                }
                push(cache[next_]);
            } else if (!send_frame(rh, rb, f.data(), f.size())) {
                streaming_ = false;
                break;
            }
            // A frame is noted when queued, not when written. Looped streams are left out, so
            // their list does not grow without end.
            if (!cfg.loop) {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                dev_.sent_.push_back(next_);
            }
            ++next_;
            ++sent_here_;
        }
        // Each successful write calls pump() again, so the close waits for the last queued
        // message. Closing makes the pending read fail, and its handler calls end().
        if (close_after_flush_ && out_.empty())
            close();
    }

    JsonMediaDevice& dev_;
    bool first_seen_ = false;
    bool streaming_ = false;
    bool stalled_ = false;
    bool close_after_flush_ = false;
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

// Sessions are numbered in order of arrival, accepted here or elsewhere, so the drop and stall
// faults hit whichever came first. The session starts reading at once, so this belongs on the I/O
// thread.
void JsonMediaDevice::adopt(tcp::socket s) { adopt_session<Session>(*this, std::move(s), mu_, connections_, sessions_); }

void JsonMediaDevice::stop()
{
    // Posting keeps the acceptor on the I/O context. The sessions are closed by a further posted
    // handler, after the acceptor has been closed.
    boost::asio::post(io_, [self = shared_from_this()] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
        self->drop_connections();
    });
}

void JsonMediaDevice::drop_connections()
{
    // The acceptor stays open, so a client can reconnect; its new session has a higher number and
    // escapes the first-connection faults.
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
    // This counts the connections ever taken, not those still open.
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

}  // namespace devsim
