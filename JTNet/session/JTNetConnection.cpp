// Flat API of connections and of the requests that travel over a connection's media session.
#include "JTNet.h"

#include "DevConnection.h"
#include "io_context_pool.h"
#include "record_search_v1.h"
#include "net_log.h"
#include "hl/handle_table.h"
#include "msg_types.h"

#include <cstring>

using wznet::DevConnection;
using wznet::timeout_task_type;
using wznet::kMainParamQuery;
using wznet::kMainParamSet;
using wznet::kMainPtzControl;
using wznet::kMainRecordQuery;
using wznet::kMainRecordQueryNew;
using wznet::kSubChunkedTest;

namespace {

using table = hl::handle_table<DevConnection>;

// Every entry but the stops looks its connection up here: nothing is found once the SDK is
// released, since no I/O thread would carry the call.
std::shared_ptr<DevConnection> find(void* handle)
{
    // The shared_ptr keeps the connection alive for the whole call, even if another thread takes
    // the handle out of the table meanwhile.
    return handle && wz_net_running() ? table::instance().find(handle) : nullptr;
}

void* start(const JTNetConnectionParamV1& req)
{
    try {
        // Before JTNetInit (or after JTNetRelease) no I/O thread runs: the connection would never
        // report anything, so its caller would wait for ever. The start fails instead.
        if (!wz_net_running())
            return nullptr;
        auto conn = std::make_shared<DevConnection>();
        if (!conn->StartEx(&req, false))
            return nullptr;
        // Only a connection that StartEx accepted enters the table, so a refused start leaves no
        // handle to stop.
        return table::instance().add(std::move(conn));
    } catch (...) {
        return nullptr;
    }
}

// Copies the fields of JTNetConnectionStart, and with `ex` those of JTNetConnectionStartEx.
JTNetConnectionParamV1 widen(const JTNetConnectionParam& p, bool ex)
{
    JTNetConnectionParamV1 v;
    // Zeroed first, so the login fields read as 0 or null when ex is false, and so does whatever
    // the narrower struct has no value for.
    std::memset(&v, 0, sizeof v);
    v.ip_or_id = p.ip_or_id;
    v.port = p.port;
    v.user = p.user;
    v.password = p.password;
    // The count is the size of the destination, so the field must have the same size in both
    // structs.
    std::memcpy(v.reserved0, p.reserved0, sizeof v.reserved0);
    v.reserved1 = p.reserved1;
    v.user_data = p.user_data;
    v.auto_reconnect = p.auto_reconnect;
    v.message_callback = p.message_callback;
    v.reserved2 = p.reserved2;
    v.status_callback = p.status_callback;
    if (ex) {
        v.login_type = p.login_type;
        v.id_server_addr = p.id_server_addr;
        v.login_flags = p.login_flags;
        v.oem_type = p.oem_type;
    }
    return v;
}

void stop(void** handle)
{
    if (!handle || !*handle)
        return;
    try {
        // take() removes the entry, so later lookups of this handle fail while the connection is
        // being shut down, and a second stop finds nothing to do.
        if (auto conn = table::instance().take(*handle)) {
            // The previews first: no preview callback follows the return of the stop. The one-shot
            // exchanges end with it too: their callers do not wait out the device's silence.
            conn->StopPreviews();
            conn->StopOneShots();
            conn->Stop(false);
        }
    } catch (...) {
    }
    *handle = nullptr;
}

// A request through the session; 0 for a null record or a stale handle.
unsigned query(void* handle, const void* record, unsigned msg_type, timeout_task_type type, unsigned value = 0)
{
    // A PTZ command is the one request that may come without a record, since its command travels
    // in value. For the other types the null test here spares the callers their own, unless they
    // read a field of the record first.
    if (!record && type != timeout_task_type::ptz_control)
        return 0;
    auto conn = find(handle);
    if (!conn)
        return 0;
    try {
        return conn->_QuerySet(record, msg_type, type, value);
    } catch (...) {
        // Failures leave the flat API as return values, so an exception becomes 0, the same result
        // as a stale handle.
        return 0;
    }
}

// Keeps the low byte and reads it as signed: 1 stays 1, 0xFF becomes -1, and 0x100 becomes 0
// because the higher bits are dropped. Only for requests whose result is a status; a request
// number would be cut off here.
int sync_result(unsigned r) { return static_cast<int8_t>(r & 0xFF); }

void request_stop(void* handle, int number, const JTNetRemoteTestParam* test)
{
    auto conn = find(handle);
    // 0 is what the starting calls return on failure, so it names no request and there is nothing
    // to stop.
    if (!conn || !conn->logged_in() || number == 0)
        return;
    try {
        // The starting calls hand the unsigned number out as an int. The cast back restores the
        // same number, also for one above INT_MAX that the caller saw as negative.
        conn->_RemoteTestStop(static_cast<unsigned>(number), test);
    } catch (...) {
    }
}

// A chunked test travels under the main type of a parameter query; for the other tests the test
// type itself is the main type. Reads p without a test, so callers must rule out null first.
uint16_t remote_test_main(const JTNetRemoteTestParam* p) { return p->test_type == kSubChunkedTest ? kMainParamQuery : p->test_type; }

}  // namespace

