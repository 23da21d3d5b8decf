/*
 * Runs one TCP session with a device: look up the address, connect, log in, then read and dispatch
 * framed messages until a failure or a stop. start_session sends the login on its first pass and
 * afterwards serves as the read completion handler, passing bytes to split, which feeds
 * unwrap_and_handle and on_message. A login answer either completes the login or opens an SRP
 * exchange, after which pack and the receiving side use the agreed envelope mode. Writes share one
 * queue, and a tick timer sends heartbeats and detects silence. Status callbacks and sends can
 * stop the session, so stopped_ is tested again after them.
 */
#include "conn_media.h"

#include "conn_media_task.h"
#include "le_bytes.h"
#include "login_request.h"
#include "net_log.h"
#include "session_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace wznet {

namespace {

// Body size of the terminal information message; the same number is stored in the body's first
// four bytes.
constexpr uint32_t kTerminalInfoSize = 324;
constexpr size_t kLoginAnswerMax = 2048;
constexpr uint16_t kLoginAnswerMagic = 0x575A;
constexpr size_t kMaxMessage = 16u * 1024u * 1024u;
constexpr size_t kRecvRoom = 131072;
constexpr size_t kRecvLowWater = 65535;
// Both limits count ticks of conn_tick(). Since 6 goes into 16 twice, a silent period after login
// contains at least two heartbeat slots.
constexpr uint32_t kIdleTicks = 16;
constexpr uint32_t kHeartbeatTicks = 6;
// Values of read_state_: idle means connected with the login still to send, reading means a read
// has been started, and ended stops the loop until on_connect sets idle again.
constexpr int kReadIdle = 0;
constexpr int kReading = 4468;
constexpr int kReadEnded = -1;
constexpr int kSrpRestarts = 3;

bool is_login_main(uint16_t main)
{
    return std::find(std::begin(kLoginMainByVariant), std::end(kLoginMainByVariant), main) !=
           std::end(kLoginMainByVariant);
}

bool is_async_only_main(uint16_t main)
{
    return std::find(std::begin(kAsyncAnswerMains), std::end(kAsyncAnswerMains), main) !=
           std::end(kAsyncAnswerMains);
}

// A login text as it travels: u32 length with the NUL, the text, a NUL.
void put_text(std::vector<uint8_t>& out, const std::string& t)
{
    uint8_t len[4];
    // The length counts the NUL: "abc" is stored as length 4 and takes eight bytes in all.
    store_le32(len, static_cast<uint32_t>(t.size() + 1));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
}

// Ends at the first NUL or after n bytes, so a received text without a terminator is not read past
// its field.
std::string bounded_text(const uint8_t* p, size_t n)
{
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, n));
}

}  // namespace

conn_media::conn_media(session_conn* owner, wz::io_context& io)
    : owner_(owner), io_(io), socket_(io), timer_(io)
{
    rec_.auto_reconnect = true;
}

conn_media::~conn_media()
{
    // Wipes this object's own copy of the password, made when start copied the record.
    OPENSSL_cleanse(rec_.password.data(), rec_.password.size());
}

// Silent once stop has run, because that sets stopped_ and clears owner_. The status handler may
// itself stop the session, so callers that go on test stopped_ afterwards.
void conn_media::report(uint32_t code, const error_code& ec, const char* text)
{
    if (!stopped_ && owner_)
        owner_->LoginStatusFunc(code, ec, text, nullptr);
}

// The object must already be owned by a shared_ptr, or shared_from_this throws. A record marked
// media_refused ends with status 160 before any timer or lookup is started.
void conn_media::start(const login_record& rec)
{
    self_ = shared_from_this();
    if (rec.media_refused) {
        report(160, {}, nullptr);
        return;
    }
    rec_ = rec;
    relay_prefix_ = make_relay_prefix(rec_.login_type_24, "[conn] 9000 login");
    // The timer is armed before the lookup, so a lookup or connect that makes no progress also
    // runs into the idle limit.
    timer_armed_ = true;
    timer_.expires_after(conn_tick());
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->handle_timer(ec); });
    idle_ticks_ = 0;
    lookup_ = wz::async_host_lookup::start(io_, rec_.actual_address, rec_.actual_port,
                                           [self = shared_from_this()](const error_code& ec, auto results) {
                                               // Dropped first, so that a stop during on_resolve
                                               // does not cancel a lookup that has already
                                               // finished.
                                               self->lookup_.reset();
                                               self->on_resolve(ec, std::move(results));
                                           });
}

