/*
 * Accepts TCP connections and plays the device side of a login and media protocol. Each connection
 * gets a Session that cuts the incoming bytes into messages, answers the login steps itself and
 * gives the rest to registered handlers or scripted answers. Outgoing bytes wait in an outbox
 * while a batch ahead of them is being sealed, then move to a send queue that feeds one gathered
 * write at a time. Session state belongs to the I/O thread, sealing runs on a small pool that
 * posts back to it, and the device's mutex guards what sessions share. The device must be owned by
 * a shared_ptr before start().
 */
#include "MediaSessionDevice.h"

#include "Arrivals.h"
#include "TcpListen.h"

#include "LiveFrames.h"
#include "SrpServer.h"

#include <MsgBuf.h>
#include <MsgCodec.h>
#include <le_bytes.h>
#include <login_request.h>
#include <srp6/jt_srp6_client.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

namespace devsim {

using namespace wznet;
using boost::asio::ip::tcp;

namespace {

constexpr size_t kLoginAnswerSize = 512;
constexpr size_t kReadSize = 256 * 1024;  // what one read of a session takes at most

// Login requests come under several main types, one per variant; variants 1 to 16 are tried in
// turn.
bool is_login_main(uint16_t main)
{
    for (int v = 1; v <= 16; ++v)
        if (login_main_of_variant(v) == main)
            return true;
    return false;
}

// Reads a text stored as a 32-bit little-endian length and that many bytes, and moves `off` past
// it. The result stops at the first zero byte inside the field. A length of zero, or one that runs
// past the end, is refused.
bool take_text(const uint8_t* b, size_t size, size_t& off, std::string& out)
{
    // The size test comes first because size - 4 would wrap around for a shorter body. With 12
    // bytes and off 4, the length sits in bytes 4 to 7 and at most 4 bytes of text may follow.
    if (size < 4 || off > size - 4)
        return false;
    const size_t n = load_le32(b + off);
    off += 4;
    if (n == 0 || n > size - off)
        return false;
    out.assign(reinterpret_cast<const char*>(b + off), strnlen(reinterpret_cast<const char*>(b + off), n));
    off += n;
    return true;
}

// The counterpart of take_text. The length counts the closing zero: "abc" is written as the length
// 4, the three letters and a zero, 8 bytes in all.
void put_text(std::vector<uint8_t>& out, const std::string& t)
{
    uint8_t len[4];
    store_le32(len, static_cast<uint32_t>(t.size() + 1));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
}

// Text of a fixed-width field: it ends at the first zero byte, or at the full width if there is
// none.
std::string field_text(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// Both the size of the pool and the number of parts a batch is cut into, so one batch can keep
// each thread busy.
constexpr size_t kSealThreads = 2;
constexpr size_t kGatherBuffers = 64;

using Wire = std::shared_ptr<std::vector<uint8_t>>;

// A frame envelope as MediaLink::send_frame_v1 sends it.
bool seal_link_frame(SendBuffer& out, const EnvelopeKeys& keys, int mode, uint32_t envelope, uint32_t seq,
                     const std::vector<uint8_t>& frame, bool encrypt, uint16_t inner_main)
{
    if (!seal_frame_v1(out, keys, mode, envelope, seq, frame.data(), frame.size(), encrypt && inner_main == 0))
        return false;
    // Replaces the type in the inner message's head after sealing. That works only on clear bytes,
    // which is why a frame with an inner_main is sealed unencrypted whatever `encrypt` says.
    if (inner_main != 0)
        store_le16(out.data() + kMsgHeadSize + kEnvelopeBlockSize + 4, inner_main);
    return true;
}

// A batch of frames under numbers taken on the I/O thread. The sealing threads fill `wire`
// (each its own range of it); `landed` and `sealed` belong to the I/O thread.
struct SealBatch {
    std::vector<MediaLink::BatchFrame> frames;
    std::vector<uint32_t> envelopes, seqs;
    std::vector<Wire> wire;
    int mode = 0;
    // Counts the sealing jobs still running; the job that brings it to zero reports the batch to
    // the I/O thread.
    std::atomic<size_t> parts_left{0};
    std::atomic<bool> failed{false};
    std::function<void()> landed;
    bool sealed = false;

    void seal(size_t from, size_t to, const EnvelopeKeys& keys)
    {
        // One buffer serves the whole range; each finished envelope is copied out of it before the
        // next frame overwrites it.
        SendBuffer out;
        // A failure in one part stops the others at their next frame, since the batch as a whole
        // is then given up.
        for (size_t i = from; i < to && !failed; ++i) {
            const auto& f = frames[i];
            if (!seal_link_frame(out, keys, mode, envelopes[i], seqs[i], *f.frame, f.encrypt, f.inner_main)) {
                failed = true;
                return;
            }
            wire[i] = std::make_shared<std::vector<uint8_t>>(out.data(), out.data() + out.size());
        }
    }
};

// Where each sealing part of `frames` ends: about the same number of bytes in each.
std::vector<size_t> part_ends(const std::vector<MediaLink::BatchFrame>& frames, size_t parts)
{
    size_t total = 0;
    for (const auto& f : frames)
        total += f.frame->size();
    std::vector<size_t> ends;
    size_t sum = 0;
    for (size_t i = 0; i < frames.size() && ends.size() + 1 < parts; ++i) {
        sum += frames[i].frame->size();
        if (sum * parts >= total * (ends.size() + 1))
            ends.push_back(i + 1);
    }
    // The last part takes whatever remains, so the ends together cover the whole batch.
    if (ends.empty() || ends.back() != frames.size())
        ends.push_back(frames.size());
    return ends;
}

}  // namespace

// One connection. The device's session set and the handlers of pending operations keep it alive;
// end() takes it out of the set.
class MediaSessionDevice::Session : public MediaLink, public std::enable_shared_from_this<Session> {
public:
    Session(MediaSessionDevice& dev, tcp::socket s) : dev_(dev), socket_(std::move(s)), pause_(socket_.get_executor()) {}

