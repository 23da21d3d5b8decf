// The one-shot exchanges of the flat API over the private protocol: capture into a file, the
// device log, parameter export and import. Each opens a socket of its own to the media port,
// exchanges one or two messages on the caller's thread and closes it before returning. A capture
// on a connection logged in over the HTTP API asks the device's web API instead.
#include "JTNet.h"

#include "DevCapture.h"
#include "DevConnection.h"
#include "hl/handle_table.h"
#include "io_context_pool.h"
#include "le_bytes.h"
#include "workers/worker_link.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace wznet;

namespace {

// One set of times for the four exchanges; a request that expects no bulk answer clears the
// receive buffer entry in open().
constexpr socket_times kOneShotTimes{5, 15, 1 << 20, 5000};

// One request on a fresh socket; the answer is good when it matches the request.
class one_shot {
public:
    explicit one_shot(const char* tag) : socket_(tag) {}
    // Deregistering comes before the kill and before the members go: the connection holds a plain
    // pointer to socket_ and must not reach it afterwards.
    ~one_shot()
    {
        if (registered_)
            conn_->RemoveOneShot(&socket_);
        socket_.kill();
    }

    // JTNetCapture calls find and open separately, because between them it picks the HTTP or the
    // private route.
    bool begin(void* handle, bool rcvbuf = true) { return find(handle) && open(rcvbuf); }
    // The connection of the handle, when it is logged in; its stop shuts this exchange down.
    bool find(void* handle)
    {
        conn_ = handle && wz_net_running() ? hl::handle_table<DevConnection>::instance().find(handle) : nullptr;
        // A zero timeout only tests the login event, so a connection still logging in fails at
        // once instead of blocking the caller.
        if (!conn_ || !wz_event_wait(conn_->login_event(), 0))
            return false;
        // A refused registration leaves the flag false, so the destructor does not remove what was
        // never added.
        registered_ = conn_->AddOneShot(&socket_);
        return registered_;
    }
    bool open(bool rcvbuf = true)
    {
        view_ = conn_->WorkerView();
        socket_times t = kOneShotTimes;
        if (!rcvbuf)
            t.rcvbuf = 0;
        // The login is tested again because the connection may have gone down while the socket was
        // opening.
        return socket_.open(view_, t) && conn_->logged_in();
    }
    // The body must have at least four bytes from word_at on, since the request word is written
    // there without a check. The head stays in head_ so that an import can send its second message
    // under the same sequence number.
    bool exchange(uint16_t main, std::vector<uint8_t> body, size_t word_at = 0)
    {
        store_le32(body.data() + word_at, view_.request_word);
        head_ = worker_head(view_, main, 0, static_cast<uint32_t>(body.size()));
        return socket_.exchange(view_, head_, body.data(), answer_);
    }
    MsgBuf& answer() { return answer_; }
    const MsgHeadWrap& head() const { return head_; }
    worker_socket& socket() { return socket_; }
    DevConnection& conn() { return *conn_; }

private:
    // Keeps the connection alive for the whole exchange; declared first, it is released after the
    // socket.
    std::shared_ptr<DevConnection> conn_;
    bool registered_ = false;
    worker_view view_;
    worker_socket socket_;
    MsgHeadWrap head_;
    MsgBuf answer_;
};

}  // namespace