void conn_media::stop()
{
    // Needs owner_, so it comes before owner_ is cleared below.
    if (owner_)
        owner_->unregister_p2p_mode_listen(this);
    // Set before the socket and timer are cancelled: their handlers still run, with an error, and
    // must find the session stopped so that they start nothing new.
    stopped_ = true;
    owner_ = nullptr;
    error_code ignored;
    if (auto lookup = std::move(lookup_))
        lookup->cancel();
    if (socket_.is_open()) {
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    if (timer_armed_)
        timer_.cancel();
    cancel_all();
}

halt_gate* conn_media::gate() const { return owner_ ? owner_->gate() : nullptr; }

void conn_media::handle_timer(const error_code&)
{
    timer_armed_ = false;
    // Returning here without arming the timer again is what ends the ticking.
    if (stopped_ || gate_closed(gate()))
        return;
    ++idle_ticks_;
    ++heartbeat_ticks_;
    // Each finished read resets the idle count. Sixteen silent ticks end the session if no
    // heartbeat was sent or more than two are unanswered; with exactly two there is a warning and
    // another period. For example, heartbeats written at ticks 6 and 12 give the warning at 16,
    // and those at 18, 24 and 30 make five, so tick 32 fails.
    if (idle_ticks_ >= kIdleTicks) {
        idle_ticks_ = 0;
        if (!heartbeat_sent_ || unanswered_heartbeats_ > 2) {
            on_fail({}, "read timer time out");
            return;
        }
        if (unanswered_heartbeats_ == 2 && gEnableLoginStatus)
            write_net_log("%s warn:recv_timeout, count:%d\n", rec_.log_tag.c_str(), 2);
    }
    if (heartbeat_ticks_ >= kHeartbeatTicks) {
        heartbeat_ticks_ = 0;
        // Only a session whose login was accepted sends heartbeats; the tick count restarts either
        // way.
        if (state_ == 1) {
            MsgHeadWrap h;
            h.main = kMainHeartbeat;
            std::vector<uint8_t> out;
            if (pack(h, nullptr, out, nullptr) != 0) {
                on_fail({}, "heat_beat timer packer error");
                return;
            }
            send(std::move(out), true);
            // A send can fail at once and stop the session through on_fail; the timer must then
            // stay unarmed.
            if (stopped_)
                return;
        }
    }
    timer_armed_ = true;
    timer_.expires_after(conn_tick());
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->handle_timer(ec); });
}

void conn_media::on_resolve(const error_code& ec, wz::async_host_lookup::endpoints results)
{
    if (stopped_)
        return;
    idle_ticks_ = 0;
    if (ec) {
        on_fail(ec, "on_resolve err");
        return;
    }
    endpoints_ = std::move(results);
    do_connect();
}

// Also the entry point of a retry, which reuses the resolved endpoints without a new lookup and
// reports status 0 again.
void conn_media::do_connect()
{
    report(0, {}, nullptr);
    if (stopped_)
        return;
    idle_ticks_ = 0;
    pass_gate(gate(), [&] {
        boost::asio::async_connect(socket_, endpoints_,
                                   [self = shared_from_this()](const error_code& ec, const auto&) {
                                       self->on_connect(ec);
                                   });
    });
}

void conn_media::on_connect(const error_code& ec)
{
    if (stopped_)
        return;
    idle_ticks_ = 0;
    if (ec) {
        // A failed connect gives two statuses: 2 here, then 3 from on_fail, unless the handler of
        // the first stops the session.
        report(2, ec, nullptr);
        on_fail(ec, "on_resolve err");
        return;
    }
    error_code local_ec;
    const auto local = socket_.local_endpoint(local_ec);
    if (owner_ && !local_ec)
        owner_->register_p2p_mode_listen(this, local.port(), true);
    report(1, {}, nullptr);
    if (stopped_)
        return;
    // Idle makes the call below send the login instead of treating its count of -1 as received
    // bytes.
    read_state_ = kReadIdle;
    start_session({}, -1);
}