    void start()
    {
        // The password is read once here for the SRP exchange, so a later set_password() reaches
        // that exchange only on connections accepted afterwards.
        if (dev_.cfg_.srp_mode != 0 && !srp_.set_user(srp6_identity(dev_.cfg_.user), dev_.password())) {
            close();
            return;
        }
        read();
    }

    bool send_msg(const MsgHeadWrap& head, uint16_t ack, const std::vector<uint8_t>& body) override
    {
        return send(head, ack, body, head.prot_bits() == kProtScrambled);
    }

    bool send_frame_v1(const std::vector<uint8_t>& frame, bool encrypt, uint16_t inner_main) override
    {
        // Checked before any number is taken: a frame refused here leaves no gap in the sequence
        // or envelope numbers.
        if (!codec_.frame_v1_fits(frame.data(), frame.size(), encrypt && inner_main == 0))
            return false;
        const uint32_t seq = next_frame_seq();
        // One composition buffer for every frame: it grows once instead of per frame.
        SendBuffer& out = frame_out_;
        if (!seal_link_frame(out, codec_.keys(), codec_.mode(), codec_.reserve_envelope(), seq, frame, encrypt,
                             inner_main))
            return false;
        enqueue(std::make_shared<std::vector<uint8_t>>(out.data(), out.data() + out.size()));
        return true;
    }

    // Queues the batch's place in the outbox at once and seals it on the pool, so later sends line
    // up behind it. `landed` runs on the I/O thread once the envelopes are in the send queue, not
    // once they are written. A false return means that nothing was queued and no number was used.
    bool send_frames_v1(std::vector<BatchFrame> frames, std::function<void()> landed) override
    {
        if (closed_)
            return false;
        // The whole batch is checked before the first number is taken, so it is accepted or
        // refused as one.
        for (const auto& f : frames)
            if (!f.frame || !codec_.frame_v1_fits(f.frame->data(), f.frame->size(), f.encrypt && f.inner_main == 0))
                return false;
        auto b = std::make_shared<SealBatch>();
        b->mode = codec_.mode();
        // Numbers are taken here, in call order, because the sealing threads finish in no fixed
        // order.
        for (size_t i = 0; i < frames.size(); ++i) {
            b->seqs.push_back(next_frame_seq());
            b->envelopes.push_back(codec_.reserve_envelope());
        }
        // Sized before the jobs start: each then writes only its own slots, and the vector never
        // reallocates under them.
        b->wire.resize(frames.size());
        b->frames = std::move(frames);
        b->landed = std::move(landed);
        outbox_.push_back({nullptr, b});
        held_ += b->frames.size();
        // An empty batch has nothing to seal but still waits its turn in the outbox. The flush is
        // posted so that `landed` does not run inside this call.
        if (b->frames.empty()) {
            b->sealed = true;
            boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flush_outbox(); });
            return true;
        }
        const auto ends = part_ends(b->frames, kSealThreads);
        // Set before the first job is posted, as a job may finish while the others are still being
        // handed out.
        b->parts_left = ends.size();
        // Jobs hold the session weakly, so sealing does not prolong the life of a connection that
        // is over.
        std::weak_ptr<Session> weak = shared_from_this();
        auto io = socket_.get_executor();
        size_t from = 0;
        for (size_t to : ends) {
            // Each sealing job keys a cipher context of its own.
            auto keys = std::make_shared<const EnvelopeKeys>(codec_.keys());
            boost::asio::post(dev_.seal_pool(), [b, from, to, keys, weak, io]() mutable {
                b->seal(from, to, *keys);
                // fetch_sub returns the count before the decrement, so only the last job sees 1
                // and goes on. By then the other parts have filled their slots.
                if (b->parts_left.fetch_sub(1) != 1)
                    return;
                boost::asio::post(io, [weak, b = std::move(b)] {
                    if (auto self = weak.lock())
                        self->batch_sealed(*b);
                    else
                        b->landed = nullptr;
                });
            });
            from = to;
        }
        return true;
    }

