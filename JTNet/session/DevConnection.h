// The object behind a connection handle: keeps what the caller asked for, starts the connection
// supervisor on one of the SDK's I/O contexts, and is where caller threads meet the login state.
#pragma once

#include "JTNet.h"
#include "halt_gate.h"
#include "io_context_pool.h"
#include "login_record.h"
#include "wz_event.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wznet {

class session_conn;
class DevPreview;
class preview_conn;
class worker_socket;

// What a worker reads of its connection, taken in one go under the connection's lock.
struct worker_view {
    std::string address;
    uint16_t media_port = 0;
    uint32_t request_word = 0;     // the device's user key learned at login
    uint8_t mode_bits = 0;         // protection bits of the worker messages
    int protection_mode = 0;       // 4: whole messages and frames in AES-256-GCM envelopes
    bool login_type_24 = false;
    bool media_protocol = false;
    std::string log_tag;
    std::string user, password;    // for the worker socket's own SRP-6a login
};

class DevConnection : public std::enable_shared_from_this<DevConnection> {
public:
    DevConnection();
    ~DevConnection();
    DevConnection(const DevConnection&) = delete;
    DevConnection& operator=(const DevConnection&) = delete;

    bool StartEx(const JTNetConnectionParamV1* req, bool reset);
    void Stop(bool reset);
    // From any thread, at once: nothing of the connection begins any more (no probe, login step,
    // poll, keep-alive, request or reconnect goes out; what is under way may end, and an open HTTP
    // API session still gets its logout at the Stop), and its one-shot exchanges are cut. For good:
    // a stopping caller tells every connection first and closes them afterwards.
    void Halt();
    // What every I/O of the connection's sessions passes to begin (closed by Halt).
    halt_gate& gate() { return gate_; }
    bool Reset();

    // Called by the supervisor on the I/O context.
    void SetLoginState(int kind, const login_record& rec);
    void SetChannelList(std::array<std::string, 256>&& list);

    std::string GetIP();
    bool IsMediaProtocol();
    bool GetHttpDevInfo(JTNetHttpDevInfo* out);
    unsigned GetDevInfoEx(void* buffer, unsigned size);
    unsigned _QuerySet(const void* request, unsigned msg_type, timeout_task_type type, unsigned value);
    void _RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test);
    // Hands event-check extra data to a running HTTP API session; false without one.
    bool SetCheckEven(const std::string& text);

    // What requests over the HTTP API take from the last login, in one look under the mutex.
    struct login_info {
        std::string cookie, csrf_token;
        std::string address;
        int32_t port = 0;
        bool https = false;
        bool enable_encryption = false;
        int32_t login_type = 0;
        std::string log_tag;
    };
    login_info GetLoginInfo();
    // The channel list of the last HTTP API login (entry i of channel i).
    std::string channel_name(size_t channel);

    bool started() const { return started_.load(); }
    bool logged_in() const { return logged_in_.load(); }
    void set_auto_reconnect(uint8_t v) { auto_reconnect_.store(v); }
    uint8_t auto_reconnect() const { return auto_reconnect_.load(); }
    wz_event* login_event() { return &login_event_; }
    uint8_t worker_msg_mode();
    worker_view WorkerView();
    // Hands a worker's status to the connection's status callback (when it has one).
    void ReportWorkerStatus(uint32_t code);
    std::string log_tag();
    wz::io_context& io() { return io_; }

    // A copy of the login record, for the media workers.
    login_record login_snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return rec_;
    }
    // The live previews of this connection (DevPreview.cpp): workers shared by equal parameters.
    void* StartPreview(const JTNetPreviewParamV1& param, std::shared_ptr<preview_conn> view);
    void StopPreview(void* handle);
    // Ends every preview of the connection and refuses new ones: the workers hold the connection,
    // so without this a stopped connection and its previews would keep each other running.
    void StopPreviews();
    // The one-shot exchanges under way on sockets of their own (JTNetOneShot.cpp). A stop of the
    // connection shuts their sockets down, so their callers return at once instead of after the
    // device's silence; none is admitted afterwards (AddOneShot false).
    [[nodiscard]] bool AddOneShot(worker_socket* socket);
    void RemoveOneShot(worker_socket* socket);
    void StopOneShots();

    // Builds the login JSON text of a request (exposed for tests).
    static std::string login_json(const JTNetConnectionParamV1& req, const std::string& id_server,
                                  const std::string& tag, int port);
    static std::string protocol_word(uint8_t protocol, uint8_t auto_protocol);

private:
    void start_step(const std::string& login_text);
    template <typename F>
    void on_io(F&& f);

    std::mutex mutex_;
    uint8_t worker_msg_mode_ = 0;
    std::atomic<bool> logged_in_{false};
    wz_event login_event_{};
    login_record rec_;
    std::atomic<bool> started_{false};
    halt_gate gate_;
    wz::io_context& io_;
    std::shared_ptr<session_conn> supervisor_;  // touched on io_ only
    std::string address_, device_id_, user_, password_, id_server_;
    int32_t login_type_ = 0;
    std::atomic<uint8_t> auto_reconnect_{0};
    JTNetConnectionParamV1 saved_{};
    std::string saved_texts_[6];
    std::string tag_;
    std::array<std::string, 256> channels_;
    std::mutex preview_mutex_;  // guards the three below
    std::vector<std::shared_ptr<DevPreview>> previews_;
    int preview_count_ = 0;
    bool previews_closed_ = false;
    std::mutex oneshot_mutex_;  // guards the two below; held while their sockets are shut down
    std::set<worker_socket*> oneshots_;
    bool oneshots_closed_ = false;
};

}  // namespace wznet