void conn_media::start_session(const error_code& ec, long count)
{
    // Cleared before any exit, because a retry in on_fail waits until neither a read nor a write
    // is outstanding.
    read_pending_ = false;
    idle_ticks_ = 0;
    if (stopped_) {
        read_state_ = kReadEnded;
        return;
    }
    if (ec) {
        on_fail(ec, "start session error");
        return;
    }
    if (read_state_ == kReading) {
        // Any received bytes count as a sign of life, not just the reply to a heartbeat.
        unanswered_heartbeats_ = 0;
        if (count < 0 || static_cast<size_t>(count) > recv_.writable()) {
            on_fail({}, "start session error");
            return;
        }
        recv_.update_write_index(static_cast<size_t>(count));
        const int r = split();
        if (stopped_) {
            read_state_ = kReadEnded;
            return;
        }
        if (r != 0) {
            on_fail({}, "unpacker error");
            read_state_ = kReadEnded;
            return;
        }
    } else if (read_state_ == kReadIdle) {
        // The prefix goes out as it is, without a message header, and must precede the login in
        // the queue. A retry sends it again on the new connection.
        if (!relay_prefix_.empty())
            send(relay_prefix_, false);
        if (!send_login_request()) {
            on_fail({}, "packer error");
            return;
        }
        if (stopped_)
            return;
    } else {
        read_state_ = kReadEnded;
        return;
    }
    if (stopped_ || !socket_.is_open()) {
        read_state_ = kReadEnded;
        return;
    }
    // The buffer may be enlarged only here, between reads, since an outstanding read holds a
    // pointer into it. With 65535 bytes or fewer free, room for 131072 is requested.
    if (recv_.writable() <= kRecvLowWater && recv_.ensure_writable(kRecvRoom) != 0) {
        on_fail({}, "resize recv buffer error");
        read_state_ = kReadEnded;
        return;
    }
    read_pending_ = true;
    read_state_ = kReading;
    socket_.async_read_some(boost::asio::buffer(recv_.write_ptr(), recv_.writable()),
                            [self = shared_from_this()](const error_code& e, size_t n) {
                                self->start_session(e, static_cast<long>(n));
                            });
}

// Mode 2 sends an empty user and password to learn what the device wants; other modes send the
// real ones. The last argument to make_login_request is true in modes 1 and 2, except for the
// login that follows a completed SRP exchange. Returns false only when the request cannot be built
// or packed.
bool conn_media::send_login_request(bool after_srp)
{
    const bool credentials = login_mode_ != 2;
    if (credentials) {
        report(100, {}, nullptr);
        // A stop by the status handler is not a packing failure, so this returns true and leaves
        // the caller to notice stopped_.
        if (stopped_)
            return true;
    }
    static const std::string kNone;
    auto req = make_login_request(rec_.user_key, rec_.oem_type,
                                  static_cast<uint8_t>(rec_.login_flags),
                                  credentials ? rec_.user : kNone,
                                  credentials ? rec_.password : kNone,
                                  login_mode_ != 0 && !after_srp);
    if (!req)
        return false;
    // The request arrives as header and body in one block; they are separated so that pack can
    // number and protect them for the current mode.
    const MsgHeadWrap h = MsgHeadWrap::decode(req->data());
    std::vector<uint8_t> out;
    const bool ok = pack(h, req->data() + kMsgHeadSize, out, nullptr) == 0;
    // Wiped before ok is tested, so the credentials in this buffer are cleared whether or not
    // packing succeeded.
    OPENSSL_cleanse(req->data(), req->size());
    if (!ok)
        return false;
    send(std::move(out), false);
    return true;
}