    void send_raw(std::vector<uint8_t> bytes) override
    {
        enqueue(std::make_shared<std::vector<uint8_t>>(std::move(bytes)));
    }

    // Runs `fn` once at most `left` buffers are waiting, counting the outbox as well. If that
    // holds already, `fn` is posted and not called from inside. There is one slot: a new wait
    // replaces the one before.
    void on_queue_below(size_t left, std::function<void()> fn) override
    {
        if (waiting() <= left) {
            boost::asio::post(socket_.get_executor(), std::move(fn));
            return;
        }
        low_left_ = left;
        low_ = std::move(fn);
    }

    // Hands the next `n` bytes of the connection to `fn` unparsed, in pieces as they arrive. A
    // handler may call this while split() is running: the bytes right behind its message are then
    // already raw.
    void take_raw(uint64_t n, std::function<void(const uint8_t*, size_t)> fn) override
    {
        raw_left_ = n;
        raw_fn_ = std::move(fn);
    }

    // Stays 0 until the SRP exchange has succeeded, even when the device is configured for it.
    int protection() const override { return srp_done_ ? dev_.cfg_.srp_mode : 0; }

    std::chrono::system_clock::time_point arrived() const override { return arrived_; }

    void close() override
    {
        closed_ = true;
        // Sealing jobs may still hold these batches, so their callbacks are cleared one by one; a
        // batch caught by close() never reports that it landed.
        for (auto& o : outbox_)
            if (o.batch)
                o.batch->landed = nullptr;
        // Only the outbox is emptied. queue_ is left alone because a write under way still points
        // into its buffers.
        outbox_.clear();
        held_ = 0;
        pause_.cancel();
        boost::system::error_code ig;
        socket_.shutdown(tcp::socket::shutdown_both, ig);
        socket_.close(ig);
    }