int JTNetCapture(void* conn, const JTNetDevCaptureParam* param)
{
    try {
        if (!param)
            return 0;
        // One byte longer than the field and zeroed, so a path that fills the field without a
        // terminator still ends.
        char path[sizeof param->path + 1] = {};
        std::memcpy(path, param->path, sizeof param->path);
        auto job = std::make_unique<one_shot>("capture");
        if (!job->find(conn))
            return 0;
        if (!job->conn().IsMediaProtocol())
            return DevCapture(job->conn()).CaptureHttp(param->channel, path);
        if (!job->open())
            return 0;
        std::vector<uint8_t> body(20, 0);
        // The 20 bytes are the length at 0, the request word at 4 (hence the 4 given to exchange),
        // the channel at 8 and the 64-bit value at 12 to 19.
        store_le32(body.data(), 20);
        store_le32(body.data() + 8, static_cast<uint32_t>(param->channel));
        store_le64(body.data() + 12, param->value);
        if (!job->exchange(kMainCapture, body, 4) || job->answer().head.ack != kAckOk || job->answer().head.size < 4)
            return 0;
        // The answer body holds only the picture's length; it is bounded before it sizes the
        // buffer.
        const uint32_t len = load_le32(job->answer().body());
        if (len == 0 || len > kRecvMax)
            return 0;
        std::vector<uint8_t> pic(len, 0);
        // The picture follows the answer as bare bytes without a message head, hence Recv and not
        // RecvMsg.
        return job->socket().sock().Recv(pic.data(), len) && DevCapture::WriteFile(path, pic.data(), len) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int JTNetQueryLog(void* conn, const JTNetQueryLogParam* param)
{
    try {
        if (!param || !param->request)
            return 0;
        auto job = std::make_unique<one_shot>("query_log");
        if (!job->begin(conn))
            return 0;
        std::vector<uint8_t> body(32, 0);
        // The caller's 24 bytes fill 8 to 31; exchange writes the request word at 0.
        std::memcpy(body.data() + 8, param->request, 24);
        if (!job->exchange(kMainQueryLog, body) || job->answer().head.ack != kAckOk || !param->callback)
            return 0;
        const uint32_t n = job->answer().head.size;
        // Runs on the caller's thread before the function returns, and the data lies in the job's
        // buffer, so the callback must copy what it wants to keep.
        param->callback(n ? job->answer().body() : nullptr, n, param->user);
        return 1;
    } catch (...) {
        return 0;
    }
}

int JTNetExportBackupNew(void* conn, const JTNetExportBackupParam* param)
{
    try {
        if (!param)
            return 0;
        auto job = std::make_unique<one_shot>("export");
        if (!job->begin(conn))
            return 0;
        const bool matched = job->exchange(kMainExportBackup, std::vector<uint8_t>(8, 0));
        // Returns 2 only for a matched answer that refuses permission, 0 for other failures.
        if (!matched || job->answer().head.ack != kAckOk)
            return matched && job->answer().head.ack == kAckNoPermission ? 2 : 0;
        if (!param->callback)
            return 0;
        const uint32_t n = job->answer().head.size;
        param->callback(n ? job->answer().body() : nullptr, n, param->user);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Works in two messages on one socket: an 8-byte request that the device must accept, then the
// parameters themselves.
int JTNetRemoteParamImportNew(void* conn, const void* data)
{
    try {
        if (!data)
            return 0;
        const auto* in = static_cast<const uint8_t*>(data);
        const uint32_t len = load_le32(in + 4);
        // Bounding the length first also keeps the sum with the 40-byte header below from
        // wrapping.
        if (len > kMsgMaxBody - 40)
            return 0;
        auto job = std::make_unique<one_shot>("import");
        if (!job->begin(conn, false))
            return 0;
        const bool matched = job->exchange(kMainImportBackup, std::vector<uint8_t>(8, 0));
        if (!matched || job->answer().head.ack != kAckOk)
            return matched && job->answer().head.ack == kAckNoPermission ? 2 : 0;
        std::vector<uint8_t> body(in, in + 40 + size_t(len));
        // With a length of 1000 at offset 4, 1040 bytes are copied and the first word becomes
        // 1040; only the copy is changed.
        store_le32(body.data(), len + 40);
        MsgHeadWrap head = job->head();
        head.size = static_cast<uint32_t>(body.size());
        if (!job->conn().logged_in() || !job->socket().sock().SendMsg(head, body.data()) ||
            !job->socket().sock().RecvMsg(job->answer()))
            return 0;
        const MsgHeadWrap& a = job->answer().head;
        // This answer was read without exchange, so it is matched here to the head that was sent.
        return a.main == head.main && a.sub == head.sub && a.seq == head.seq && a.ack == kAckOk ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