// Replaces out with the finished message and returns 0, or -1 on failure. Each call uses up a
// sequence number, even a failed one; seq hands it to the caller for matching the answer.
int conn_media::pack(MsgHeadWrap head, const uint8_t* body, std::vector<uint8_t>& out,
                     uint32_t* seq)
{
    head.seq = ++msg_counter_;
    if (seq)
        *seq = head.seq;
    const size_t size = head.size;
    switch (prot_mode_) {
    case kModePlain:
    case kModeScrambled: {
        head.flags = prot_mode_ == kModeScrambled ? kProtScrambled : 0;
        out.assign(kMsgHeadSize + size, 0);
        head.encode(out.data());
        if (size)
            std::memcpy(out.data() + kMsgHeadSize, body, size);
        if (prot_mode_ == kModeScrambled) {
            // The first two bytes stay readable because the receiver takes the protection bits
            // from byte 0. Header and body are scrambled as separate runs, since the header must
            // be decoded alone to learn the body size.
            msg_head_encode(out.data() + 2, kMsgHeadSize - 2);
            if (size)
                msg_head_encode(out.data() + kMsgHeadSize, size);
        }
        return 0;
    }
    case kModeOfb:
    case kModeGcm:
        head.flags = 0;
        if (!codec_.compose(envelope_out_, head, body, false, false, false, nullptr))
            return -1;
        // Copied out because the next pack reuses envelope_out_ while this message may still be
        // queued.
        out.assign(envelope_out_.data(), envelope_out_.data() + envelope_out_.size());
        return 0;
    default:
        return -1;
    }
}

// True means the message was packed and handed to send, not that it was written; a later write
// error surfaces through on_fail.
bool conn_media::send_msg(uint16_t main, uint16_t sub, const uint8_t* body, size_t size,
                          uint32_t* seq)
{
    MsgHeadWrap h;
    h.main = main;
    h.sub = sub;
    h.size = static_cast<uint32_t>(size);
    std::vector<uint8_t> out;
    if (pack(h, body, out, seq) != 0)
        return false;
    send(std::move(out), false);
    return true;
}

void conn_media::send(std::vector<uint8_t> packed, bool heartbeat)
{
    send_queue_.push_back({std::move(packed), heartbeat});
    // Allows one asynchronous write at a time, as overlapping ones could mix their bytes on the
    // stream. The count -1 marks a start, not a completion.
    if (!write_pending_)
        on_write({}, -1);
}

void conn_media::on_write(const error_code& ec, long count)
{
    write_pending_ = false;
    if (ec || stopped_ || !socket_.is_open()) {
        on_fail(ec, "on_write err");
        return;
    }
    if (send_queue_.empty())
        return;
    // Only a real completion removes the front entry, which has to own its bytes for as long as
    // the write runs. Heartbeats are counted here, once written, not when queued.
    if (count != -1) {
        const bool heartbeat = send_queue_.front().heartbeat;
        send_queue_.pop_front();
        if (heartbeat) {
            ++unanswered_heartbeats_;
            heartbeat_sent_ = true;
            if (gEnableLoginStatus)
                write_net_log("%s send main:32(heatbeat)\n", rec_.log_tag.c_str());
        }
        if (send_queue_.empty())
            return;
    }
    // Once the connection's Stop has begun, what waits is not sent.
    pass_gate(gate(), [&] {
        write_pending_ = true;
        auto& front = send_queue_.front().data;
        boost::asio::async_write(socket_, boost::asio::buffer(front),
                                 [self = shared_from_this()](const error_code& e, size_t n) {
                                     self->on_write(e, static_cast<long>(n));
                                 });
    });
}

void conn_media::on_fail(const error_code& ec, const char* text)
{
    if (stopped_)
        return;
    // A retry closes the socket, then waits for the outstanding read and write to end. Their
    // handlers call on_fail again, and the last one resets the state. Clearing the buffers earlier
    // would free memory still in use by an operation.
    if (retry_) {
        error_code ignored;
        socket_.close(ignored);
        if (!read_pending_ && !write_pending_) {
            unanswered_heartbeats_ = 0;
            heartbeat_sent_ = false;
            recv_.clear();
            (void)recv_.ensure_writable(kRecvRoom);
            retry_ = false;
            idle_ticks_ = heartbeat_ticks_ = 0;
            send_queue_.clear();
            // Posted so that the failing caller finishes first: start_session still sets
            // read_state_ to ended, and on_connect later returns it to idle.
            boost::asio::post(io_, [self = shared_from_this()] {
                if (!self->stopped_)
                    self->do_connect();
            });
        }
        return;
    }
    state_ = 2;
    cancel_all();
    // Must precede stop, which clears owner_ and would silence the report.
    report(3, ec, text);
    stop();
}