    // An unasked message to the client, skipped until the login has been accepted.
    void push(uint16_t main, uint16_t sub, const std::vector<uint8_t>& body)
    {
        if (!logged_in_)
            return;
        MsgHeadWrap h;
        h.main = main;
        h.sub = sub;
        send(h, 0, body, false);
    }

private:
    void read()
    {
        if (dev_.cfg_.slow_read_bytes > 0)
            return read_slowly();
        // in_ may be resized here because no read is under way: the next one starts only after
        // split() is done with the buffer.
        if (in_.size() < filled_ + kReadSize)
            in_.resize(filled_ + kReadSize);  // grows only: a shrink and regrow would zero it again
        socket_.async_read_some(boost::asio::buffer(in_.data() + filled_, kReadSize),
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    if (ec) {
                                        self->end(ec == boost::asio::error::connection_reset);
                                        return;
                                    }
                                    // Set before split(), so a handler that asks for arrived()
                                    // gets the time of the read that completed its message.
                                    self->arrived_ = std::chrono::system_clock::now();
                                    self->filled_ += n;
                                    if (!self->split()) {
                                        self->close();
                                        self->end();
                                        return;
                                    }
                                    self->read();
                                });
    }

    // One read of at most slow_read_bytes once the socket is readable, its arrival time noted,
    // then a pause: the sender's window stays as small as the device's pace.
    void read_slowly()
    {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_)
                return self->end();
            const size_t want = self->dev_.cfg_.slow_read_bytes;
            if (self->in_.size() < self->filled_ + want)
                self->in_.resize(self->filled_ + want);
            std::chrono::system_clock::time_point at;
            const ssize_t n = read_stamped(self->socket_.native_handle(), self->in_.data() + self->filled_, want, at);
            // Readiness can turn out empty or a signal can interrupt the read; neither ends the
            // session, it just waits again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return self->read_slowly();
            if (n <= 0)
                return self->end(n < 0 && errno == ECONNRESET);
            // This is the time reported with the read, not the time at which the handler got to
            // run.
            self->arrived_ = at;
            self->filled_ += static_cast<size_t>(n);
            if (!self->split()) {
                self->close();
                return self->end();
            }
            self->pause_.expires_after(std::chrono::milliseconds(self->dev_.cfg_.slow_read_ms));
            self->pause_.async_wait([self](const boost::system::error_code& e) {
                if (e || self->closed_)
                    return self->end();
                self->read_slowly();
            });
        });
    }

    // The connection is over; `reset` when the peer reset it.
    void end(bool reset = false)
    {
        // Cleared before it is called, so the callback runs once at most. It runs before the
        // device's mutex is taken and may therefore call methods that lock it.
        if (reset && on_reset)
            std::exchange(on_reset, nullptr)();
        std::lock_guard<std::mutex> lock(dev_.mu_);
        dev_.sessions_.erase(shared_from_this());
    }

    // Consumes as many whole messages as in_ holds and moves the unfinished rest to the front for
    // the next read. False means the stream cannot go on, and the callers close the connection.
    bool split()
    {
        size_t pos = 0;
        for (;;) {
            // Tested on each round, so a take_raw() made by the message just handled applies to
            // the very next byte.
            if (raw_left_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(raw_left_, filled_ - pos));
                if (n == 0)
                    break;
                raw_left_ -= n;
                // Copied and cleared before the call: `fn` may itself call take_raw(), and that
                // new request must not be wiped afterwards.
                auto fn = raw_fn_;
                if (raw_left_ == 0)
                    raw_fn_ = nullptr;
                fn(in_.data() + pos, n);
                pos += n;
                continue;
            }
            if (filled_ - pos < kMsgHeadSize)
                break;
            // The head is unscrambled in a copy. The buffer keeps the bytes as received, since
            // recv_msg reads them again and an incomplete message is looked at anew after the next
            // read. The first two bytes are left out of the decoding; the protection bits are read
            // from them.
            uint8_t hb[kMsgHeadSize];
            std::memcpy(hb, in_.data() + pos, sizeof hb);
            if ((hb[0] & 3) == kProtScrambled)
                msg_head_decode(hb + 2, kMsgHeadSize - 2);
            const MsgHeadWrap h = MsgHeadWrap::decode(hb);
            const size_t len = kMsgHeadSize + h.ext_len() + size_t{h.size};
            // Tested before waiting for the body, so an oversized length ends the session instead
            // of making in_ grow towards it.
            if (h.size > kMsgMaxBody)
                return false;
            if (filled_ - pos < len)
                break;
            // Reached only with the whole message present, so an envelope that arrives over
            // several reads is counted once. It comes before clear_frame so that clear and sealed
            // envelopes share one count.
            if (h.main == kMainEnvelope)
                count_envelope(h.seq);
            if (h.main == kMainEnvelope && clear_frame(in_.data() + pos + kMsgHeadSize + h.ext_len(), h.size)) {
                pos += len;
                continue;
            }
            // The message is read in place and unpacked into m_, which is reused: its body lasts
            // only until the next message.
            MemReader rd(in_.data() + pos, len);
            if (!codec_.recv_msg(rd, *m_, nullptr) || !handle(*m_))
                return false;
            pos += len;
        }
        std::memmove(in_.data(), in_.data() + pos, filled_ - pos);
        filled_ -= pos;
        return true;
    }

    // The client numbers every message of the socket from one count: on a connection, each
    // envelope carries the number after the one before.
    void count_envelope(uint32_t n)
    {
        if (envelopes_ > 0 && n != last_envelope_ + 1) {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            dev_.envelope_jumps_.push_back({last_envelope_, n});
        }
        last_envelope_ = n;
        ++envelopes_;
    }

    // Fills in ack, size and flags itself, whatever the caller's head held. Answers are scrambled
    // only before SRP is done, only for a scrambled request and only without plain_answers.
    bool send(MsgHeadWrap h, uint16_t ack, const std::vector<uint8_t>& body, bool scrambled_req)
    {
        h.ack = ack;
        h.size = static_cast<uint32_t>(body.size());
        h.flags = !srp_done_ && scrambled_req && !dev_.cfg_.plain_answers ? kProtScrambled : 0;
        SendBuffer out;
        if (!codec_.compose(out, h, body.data(), !srp_done_, false, false, nullptr))
            return false;
        enqueue(std::make_shared<std::vector<uint8_t>>(out.data(), out.data() + out.size()));
        return true;
    }

    // Bytes sent while a batch is being sealed wait behind it, so the wire keeps the order of
    // the calls (and of the envelope numbers).
    void enqueue(Wire bytes)
    {
        if (closed_)
            return;
        if (outbox_.empty()) {
            push_wire(std::move(bytes));
            return;
        }
        outbox_.push_back({std::move(bytes), nullptr});
        ++held_;
    }

    void push_wire(Wire bytes)
    {
        queue_.push_back(std::move(bytes));
        // A size of 1 means the queue was empty and no write is running. Otherwise the completion
        // of the current write picks the new buffer up; starting a second write here would mix the
        // bytes of both.
        if (queue_.size() == 1)
            write_front();
    }

    // A batch counts as its number of frames: a batch of 3 with one message behind it adds 4.
    size_t waiting() const { return queue_.size() + held_; }

    void batch_sealed(SealBatch& b)
    {
        b.sealed = true;
        if (closed_)
            return;
        // The numbers of this batch are already spent and later bytes may be waiting behind it, so
        // a failed seal ends the connection rather than leaving a hole in the stream.
        if (b.failed) {
            close();
            return;
        }
        flush_outbox();
    }

    // Moves what is ready at the head of the outbox to the send queue; a batch's `landed` runs
    // once its envelopes are queued.
    void flush_outbox()
    {
        while (!closed_ && !outbox_.empty()) {
            Outgoing o = outbox_.front();
            // A batch still being sealed blocks all that follows, even a later batch that is
            // ready; batch_sealed() comes back here for it.
            if (o.batch && !o.batch->sealed)
                return;
            outbox_.pop_front();
            if (!o.batch) {
                --held_;
                push_wire(std::move(o.bytes));
                continue;
            }
            held_ -= o.batch->frames.size();
            for (auto& w : o.batch->wire)
                push_wire(std::move(w));
            // Moved out before the call, so the batch no longer holds the callback while it runs.
            // The callback may send more or close the session; the loop condition looks at both
            // again.
            auto landed = std::move(o.batch->landed);
            o.batch->landed = nullptr;
            if (landed)
                landed();
        }
    }

    // Writes the buffers at the head of the queue in one go: small frames (audio, end marks)
    // would otherwise cost a system call each.
    void write_front()
    {
        // With 150 buffers waiting, three writes take 64, 64 and 22.
        const size_t n = std::min(queue_.size(), kGatherBuffers);
        gather_.clear();
        // These point into the buffers without owning them; the entries of queue_ keep the bytes
        // alive until the write completes.
        for (size_t i = 0; i < n; ++i)
            gather_.emplace_back(queue_[i]->data(), queue_[i]->size());
        boost::asio::async_write(socket_, gather_,
                                 [self = shared_from_this(), n](const boost::system::error_code& ec, size_t) {
                                     // Erases the `n` buffers that were written, not the current
                                     // size: more may have been queued meanwhile.
                                     self->queue_.erase(self->queue_.begin(), self->queue_.begin() + n);
                                     if (ec)
                                         return;
                                     if (!self->queue_.empty())
                                         self->write_front();
                                     else if (self->close_when_sent_)
                                         return self->close();
                                     if (self->low_ && self->waiting() <= self->low_left_) {
                                         // Taken out before the call, because the callback may
                                         // well set the next wait through on_queue_below().
                                         auto fn = std::move(self->low_);
                                         self->low_ = nullptr;
                                         fn();
                                     }
                                 });
    }

    // Answers the open request, then queues the configured frames behind that answer and closes
    // once they are sent. live_refuse doubles as the ack: a nonzero value is sent as the refusal,
    // and the session stays open.
    bool live(const MsgHeadWrap& req)
    {
        const auto& cfg = dev_.cfg_;
        if (!answer(req, cfg.live_refuse, {}))
            return false;
        if (cfg.live_refuse)
            return true;
        // The answer's write cannot complete inside this call, so the frames below are queued
        // before an empty queue can close the connection.
        close_when_sent_ = true;
        // Envelopes are used only in GCM mode; any other mode gets packs.
        for (auto& wire : live_wire(cfg.live_frames, codec_.mode() == kModeGcm ? &codec_ : nullptr, cfg.live_sealed))
            enqueue(std::make_shared<std::vector<uint8_t>>(std::move(wire)));
        return true;
    }

    bool answer(const MsgHeadWrap& req, uint16_t ack, const std::vector<uint8_t>& body)
    {
        return send(req, ack, body, req.prot_bits() == kProtScrambled);
    }

    // A frame envelope in clear (frames the client does not encrypt): its inner message goes to
    // the handler of its type as it stands. False when the envelope is not such a frame.
    bool clear_frame(const uint8_t* body, size_t size)
    {
        if (size < kEnvelopeBlockSize || load_le32(body + 8) != 0)
            return false;
        // The first word of the body says where in it the inner message starts.
        const size_t at = load_le32(body);
        // The bounds are tested by subtraction, since adding to an offset taken from the wire
        // could overflow. The first test makes sure that size - at does not wrap.
        if (at > size || size - at < kMsgHeadSize)
            return false;
        const MsgHeadWrap inner = MsgHeadWrap::decode(body + at);
        if (inner.size > size - at - kMsgHeadSize)
            return false;
        // The handler is copied under the lock and called without it, so it may call device
        // methods that lock the same mutex.
        MediaHandler handler;
        {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            auto it = dev_.handlers_.find(inner.main);
            if (it != dev_.handlers_.end())
                handler = it->second;
        }
        if (handler)
            handler(shared_from_this(), inner, body + at + kMsgHeadSize, inner.size);
        // Without a handler the frame is dropped, yet it still counts as consumed; the handler's
        // own result is ignored here.
        return true;
    }

    // Tries the receivers in a fixed order: SRP steps, logins, a registered handler, then the
    // built-in and scripted answers. Only what gets past the handlers is recorded in received_.
    // False closes the connection.
    bool handle(MsgBuf& m)
    {
        const MsgHeadWrap req = m.head;
        const uint8_t* b = m.body();
        const size_t size = req.size;
        if (req.main == kMainLogin)
            return srp_step(req, b, size);
        if (is_login_main(req.main))
            return login(req, b, size);
        MediaHandler handler;
        {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            auto it = dev_.handlers_.find(req.main);
            if (it != dev_.handlers_.end())
                handler = it->second;
        }
        if (handler)
            return handler(shared_from_this(), req, b, size);
        {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            dev_.received_.push_back({req.main, req.sub, req.seq, std::vector<uint8_t>(b, b + size)});
        }
        if (req.main == kMainHeartbeat)
            return dev_.cfg_.answer_heartbeats ? answer(req, kAckOk, {}) : true;
        if (req.main == kMainStreamOpen && (!dev_.cfg_.live_frames.empty() || dev_.cfg_.live_refuse))
            return live(req);
        std::vector<MediaAnswer> list;
        {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            auto it = dev_.answers_.find({req.main, req.sub});
            // A list under sub type 0xFFFF serves the sub types of this main type that have no
            // list of their own.
            if (it == dev_.answers_.end())
                it = dev_.answers_.find({req.main, 0xFFFF});
            if (it != dev_.answers_.end())
                list = it->second;
        }
        // One request may get several answers, or none when no list is found. With a seq_offset of
        // 1, request 5 is answered under number 6.
        for (const auto& a : list) {
            MsgHeadWrap h = req;
            h.seq = static_cast<uint32_t>(static_cast<int64_t>(req.seq) + a.seq_offset);
            if (!answer(h, a.ack, a.body))
                return false;
        }
        return true;
    }

    bool login(const MsgHeadWrap& req, const uint8_t* b, size_t size)
    {
        scrambled_ = req.prot_bits() == kProtScrambled;
        const auto& cfg = dev_.cfg_;
        // With SRP configured, a login before the exchange is only told which mode to use, in
        // bytes 4 to 7 of the answer. The client then logs in again after the exchange, and its
        // name and password are still checked.
        if (cfg.srp_mode != 0 && !srp_done_) {
            std::vector<uint8_t> body(8, 0);
            store_le32(body.data() + 4, static_cast<uint32_t>(cfg.srp_mode));
            return answer(req, kAckLoginRequired, body);
        }
        // Two text fields of 36 bytes each, name and then password.
        if (size < 72)
            return answer(req, kAckWrongPassword, {});
        const std::string user = field_text(b, 36), password = field_text(b + 36, 36);
        if (cfg.srp_mode == 0 && user.empty())
            return answer(req, kAckWrongUser, {});  // the announcing request carries no credentials
        // Comes after the empty-name test, so the announcing request gets its usual answer even
        // when logins are set to be refused.
        if (cfg.refuse_login)
            return answer(req, cfg.refuse_login, {});
        if (user != cfg.user)
            return answer(req, kAckWrongUser, {});
        if (password != dev_.password())
            return answer(req, kAckWrongPassword, {});
        if (cfg.login_delay_ms > 0) {
            {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                // Counted when the wait begins, so a test can tell that a login is pending before
                // logins_ moves.
                ++dev_.delayed_logins_;
            }
            // A slow device: the session goes on reading while the answer waits.
            auto timer = std::make_shared<boost::asio::steady_timer>(socket_.get_executor(),
                                                                     std::chrono::milliseconds(cfg.login_delay_ms));
            // The handler holds the timer, which would otherwise be destroyed on return and cancel
            // the wait. The session may have closed in the meantime, hence the test of closed_.
            timer->async_wait([self = shared_from_this(), timer, req](const boost::system::error_code& ec) {
                if (!ec && !self->closed_ && !self->accept_login(req))
                    self->close();
            });
            return true;
        }
        return accept_login(req);
    }

    // The one place that marks the session as logged in, which opens it to push().
    bool accept_login(const MsgHeadWrap& req)
    {
        logged_in_ = true;
        {
            std::lock_guard<std::mutex> lock(dev_.mu_);
            ++dev_.logins_;
        }
        return answer(req, kAckOk, dev_.login_answer());
    }

    // The two steps of SRP. The first takes the client's public value and name and returns the
    // server's value and salt; the second checks the client's proof, returns the server's own and
    // switches the codec to the derived keys. A step that fails is answered with an error ack and
    // the connection stays open.
    bool srp_step(const MsgHeadWrap& req, const uint8_t* b, size_t size)
    {
        if (req.sub == kSubLoginA) {
            // The texts start behind the first four bytes of the body, which are not read here.
            size_t off = 4;
            std::string A, I, Bhex, salt;
            if (!take_text(b, size, off, A) || !take_text(b, size, off, I))
                return answer(req, kAckWrongPassword, {});
            if (I != srp_.identity())
                return answer(req, kAckWrongUser, {});
            if (!srp_.challenge(A, Bhex, salt))
                return answer(req, kAckWrongPassword, {});
            std::vector<uint8_t> body(4, 0);
            put_text(body, Bhex);
            put_text(body, salt);
            // The first word holds the whole length, itself included. A value of 4 characters and
            // a salt of 2 give 4 + 9 + 7 = 20.
            store_le32(body.data(), static_cast<uint32_t>(body.size()));
            return answer(req, kAckOk, body);
        }
        if (req.sub == kSubLoginM1) {
            size_t off = 4;
            std::string M1text, S;
            if (!take_text(b, size, off, M1text) || !srp_.premaster(S))
                return answer(req, kAckWrongPassword, {});
            // The proof is computed afresh from the server's own values and compared as a number,
            // so the case of the hex digits does not matter.
            BnPtr expect = SRC_Calc_M1(srp_.N(), srp_.g(), srp_.identity(), srp_.salt(), srp_.A(), srp_.B(), srp_.S());
            BIGNUM* raw = nullptr;
            const bool parsed = BN_hex2bn(&raw, M1text.c_str()) > 0;
            // Takes ownership at once, so the number is freed on each of the returns below.
            BnPtr M1(raw);
            if (!expect || !parsed || BN_cmp(expect.get(), M1.get()) != 0)
                return answer(req, kAckWrongPassword, {});
            BnPtr M2 = SRC_Calc_M2(srp_.N(), srp_.A(), M1.get(), srp_.S());
            std::vector<uint8_t> body(4, 0);
            put_text(body, M2 ? wz_bn_to_hex(M2.get()) : "");
            store_le32(body.data(), static_cast<uint32_t>(body.size()));
            // Sent before the keys are set: the client can derive the same state only after this
            // exchange, so this answer must still go out the way the earlier ones did.
            if (!answer(req, kAckOk, body))
                return false;
            uint8_t key[kSrpKeyArea], iv[kSrpKeyArea];
            if (!srp6_derive_keys(S, key, iv))
                return false;
            codec_.set_keys(key, key, iv);
            codec_.set_mode(dev_.cfg_.srp_mode);
            // From here on protection() reports the mode and send() no longer scrambles.
            srp_done_ = true;
            {
                std::lock_guard<std::mutex> lock(dev_.mu_);
                ++dev_.srp_logins_;
            }
            return true;
        }
        return answer(req, kAckWrongPassword, {});
    }

    // A plain reference: a session does not keep the device alive.
    MediaSessionDevice& dev_;
    tcp::socket socket_;
    boost::asio::steady_timer pause_;  // between a slow reader's reads
    std::chrono::system_clock::time_point arrived_;  // of the bytes being split
    std::vector<uint8_t> in_;
    // Bytes of in_ that hold data. in_.size() is only the room made so far and may be larger.
    size_t filled_ = 0;
    std::unique_ptr<MsgBuf> m_ = std::make_unique<MsgBuf>();
    MsgCodec codec_;
    SendBuffer frame_out_;
    SrpServer srp_;
    bool srp_done_ = false;
    uint32_t last_envelope_ = 0;
    uint64_t envelopes_ = 0;
    bool logged_in_ = false;
    bool scrambled_ = false;
    // Holds either finished bytes or a batch; the other member is null.
    struct Outgoing {
        Wire bytes;
        std::shared_ptr<SealBatch> batch;
    };
    std::deque<Wire> queue_;
    std::vector<boost::asio::const_buffer> gather_;  // what the write under way sends
    std::deque<Outgoing> outbox_;  // behind a batch that is still being sealed
    size_t held_ = 0;              // buffers in the outbox
    bool closed_ = false;
    bool close_when_sent_ = false;
    std::function<void()> low_;
    size_t low_left_ = 0;
    uint64_t raw_left_ = 0;
    std::function<void(const uint8_t*, size_t)> raw_fn_;
};