void* JTNetConnectionStart(const JTNetConnectionParam* param)
{
    return param ? start(widen(*param, false)) : nullptr;
}

void* JTNetConnectionStartEx(const JTNetConnectionParam* param)
{
    return param ? start(widen(*param, true)) : nullptr;
}

// The record already has the wide layout, so it goes to start() without the copy that widen()
// makes.
void* JTNetConnectionStartV1(const JTNetConnectionParamV1* param) { return param ? start(*param) : nullptr; }

void JTNetConnectionStop(void** handle) { stop(handle); }

void JTNetConnectionHalt(void* handle)
{
    // Looked up like a stop: a connection still in the table is told, even after the release.
    if (!handle)
        return;
    try {
        // Uses find and not take: the connection stays in the table after a halt, and
        // JTNetConnectionStop is still needed to remove it.
        if (auto conn = table::instance().find(handle))
            conn->Halt();
    } catch (...) {
    }
}

int JTNetResetConnection(void* handle)
{
    auto conn = find(handle);
    if (!conn)
        return 0;
    try {
        return conn->Reset() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int JTNetSetAutoReconect(void* handle, int flag)
{
    auto conn = find(handle);
    if (!conn)
        return 0;
    conn->set_auto_reconnect(static_cast<uint8_t>(flag));
    return 1;
}

int JTNetSetEvenCheck(void* handle, const char* text)
{
    // The event check belongs to the HTTP API session; a media connection has none.
    auto conn = find(handle);
    // Failure is -1 here and not 0 as in the neighbouring calls, so a caller has to compare with 1
    // instead of testing for non-zero.
    if (!conn || !text)
        return -1;
    return conn->SetCheckEven(text) ? 1 : -1;
}

int JTNetGetDevInfo(void* handle, void* buffer, uint32_t size)
{
    auto conn = find(handle);
    // Besides a live handle this needs a finished login; before that the call returns 0 and leaves
    // the buffer untouched.
    if (!conn || !buffer || size == 0 || !conn->logged_in())
        return 0;
    try {
        return conn->GetDevInfoEx(buffer, size) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int JTNetGetDevInfoEx(void* handle, void* buffer, uint32_t size) { return JTNetGetDevInfo(handle, buffer, size); }

int JTNetGetHttpDevInfo(void* handle, JTNetHttpDevInfo* info, uint32_t size)
{
    auto conn = find(handle);
    // GetHttpDevInfo is not told the size, so the buffer has to hold the whole struct; one byte
    // less gives 0. A larger size is accepted.
    if (!conn || !info || size < sizeof(JTNetHttpDevInfo))
        return 0;
    return conn->GetHttpDevInfo(info) ? 1 : 0;
}

int JTNetSetIPAndPort(void** address) { return address && *address ? 1 : 0; }

void* JTNetStartSavePasword(void* param)
{
    if (!param || !wz_net_running())
        return nullptr;
    try {
        return table::instance().add(std::make_shared<DevConnection>());
    } catch (...) {
        return nullptr;
    }
}

// The handle lives in the connection table, so the common stop removes it and sets the caller's
// pointer to null.
void JTNetStopSavePasword(void** handle) { stop(handle); }
void* JTNetStartSendPushParam(void* param) { return JTNetStartSavePasword(param); }
void JTNetStopSendPushParam(void** handle) { stop(handle); }

int JTNetPTZControl(void* handle, int command, void* data)
{
    // The command goes in value and data may be null, which query() accepts for this task type
    // alone.
    return sync_result(query(handle, data, kMainPtzControl, timeout_task_type::ptz_control, static_cast<unsigned>(command)));
}

int JTNetSimpleCmd(void* handle, const JTNetSimpleCmdParam* p)
{
    // p is tested before the call because its main_type is read while the arguments are built,
    // ahead of the null test inside query(). The same holds for the other calls that take the main
    // type from the record.
    return p ? static_cast<int>(query(handle, p, p->main_type, timeout_task_type::simple_cmd)) : 0;
}

int JTNetReqControl(void* handle, JTNetReqControlParam* p)
{
    return p ? sync_result(query(handle, p, p->main_type, timeout_task_type::req_control)) : 0;
}

int JTNetRemoteTest(void* handle, JTNetRemoteTestParam* p)
{
    // Reduces the request number to 1 or 0. A caller who wants to stop the test by number needs
    // JTNetRemoteTestEx, which returns the number itself.
    return p && query(handle, p, remote_test_main(p), timeout_task_type::remote_test) ? 1 : 0;
}

int JTNetRemoteTestEx(void* handle, JTNetRemoteTestParam* p)
{
    return p ? static_cast<int>(query(handle, p, remote_test_main(p), timeout_task_type::remote_test)) : 0;
}

// The test record goes along with the number here; the other stops identify their request by the
// number alone and pass null.
void JTNetRemoteTestStopEx(void* handle, JTNetRemoteTestParam* p, int number) { request_stop(handle, number, p); }

int JTNetQueryOrDelPicture(void* handle, JTNetQueryOrDelPictureParam* p)
{
    // Returns the whole number, not its low byte, because JTNetQueryOrDelPictureStop needs it to
    // find the request again.
    return static_cast<int>(query(handle, p, kMainRecordQuery, timeout_task_type::query_or_del_picture));
}

void JTNetQueryOrDelPictureStop(void* handle, int number) { request_stop(handle, number, nullptr); }

int JTNetQueryParam(void* handle, JTNetQueryParamParam* p)
{
    if (p && gEnableLoginStatus)
        write_net_log("type=%u size=%u listsize=%u\n", p->param_type, p->param_length, p->list_element_length);
    return sync_result(query(handle, p, kMainParamQuery, timeout_task_type::query_param));
}

int JTNetQueryParamEx(void* handle, JTNetQueryParamParamEx* p)
{
    return sync_result(query(handle, p, kMainParamQuery, timeout_task_type::query_param_ex));
}

int JTNetQueryDefaultParam(void* handle, JTNetQueryParamParam* p, int type)
{
    if (p && gEnableLoginStatus)
        write_net_log("type=%u size=%u listsize=%u\n", p->param_type, p->param_length, p->list_element_length);
    // The caller's type replaces kMainParamQuery as the main type; the record and the task type
    // are those of JTNetQueryParam, so the result is handled the same way.
    return sync_result(query(handle, p, static_cast<unsigned>(type), timeout_task_type::query_param));
}

int JTNetQueryDefaultParamEx(void* handle, JTNetQueryParamParamEx* p, int type)
{
    return sync_result(query(handle, p, static_cast<unsigned>(type), timeout_task_type::query_param_ex));
}

int JTNetQueryTemporaryParam(void* handle, JTNetQueryTemporaryParamParam* p)
{
    if (p && gEnableLoginStatus)
        write_net_log("Maintype=%u Subtype=%u size=%u listsize=%u\n", p->main_type, p->sub_type, p->param_length,
                      p->list_element_length);
    return p ? sync_result(query(handle, p, p->main_type, timeout_task_type::query_temporary_param)) : 0;
}

int JTNetQueryRecord(void* handle, JTNetQueryRecordParam* p)
{
    return sync_result(query(handle, p, kMainRecordQuery, timeout_task_type::query_record));
}

int JTNetQueryRecordEx(void* handle, JTNetQueryRecordParam* p)
{
    // Sends the same main type as JTNetQueryRecord; only the task type tells _QuerySet which of
    // the two calls was made.
    return sync_result(query(handle, p, kMainRecordQuery, timeout_task_type::query_record_ex));
}

int JTNetNewQueryRecordEx(void* handle, JTNetQueryRecordParam* p)
{
    return sync_result(query(handle, p, kMainRecordQueryNew, timeout_task_type::new_query_record_ex));
}

int JTNetAsyncQueryRecord(void* handle, JTNetQueryRecordParam* p)
{
    // The returned number is the one JTNetAsyncQueryRecordStop expects; 0 means that nothing was
    // started.
    return static_cast<int>(query(handle, p, kMainRecordQuery, timeout_task_type::async_query_record));
}

int JTNetAsyncQueryRecordEx(void* handle, JTNetQueryRecordParam* p)
{
    return static_cast<int>(query(handle, p, kMainRecordQuery, timeout_task_type::async_query_record_ex));
}

void JTNetAsyncQueryRecordStop(void* handle, int number) { request_stop(handle, number, nullptr); }

int JTNetSetParam(void* handle, JTNetSetParamParam* p)
{
    return sync_result(query(handle, p, kMainParamSet, timeout_task_type::set_param));
}

int JTNetSetParamEx(void* handle, JTNetSetParamParamEx* p)
{
    return p ? sync_result(query(handle, p, p->main_type, timeout_task_type::set_param_ex)) : 0;
}

int JTNetQueryParamJson(void* handle, JTNetParamJsonParam* p)
{
    return p ? sync_result(query(handle, p, p->main_type, timeout_task_type::query_param_json)) : 0;
}

int JTNetSetParamJson(void* handle, JTNetParamJsonParam* p)
{
    return p ? sync_result(query(handle, p, p->main_type, timeout_task_type::set_param_json)) : 0;
}

int JTNetAsyncStartQueryParamJson(void* handle, JTNetParamJsonParam* p)
{
    // The whole number is returned, to be given to JTNetAsyncStopQueryParamJson; the blocking
    // JTNetQueryParamJson returns a signed status byte instead.
    return p ? static_cast<int>(query(handle, p, p->main_type, timeout_task_type::async_query_param_json)) : 0;
}

int JTNetAsyncStartSetParamJson(void* handle, JTNetParamJsonParam* p)
{
    return p ? static_cast<int>(query(handle, p, p->main_type, timeout_task_type::async_set_param_json)) : 0;
}

void JTNetAsyncStopQueryParamJson(void* handle, int number) { request_stop(handle, number, nullptr); }
void JTNetAsyncStopSetParamJson(void* handle, int number) { request_stop(handle, number, nullptr); }

int JTNetSyncQueryRecordFileByMonth(void* handle, JTNetQueryRecordFileByMonthParam* p)
{
    return sync_result(query(handle, p, kMainRecordQuery, timeout_task_type::sync_record_by_month));
}

int JTNetSyncQueryRecordFileByDay(void* handle, JTNetQueryRecordFileByDayParam* p)
{
    // The form selects the main type: 1 goes out as kMainRecordQuery and 2 as kMainRecordQueryNew.
    // Other forms are refused before anything is sent.
    if (!p || (p->result_form != 1 && p->result_form != 2))
        return 0;
    return sync_result(query(handle, p, p->result_form == 1 ? kMainRecordQuery : kMainRecordQueryNew, timeout_task_type::sync_record_by_day));
}

int JTNetAsyncQueryRecordFileByMonth(void* handle, JTNetQueryRecordFileByMonthParam* p)
{
    return static_cast<int>(query(handle, p, kMainRecordQuery, timeout_task_type::async_record_by_month));
}

int JTNetAsyncQueryRecordFileByDay(void* handle, JTNetQueryRecordFileByDayParam* p)
{
    // Indexed by result_form - 1, so form 3 reads entry 2, kMainRecordQuery, and form 5 reads the
    // last entry. A new form needs both an entry here and a wider range test below, which keeps
    // the index inside the table.
    static const unsigned kMain[] = {kMainRecordQuery, kMainRecordQueryNew, kMainRecordQuery,
                                      kMainRecordQueryNew, kMainRecordQueryNew};
    if (!p || p->result_form < 1 || p->result_form > 5)
        return 0;
    return static_cast<int>(query(handle, p, kMain[p->result_form - 1], timeout_task_type::async_record_by_day));
}

void JTNetAsyncQueryRecordFileStop(void* handle, int number) { request_stop(handle, number, nullptr); }

namespace {
using search_table = hl::handle_table<wznet::WZRecordSearchV1Handle>;
}  // namespace

void* JTNetAsyncQueryRecordFileByMonthV1(void* handle, JTNetQueryRecordFileByMonthParam* p)
{
    auto conn = find(handle);
    if (!conn || !p)
        return nullptr;
    try {
        // The search gets a handle from its own table, so it is ended with
        // JTNetAsyncQueryRecordFileStopV1 and not by a request number or through the connection
        // table. It is given the shared connection found above.
        return search_table::instance().add(wznet::WZRecordSearchV1Handle::start_month(conn, *p));
    } catch (...) {
        return nullptr;
    }
}

void* JTNetAsyncQueryRecordFileByDayV1(void* handle, JTNetQueryRecordFileByDayParam* p)
{
    auto conn = find(handle);
    if (!conn || !p)
        return nullptr;
    try {
        return search_table::instance().add(wznet::WZRecordSearchV1Handle::start_day(conn, *p));
    } catch (...) {
        return nullptr;
    }
}

void JTNetAsyncQueryRecordFileStopV1(void*, void* search)
{
    // A stale or twice-stopped search finds nothing.
    if (auto h = search_table::instance().take(search))
        h->stop();
}