// Handles every complete message in the buffer and leaves a partial one for the next read. A
// nonzero result makes start_session fail the connection.
int conn_media::split()
{
    while (recv_.readable() >= kMsgHeadSize) {
        uint8_t* p = recv_.read_ptr();
        // The header is decoded in a copy: an incomplete message is examined again after the next
        // read, and decoding it in place would unscramble it twice.
        uint8_t hb[kMsgHeadSize];
        std::memcpy(hb, p, sizeof hb);
        if ((hb[0] & 0x03) == kProtScrambled)
            msg_head_decode(hb + 2, kMsgHeadSize - 2);
        const MsgHeadWrap h = MsgHeadWrap::decode(hb);
        // Summed in 64 bits so that a huge size field cannot wrap. The limit covers the whole
        // message, so a body of exactly 16 MiB is refused because its header exceeds it.
        const uint64_t len = uint64_t{h.ext_len()} + h.size + kMsgHeadSize;
        if (h.size > kMaxMessage || len > kMaxMessage)
            return -11;
        if (recv_.readable() < len)
            break;
        const int r = unwrap_and_handle(p, static_cast<size_t>(len));
        if (r != 0 || stopped_)
            return r;
        recv_.update_read_index(static_cast<size_t>(len));
    }
    return 0;
}

int conn_media::unwrap_and_handle(uint8_t* msg, size_t len)
{
    // Decoding in place is fine here, as the message is complete and handled once. The upper six
    // bits of byte 0 give the extension length, so 0x08 there means eight bytes. The body size at
    // offset 8 is readable only after the first run is decoded.
    if ((msg[0] & 0x03) == kProtScrambled) {
        const size_t ext = msg[0] & 0xFCu;
        msg_head_decode(msg + 2, kMsgHeadSize - 2 + ext);
        const uint32_t size = load_le32(msg + 8);
        if (size)
            msg_head_decode(msg + kMsgHeadSize + ext, size);
    }
    msg_view m;
    m.head = MsgHeadWrap::decode(msg);  // keeps the protection bits it came with
    if (m.head.main != kMainEnvelope) {
        m.body = msg + kMsgHeadSize + m.head.ext_len();
        m.size = m.head.size;
        return on_message(m);
    }
    // An envelope can be opened only with the keys of a finished SRP exchange, which also sets one
    // of these modes.
    if (prot_mode_ != kModeOfb && prot_mode_ != kModeGcm)
        return -4;
    msg[0] &= 0xFC;  // already unscrambled
    if (!envelope_in_)
        envelope_in_ = std::make_unique<MsgBuf>();
    MemReader in(msg, len);
    if (!codec_.recv_msg(in, *envelope_in_, nullptr))
        return -18;
    // From here the view points into envelope_in_, which the next envelope overwrites.
    m.head = envelope_in_->head;
    m.body = envelope_in_->body();
    m.size = m.head.size;
    return on_message(m);
}