MediaSessionDevice::MediaSessionDevice(boost::asio::io_context& io, MediaSessionConfig cfg)
    : io_(io), cfg_(std::move(cfg)), acceptor_(io)
{
}

// Waits for the sealing jobs still running before the members go away.
MediaSessionDevice::~MediaSessionDevice()
{
    if (seal_pool_)
        seal_pool_->join();
}

// The pool is created on first use, so a device that never sends a batch starts no sealing
// threads.
boost::asio::thread_pool& MediaSessionDevice::seal_pool()
{
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!seal_pool_)
        seal_pool_ = std::make_unique<boost::asio::thread_pool>(kSealThreads);
    return *seal_pool_;
}

// Returns false when the address cannot be listened on; otherwise port_ holds the port that
// listen_tcp reports.
bool MediaSessionDevice::start(const std::string& host, uint16_t port)
{
    port_ = listen_tcp(acceptor_, host, port);
    if (port_ == 0)
        return false;
    if (cfg_.slow_read_bytes > 0 && cfg_.slow_receive_buffer > 0) {
        // Set on the listener, so each connection's window is offered from its first segment.
        boost::system::error_code ig;
        acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(cfg_.slow_receive_buffer), ig);
    }
    accept();
    return true;
}

void MediaSessionDevice::accept()
{
    accept_each(acceptor_, [self = shared_from_this()](tcp::socket s) {
        // Frames go out as written: Nagle would hold each write's last segment for an ACK that
        // the client may delay.
        boost::system::error_code ig;
        s.set_option(tcp::no_delay(true), ig);
        // The kernel notes when each segment arrives: a read reports the time of its last.
        if (self->cfg_.slow_read_bytes > 0)
            stamp_arrivals(s.native_handle());
        // Entered in the set before start(), so that the session can be found by
        // drop_connections() and taken out again by its own end().
        auto session = std::make_shared<Session>(*self, std::move(s));
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->sessions_.insert(session);
            ++self->connections_;
        }
        session->start();
    });
}