// Only the login branches can return an error, so a bad alarm or query answer does not end the
// session here.
int conn_media::on_message(msg_view& m)
{
    // A pending retry is dropped by each new message; on_refused sets it again if this one calls
    // for a new connection.
    retry_ = false;
    int r = 0;
    const uint16_t main = m.head.main;
    if (is_login_main(main)) {
        r = on_login_answer(m);
    } else if (main == kMainLogin) {
        r = on_srp_step(m);
    } else if (main == kMainAlarmReport || main == kMainAlarmReportEx) {
        if (owner_)
            owner_->ProcessAlarmReport(m.head, m.body);
    } else if (main == kMainRecordQuery || main == kMainRecordQueryNew || main == kMainJsonParam) {
        if (!answer_sync(m))
            answer_async(m);
    } else if (main == kMainParamQuery) {
        // An unclaimed answer of this type goes to the asynchronous side only for one sub type;
        // others are dropped.
        if (!answer_sync(m) && m.head.sub == kSubChunkedTest)
            answer_async(m);
    } else if (is_async_only_main(main)) {
        // A request that waits for its answer (a request control of such a type) is matched by
        // its sequence number first; the asynchronous tests keep theirs.
        if (!answer_sync(m))
            answer_async(m);
    } else {
        answer_sync(m);
    }
    if (gEnableLoginStatus)
        write_net_log("%s recv main:%u, sub:%u, size:%u, ack:%u, seq:%u, reconnect:%d, err:%d\n",
                      rec_.log_tag.c_str(), m.head.main, m.head.sub, m.head.size, m.head.ack,
                      m.head.seq, rec_.auto_reconnect ? 1 : 0, r);
    return r;
}

int conn_media::on_login_answer(msg_view& m)
{
    // Until the mode is fixed, the session adopts the protection the device used in its answer.
    // After SRP, prot_fixed_ keeps the agreed envelope mode.
    if (!prot_fixed_)
        prot_mode_ = m.head.prot_bits() ? kModeScrambled : kModePlain;
    const uint16_t ack = m.head.ack;
    if (ack == kAckLoginRequired && login_mode_ == 2)
        return srp_begin(m);
    if (ack == kAckLoginRequired) {
        // The same demand outside mode 2 cannot start SRP again; rewriting the code makes
        // on_refused report status 104.
        m.head.ack = kAckBadServerProof;
        on_refused(m);
        return -1;
    }
    if (ack != kAckOk) {
        on_refused(m);
        return -1;
    }
    prot_fixed_ = true;
    // The size test comes first because the magic occupies bytes 6 and 7.
    if (m.size < 8 || m.size > kLoginAnswerMax || load_le16(m.body + 6) != kLoginAnswerMagic)
        return -1;
    state_ = 1;
    if (!rec_.remote_terminal_info.empty()) {
        uint8_t info[kTerminalInfoSize] = {};
        store_le32(info, kTerminalInfoSize);
        // At most 63 characters are copied to offset 4, so the zeroed buffer still supplies a
        // terminating NUL.
        std::memcpy(info + 4, rec_.remote_terminal_info.data(),
                    std::min<size_t>(rec_.remote_terminal_info.size(), 63));
        if (!send_msg(kMainTerminalInfo, 0, info, sizeof info))
            return -1;
    }
    // Success is reported after the terminal information is queued. The body points into a receive
    // buffer, so the handler must copy what it wants to keep.
    if (!stopped_ && owner_)
        owner_->LoginStatusFunc(101, m.body, static_cast<int>(m.size), prot_mode_);
    return 0;
}

int conn_media::srp_begin(const msg_view& m)
{
    // Leaving mode 2 makes a second demand for SRP count as a refusal instead of starting the
    // exchange over.
    login_mode_ = 1;
    if (m.size < 8)
        return -1;
    prot_asked_ = static_cast<int>(load_le32(m.body + 4));
    // Only the envelope modes protect what follows; any other offer would send the
    // credentials with no more than the keyless scramble.
    if (prot_asked_ != kModeOfb && prot_asked_ != kModeGcm)
        return -1;
    return srp_step1();
}

int conn_media::srp_step1()
{
    const std::string identity = srp6_identity(rec_.user);
    std::string A;
    if (!srp_.init_user_password(identity, &rec_.password, "1024") || !srp_.get_A(A))
        return -1;
    std::vector<uint8_t> body(4, 0);
    put_text(body, A);
    put_text(body, identity);
    // The total includes its own four bytes and, for each text, a length and a NUL: 4 + 5 + 5 =
    // 14. With 256 and 8 characters that is 278.
    store_le32(body.data(), static_cast<uint32_t>(A.size() + identity.size() + 14));
    return send_msg(kMainLogin, kSubLoginA, body.data(), body.size()) ? 0 : -1;
}