// Returns before the move is done. Connections already open stay as they are; only the listening
// address changes.
void MediaSessionDevice::move_to(const std::string& host, uint16_t port)
{
    boost::asio::post(io_, [self = shared_from_this(), host, port] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
        const uint16_t bound = listen_tcp(self->acceptor_, host, port);
        // After a failed bind the device accepts no new connections, and port_ keeps its old
        // value.
        if (bound == 0) {
            self->acceptor_.close(ig);
            return;
        }
        self->port_ = bound;
        self->accept();
    });
}

// Posted, so it returns before the connections are closed. The closing has to happen on the I/O
// thread, which owns the sessions' state.
void MediaSessionDevice::stop()
{
    boost::asio::post(io_, [self = shared_from_this()] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
        self->drop_now();
    });
}

// To be called on the I/O thread only; both callers post to it.
void MediaSessionDevice::drop_now()
{
    close_sessions(mu_, sessions_);
}

void MediaSessionDevice::drop_connections()
{
    boost::asio::post(io_, [self = shared_from_this()] { self->drop_now(); });
}

void MediaSessionDevice::push_alarm(uint16_t sub, std::vector<uint8_t> body)
{
    boost::asio::post(io_, [self = shared_from_this(), sub, body = std::move(body)] {
        // Works on a copy of the set, so the lock is not held while sending and each session stays
        // alive until its turn is over. Sessions that have not logged in skip the push.
        std::set<std::shared_ptr<Session>> all;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            all = self->sessions_;
        }
        for (const auto& s : all)
            s->push(kMainAlarmReport, sub, body);
    });
}

// A configured answer is sent as it is; otherwise a body of 512 bytes is built whose first word is
// its own length.
std::vector<uint8_t> MediaSessionDevice::login_answer() const
{
    if (!cfg_.login_answer.empty())
        return cfg_.login_answer;
    std::vector<uint8_t> body(kLoginAnswerSize, 0);
    store_le32(body.data(), kLoginAnswerSize);
    store_le16(body.data() + 6, 0x575A);
    const char model[] = "IPC-T100";
    // sizeof counts the closing zero, so the name is stored terminated.
    std::memcpy(body.data() + 8, model, sizeof model);
    store_le32(body.data() + 160, cfg_.user_key);
    // A fixed pattern that makes a shifted or cut body show: byte 200 is 1400 modulo 256, which is
    // 120.
    for (size_t i = 200; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    return body;
}

// Replaces the former list for this pair. An empty list is a match too: it silences that sub type
// instead of falling back to 0xFFFF.
void MediaSessionDevice::set_answers(uint16_t main, uint16_t sub, std::vector<MediaAnswer> answers)
{
    std::lock_guard<std::mutex> lock(mu_);
    answers_[{main, sub}] = std::move(answers);
}

// Has no effect on logins while cfg_.current_password is set, because password() asks that
// function first.
void MediaSessionDevice::set_password(std::string password)
{
    std::lock_guard<std::mutex> lock(mu_);
    cfg_.password = std::move(password);
}

std::string MediaSessionDevice::password() const
{
    std::function<std::string()> current;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!cfg_.current_password)
            return cfg_.password;
        // Copied out so that it is called without the lock; it may then use the device itself.
        current = cfg_.current_password;
    }
    return current();
}

// Replaces the former handler of this main type. Messages it takes no longer appear in received()
// and get no scripted answer.
void MediaSessionDevice::set_handler(uint16_t main, MediaHandler h)
{
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[main] = std::move(h);
}

// A copy taken under the lock, so the caller can walk it while sessions go on recording.
std::vector<MediaReceived> MediaSessionDevice::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

int MediaSessionDevice::logins() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return logins_;
}

std::vector<std::pair<uint32_t, uint32_t>> MediaSessionDevice::envelope_jumps() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return envelope_jumps_;
}

int MediaSessionDevice::srp_logins() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return srp_logins_;
}

// Counts each accepted connection and never goes down; open_connections() gives those still in the
// set.
int MediaSessionDevice::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

int MediaSessionDevice::delayed_logins() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return delayed_logins_;
}

int MediaSessionDevice::open_connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(sessions_.size());
}

}  // namespace devsim