int conn_media::on_srp_step(msg_view& m)
{
    if (m.head.ack != kAckOk) {
        on_refused(m);
        return -1;
    }
    if (m.head.sub == kSubLoginA) {
        if (m.size < 12)
            return -1;
        const size_t n = load_le32(m.body + 4);
        // n is compared after subtracting, which cannot underflow because the size is at least 12;
        // adding to n could overflow where size_t has 32 bits.
        if (n > m.size - 12)
            return -1;
        const std::string B = bounded_text(m.body + 8, n);
        // The salt follows B and its own length word, which is skipped. With a size of 100 and n =
        // 40, it starts at 52 and has at most 48 bytes.
        const std::string salt = bounded_text(m.body + 12 + n, m.size - 12 - n);
        std::string M1;
        const auto r = srp_.get_M1(B, salt, M1);
        // An odd_secret result starts over from step one. Counting from zero, the first two
        // restart and the third fails the login.
        if (r == wz_srp6_client::M1Result::odd_secret && ++srp_restarts_ < kSrpRestarts)
            return srp_step1();
        if (r != wz_srp6_client::M1Result::ok || M1.empty())
            return -1;
        std::vector<uint8_t> body(4, 0);
        put_text(body, M1);
        store_le32(body.data(), static_cast<uint32_t>(M1.size() + 9));
        return send_msg(kMainLogin, kSubLoginM1, body.data(), body.size()) ? 0 : -1;
    }
    if (m.head.sub == kSubLoginM1) {
        const std::string M2 = m.size > 8 ? bounded_text(m.body + 8, m.size - 8) : std::string();
        if (!srp_.authenticated(M2)) {
            m.head.ack = kAckBadServerProof;
            on_refused(m);
            return -1;
        }
        // The mode changes only after the device's proof M2 has been accepted, so the login with
        // real credentials below already travels in an envelope.
        prot_mode_ = prot_asked_;
        prot_fixed_ = true;
        srp_.set_mode(prot_mode_);
        const uint8_t *key = nullptr, *iv = nullptr;
        size_t key_len = 0, iv_len = 0;
        srp_.get_key_iv(key, key_len, iv, iv_len);
        if (!key || !iv)
            return -1;
        codec_.set_keys(key, key, iv);
        codec_.set_mode(prot_mode_);
        return send_login_request(true) ? 0 : -1;
    }
    return -1;
}

// Turns a refusal code into a user status, 105 when nothing fits. Callers then return -1, so
// status 3 from on_fail follows unless the session was stopped or a retry is due.
void conn_media::on_refused(msg_view& m)
{
    uint32_t status = 105;
    switch (m.head.ack) {
    case kAckLoginRefused: status = 150; break;
    case kAckAlreadyLoggedIn: status = 102; break;
    case kAckWrongUser:
    case kAckWrongPassword:
        // In mode 2 the device has judged only empty credentials, so nothing is reported: the real
        // ones are tried in mode 0 on a new connection. A second such refusal is then reported as
        // 103 or 104.
        if (login_mode_ == 2) {
            login_mode_ = 0;
            retry_ = true;
            return;
        }
        status = m.head.ack == kAckWrongUser ? 103 : 104;
        break;
    case kAckAddressFiltered: status = 107; break;
    case kAckUserDisabled: status = 110; break;
    case kAckChangePassword: status = 111; break;
    case kAckForcedClose: status = 112; break;
    case kAckLoginForbidIp:
        // Delivered through the alarm path under its own sub type instead of as a login status.
        m.head.sub = kReportLoginForbidIp;
        if (owner_)
            owner_->ProcessAlarmReport(m.head, m.body);
        return;
    case kAckNoPermission: status = 106; break;
    case kAckTooManyUsers: status = 108; break;
    case kAckLoginStepRefused: case kAckBadServerProof: case kAckLoginDenied11: case kAckLoginDenied12:
        status = 104;
        login_mode_ = 1;
        break;
    default: break;
    }
    report(status, {}, nullptr);
}

}  // namespace wznet
