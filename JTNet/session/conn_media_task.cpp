/*
 * Turns the requests of the public interface into packed messages and leads the device's answers
 * back to whoever asked. _QuerySet builds head and body, lets pack() assign a sequence number,
 * files a timeout_task under that number and then sends. An incoming message finds its task by the
 * same number through answer_sync or answer_async. An awaited task parses the answer and sets a
 * promise, with a timer as fallback; an asynchronous one calls the user's callback through deliver
 * and may take many answers. The done_ flag is what keeps answer, timeout and cancellation from
 * each completing the same task.
 */
#include "conn_media_task.h"

#include "le_bytes.h"
#include "net_log.h"
#include "rsp_parse.h"

#include <cstring>

namespace wznet {

namespace {

// Size of a PTZ request. This many bytes are read whenever the request pointer is not null, so the
// caller must supply them all.
constexpr size_t kPtzBlock = 44;
constexpr size_t kQueryBlock = 152;
constexpr unsigned kDefaultTimeout = 25000;
// 64 bytes short of 16 MiB, that is 16777152. Lengths up to this bound also keep the size sums
// below within 32 bits.
constexpr size_t kMaxBody = 16u * 1024u * 1024u - 64;

// A byte copy, so T must be trivially copyable. Pointers inside the struct are copied as pointers:
// what they refer to must outlive the task.
template <typename T>
std::vector<uint8_t> copy_of(const void* p)
{
    std::vector<uint8_t> v(sizeof(T));
    std::memcpy(v.data(), p, sizeof(T));
    return v;
}

// Valid only for a vector filled by copy_of with the same T; nothing here checks the size. The
// reference dies with the vector.
template <typename T>
const T& as(const std::vector<uint8_t>& v)
{
    return *reinterpret_cast<const T*>(v.data());
}

// u32 n and the n bytes of a length-prefixed block; false when the block is too big.
bool length_prefixed(const void* block, std::vector<uint8_t>& out)
{
    out.clear();
    if (!block)
        return true;
    const auto* b = static_cast<const uint8_t*>(block);
    // The block begins with its own size, and that size counts the four size bytes too. A block
    // with 4 bytes of data holds n = 8, and the body becomes 12 bytes: the word 8, then the
    // block's 8 bytes, which start with 8 again.
    const uint32_t n = load_le32(b);
    if (n > kMaxBody)
        return false;
    out.resize(4 + size_t{n});
    store_le32(out.data(), n);
    std::memcpy(out.data() + 4, b, n);
    return true;
}

bool raw_body(const void* body, uint32_t len, std::vector<uint8_t>& out)
{
    out.clear();
    // No body is a valid request: the message then goes out with its head alone.
    if (!body || !len)
        return true;
    if (len > kMaxBody)
        return false;
    out.assign(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + len);
    return true;
}

// The request data of a set: u32 total, the parameter block, then the list.
bool make_req_data(const void* param, const void* list, uint32_t count, std::vector<uint8_t>& out)
{
    out.clear();
    static const uint8_t kEmptyBlock[4] = {4, 0, 0, 0};
    const auto* A = static_cast<const uint8_t*>(param);
    const bool with_list = list && count;
    // Without parameter block and list the body stays empty. With a list alone, a block of just
    // its own size word (4) stands in, so the list still follows a parameter block.
    if (!A) {
        if (!with_list)
            return true;
        A = kEmptyBlock;
    }
    const size_t a = load_le32(A);
    size_t b = 0;
    // The size word of the first element serves as the stride for the whole list, so the elements
    // must be equally long and lie back to back.
    if (with_list)
        b = load_le32(static_cast<const uint8_t*>(list));
    // Each element costs its b bytes plus a length word, and the list has one more word in front.
    // With a = 12 and two elements of b = 8, total is 12 + 4 + 2 * 12 = 40 and the body is 44
    // bytes. The sum is done in 64 bits and a and b are also checked alone, so a huge count cannot
    // wrap into a small total.
    const uint64_t total = a + (with_list ? 4 + uint64_t{count} * (b + 4) : 0);
    if (a > kMaxBody || b > kMaxBody || total > kMaxBody)
        return false;
    out.resize(4 + static_cast<size_t>(total));
    store_le32(out.data(), static_cast<uint32_t>(total));
    std::memcpy(out.data() + 4, A, a);
    if (with_list) {
        uint8_t* p = out.data() + 4 + a;
        // The list's length word covers the elements and their own length words but not itself: 24
        // in the example of two 8-byte elements.
        store_le32(p, static_cast<uint32_t>(uint64_t{count} * (b + 4)));
        p += 4;
        const auto* e = static_cast<const uint8_t*>(list);
        for (uint32_t i = 0; i < count; ++i, e += b) {
            store_le32(p, static_cast<uint32_t>(b));
            std::memcpy(p + 4, e, b);
            p += 4 + b;
        }
    }
    return true;
}

// Lays out the 152-byte query of a month search. Clearing the block first makes every byte without
// a field go out as zero. The channel mask is split: word 0 sits at offset 0 and words 1 to 7 at
// 24 to 51, behind the times and the record type.
void month_block(const JTNetQueryRecordFileByMonthParam& r, uint8_t blk[kQueryBlock])
{
    std::memset(blk, 0, kQueryBlock);
    store_le32(blk, r.channel_mask[0]);
    std::memcpy(blk + 4, &r.start, 8);
    std::memcpy(blk + 12, &r.end, 8);
    store_le32(blk + 20, r.record_type);
    bool upper = false;
    for (int i = 1; i < 8; ++i)
        upper = upper || r.channel_mask[i] != 0;
    if (upper)
        for (int i = 1; i < 8; ++i)
            store_le32(blk + 24 + 4 * (i - 1), r.channel_mask[i]);
    blk[56] = static_cast<uint8_t>(r.stream_type);
    blk[57] = r.smart_search;
    store_le32(blk + 60, r.extra_value);
    for (int i = 0; i < 18; ++i)
        store_le32(blk + 64 + 4 * i, r.smart_region[i]);
}

// Shares most offsets with month_block, but offset 0 holds one channel number instead of a mask.
// The search variant goes to 58, and the four extra record types fill 136 to 151, the last bytes
// of the block.
void day_block(const JTNetQueryRecordFileByDayParam& r, uint8_t blk[kQueryBlock])
{
    std::memset(blk, 0, kQueryBlock);
    store_le32(blk, static_cast<uint32_t>(r.channel));
    std::memcpy(blk + 4, &r.start, 8);
    std::memcpy(blk + 12, &r.end, 8);
    store_le32(blk + 20, r.record_type);
    blk[56] = static_cast<uint8_t>(r.stream_type);
    blk[57] = r.smart_search;
    store_le16(blk + 58, r.search_variant);
    store_le32(blk + 60, r.extra_value);
    for (int i = 0; i < 18; ++i)
        store_le32(blk + 64 + 4 * i, r.smart_region[i]);
    for (int i = 0; i < 4; ++i)
        store_le32(blk + 136 + 4 * i, r.record_type_ex[i]);
}

// Maps the caller's result form to the kind that deliver switches on: form 2 gives 4 (76-byte
// records), form 5 gives 10 (the array callback). A form outside 1 to 5 gives 0, which _QuerySet
// refuses for the asynchronous search.
int day_kind(int form)
{
    static const int kKinds[] = {1, 4, 5, 7, 10};
    return form >= 1 && form <= 5 ? kKinds[form - 1] : 0;
}

// State for one parse of a query_param_ex answer: the request record and how many list elements
// have been stored so far. It lives on the stack of answer_awaited, so the callbacks must not keep
// it.
struct ex_pair {
    const JTNetQueryParamParamEx* rec;
    uint32_t count;
};

void param_cb_ex(const void* block, void* user)
{
    auto* p = static_cast<ex_pair*>(user);
    if (p->rec->dest && p->rec->param_length)
        std::memcpy(p->rec->dest, block, p->rec->param_length);
}

void list_cb_ex(const void* element, void* user)
{
    auto* p = static_cast<ex_pair*>(user);
    // Elements beyond list_capacity are dropped without failing the request. The count gives the
    // place of the next one: with an element length of 20, the third element lands at byte 40.
    if (p->rec->list_dest && p->count < p->rec->list_capacity) {
        std::memcpy(static_cast<uint8_t*>(p->rec->list_dest) + size_t{p->count} * p->rec->list_element_length,
                    element, p->rec->list_element_length);
        ++p->count;
    }
}

}  // namespace

// Accepts a null promise and ignores one that already has a value, so the first result wins and
// callers need not track who set it.
void fulfil(const result_promise& p, unsigned v)
{
    if (!p)
        return;
    try {
        p->set_value(v);
    } catch (const std::future_error&) {
    }
}

conn_media::timeout_task::timeout_task(wz::io_context& io, result_promise promise, uint32_t seq,
                                       std::weak_ptr<conn_media> session)
    : timer_(io), promise_(std::move(promise)), seq_(seq), session_(std::move(session))
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create timeout_task\n",
                         static_cast<void*>(this));
}

// The asynchronous form has no promise, sequence number or session: its results leave through the
// callback in plan_ and its owner removes it from the map.
conn_media::timeout_task::timeout_task(wz::io_context& io) : timer_(io), async_(true)
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create timeout_task\n",
                         static_cast<void*>(this));
}

conn_media::timeout_task::~timeout_task()
{
    // A task dropped before any result still gives its caller 0 instead of a broken promise.
    fulfil(promise_, 0);
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy timeout_task\n",
                         static_cast<void*>(this));
}

// The promise is let go once set, so the destructor's fallback does not set it again (a second
// set_value throws, which cost an exception on every answered call).
void conn_media::timeout_task::set_result(unsigned v)
{
    fulfil(promise_, v);
    promise_.reset();
}

void conn_media::timeout_task::start(unsigned timeout_ms, const void* request, timeout_task_type type,
                                     const MsgHeadWrap& head)
{
    // Kept without a copy because PTZ and request-control answers are written through the caller's
    // struct. That struct must therefore stay valid until the promise is set. The other awaited
    // types work from the copy in plan_.record.
    request_ = const_cast<void*>(request);
    type_ = type;
    using T = timeout_task_type;
    switch (type) {
    case T::ptz_control:
        if (request) {
            plan_.record.assign(static_cast<const uint8_t*>(request),
                                static_cast<const uint8_t*>(request) + kPtzBlock);
        }
        break;
    case T::req_control: plan_.record = copy_of<JTNetReqControlParam>(request); break;
    case T::query_param: plan_.record = copy_of<JTNetQueryParamParam>(request); break;
    case T::query_param_ex: plan_.record = copy_of<JTNetQueryParamParamEx>(request); break;
    case T::query_temporary_param: plan_.record = copy_of<JTNetQueryTemporaryParamParam>(request); break;
    case T::query_record: case T::query_record_ex: case T::new_query_record_ex:
        plan_.record = copy_of<JTNetQueryRecordParam>(request);
        break;
    case T::set_param: plan_.record = copy_of<JTNetSetParamParam>(request); break;
    case T::set_param_ex: plan_.record = copy_of<JTNetSetParamParamEx>(request); break;
    case T::query_param_json: case T::set_param_json:
        plan_.record = copy_of<JTNetParamJsonParam>(request);
        break;
    case T::sync_record_by_month: plan_.record = copy_of<JTNetQueryRecordFileByMonthParam>(request); break;
    case T::sync_record_by_day: plan_.record = copy_of<JTNetQueryRecordFileByDayParam>(request); break;
    // Types without a record copy reduce the request to a plan: callback, user pointer, and a kind
    // that tells deliver which signature and record size to use. The request struct itself is not
    // needed after start returns.
    default: {
        plan_.main = head.main;
        plan_.sub = head.sub;
        switch (type) {
        case T::remote_test: {
            auto* r = static_cast<const JTNetRemoteTestParam*>(request);
            plan_.callback = r->callback;
            plan_.user = r->user;
            break;
        }
        case T::query_or_del_picture: {
            auto* r = static_cast<const JTNetQueryOrDelPictureParam*>(request);
            plan_.kind = r->kind == kSubPictureQuery ? 1 : r->kind == kSubPictureDelete ? 3 : 0;
            plan_.callback = r->kind == kSubPictureQuery ? reinterpret_cast<void*>(r->list_callback)
                             : r->kind == kSubPictureDelete ? reinterpret_cast<void*>(r->result_callback) : nullptr;
            plan_.user = r->user;
            break;
        }
        case T::async_query_record: case T::async_query_record_ex: {
            auto* r = static_cast<const JTNetQueryRecordParam*>(request);
            plan_.kind = r->kind == kSubRecordFiles ? 1 : r->kind == kSubRecordDays ? 2 : 0;
            plan_.callback = r->kind == kSubRecordFiles ? reinterpret_cast<void*>(r->file_callback)
                             : r->kind == kSubRecordDays ? reinterpret_cast<void*>(r->day_callback) : nullptr;
            plan_.user = r->user;
            if (type == T::async_query_record_ex)
                plan_.second_callback = reinterpret_cast<void*>(r->no_permission_callback);
            break;
        }
        case T::async_query_param_json: case T::async_set_param_json: {
            auto* r = static_cast<const JTNetParamJsonParam*>(request);
            // Kind 9 selects the callback that takes a success flag first; kind 0 selects the one
            // that takes only text, length and user.
            plan_.kind = type == T::async_set_param_json ? 9 : 0;
            plan_.callback = r->callback;
            plan_.user = r->user;
            // Zero keeps the task open for further answers; any other value closes it after the
            // first.
            plan_.flag = r->single_answer;
            break;
        }
        case T::async_record_by_month: {
            auto* r = static_cast<const JTNetQueryRecordFileByMonthParam*>(request);
            // When both callbacks are given, the per-day one wins. Kind 2 hands over 12-byte
            // records one way, kind 6 the whole list in a single call.
            plan_.kind = r->day_callback ? 2 : 6;
            plan_.callback = r->day_callback ? reinterpret_cast<void*>(r->day_callback)
                                             : reinterpret_cast<void*>(r->day_list_callback);
            plan_.user = r->user;
            plan_.second_callback = reinterpret_cast<void*>(r->no_permission_callback);
            break;
        }
        case T::async_record_by_day: {
            auto* r = static_cast<const JTNetQueryRecordFileByDayParam*>(request);
            plan_.kind = day_kind(r->result_form);
            plan_.callback = r->callback;
            plan_.user = r->user;
            plan_.second_callback = reinterpret_cast<void*>(r->no_permission_callback);
            break;
        }
        default:
            break;
        }
        break;
    }
    }
    // No timer for asynchronous tasks: a long test may stay quiet for any time and ends by its
    // last answer, a stop or cancel_all.
    if (async_)
        return;
    timer_armed_ = true;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms ? timeout_ms : kDefaultTimeout));
    // The handler holds a shared_ptr, so the task lives until the wait ends even after it has left
    // the map; start therefore needs a task owned by a shared_ptr. The error code is ignored
    // because done_ already tells a cancelled wait from an expired one.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        self->timer_armed_ = false;
        if (self->done_)
            return;
        self->done_ = true;
        self->set_result(0);
        // The session may be gone by now, hence the weak pointer. The erase drops only the map's
        // reference, while self keeps the task alive to the end of the handler.
        if (auto s = self->session_.lock())
            s->remove_sync(self->seq_);
    });
}

void conn_media::timeout_task::cancel()
{
    if (!done_) {
        // Set before the callback and before the timer is cancelled, so the timer handler that
        // still runs finds the task finished and returns.
        done_ = true;
        // Tells the user that no more answers come: deliver runs with null data, length 0 and ack
        // 0.
        if (async_)
            deliver(plan_, nullptr, 0, 0);
        else
            set_result(0);
    }
    // Cancelling completes the pending wait, which lets go of the reference the handler holds on
    // this task.
    if (timer_armed_)
        timer_.cancel();
}

// Handles an answer the device accepted and returns nonzero for success; on_answer reduces that to
// 1 or 0. User callbacks run here, before the promise is set, so their data is in place when the
// waiting caller wakes.
unsigned conn_media::timeout_task::answer_awaited(const msg_view& m)
{
    using T = timeout_task_type;
    const uint8_t* body = m.body;
    const size_t size = m.size;
    const auto& rec = plan_.record;
    switch (type_) {
    case T::ptz_control:
        // At most 32 bytes go back into the caller's struct behind its first 4, so the write ends
        // at byte 36 of 44. Another sub type or an empty body changes nothing and still counts as
        // success.
        if (m.head.sub == kSubPtzAnswer && request_ && size)
            std::memcpy(static_cast<uint8_t*>(request_) + 4, body, std::min<size_t>(size, 32));
        return 1;
    case T::req_control: {
        auto* r = static_cast<JTNetReqControlParam*>(request_);
        // A longer answer is cut to answer_size, and the result is still 1.
        if (size && r->answer)
            std::memcpy(r->answer, body, std::min<size_t>(size, r->answer_size));
        return 1;
    }
    case T::query_param: {
        const auto& r = as<JTNetQueryParamParam>(rec);
        return ParseRspData(body, size, nullptr, r.param_length, r.param_callback, r.list_element_length,
                            r.list_callback, r.user, r.param_type);
    }
    case T::query_param_ex: {
        const auto& r = as<JTNetQueryParamParamEx>(rec);
        // The Ex variant has destination buffers instead of callbacks, so the same parser is used
        // with two local callbacks that copy into them.
        ex_pair pair{&r, 0};
        return ParseRspData(body, size, nullptr, r.param_length, &param_cb_ex, r.list_element_length,
                            &list_cb_ex, &pair, r.param_type);
    }
    case T::query_temporary_param: {
        const auto& r = as<JTNetQueryTemporaryParamParam>(rec);
        // A nonzero sub type means the body is taken raw, not parsed as parameter and list. An
        // empty body is then a success that writes nothing, while data with neither buffer nor
        // callback to take it gives 0.
        if (r.sub_type != 0) {
            if (size == 0)
                return 1;
            if (!r.dest && !r.param_callback)
                return 0;
            const size_t n = r.param_length ? std::min<size_t>(size, r.param_length) : size;
            if (r.dest) {
                std::memcpy(r.dest, body, n);
            } else {
                std::vector<uint8_t> copy(body, body + n);
                r.param_callback(copy.data(), r.user);
            }
            return 1;
        }
        return ParseRspDataEx(body, size, r.dest, r.param_length, r.param_callback, r.list_element_length,
                              r.list_callback, r.user);
    }
    case T::query_record: case T::query_record_ex: case T::new_query_record_ex: {
        const auto& r = as<JTNetQueryRecordParam>(rec);
        // The record size depends on the request: 12 bytes for days, 56 for files, and 76 for
        // files asked with new_query_record_ex. Any other kind gives 0.
        if (r.kind == kSubRecordDays) {
            deliver_records(body, size, 12, r.day_callback, r.user);
            return 1;
        }
        if (r.kind == kSubRecordFiles) {
            deliver_records(body, size, type_ == T::new_query_record_ex ? 76 : 56, r.file_callback, r.user);
            return 1;
        }
        return 0;
    }
    case T::set_param: case T::set_param_ex: case T::set_param_json:
        return 1;
    case T::query_param_json: {
        const auto& r = as<JTNetParamJsonParam>(rec);
        if (r.callback) {
            // The body has no terminating zero, so a string copy supplies one. The length passed
            // on does not count it.
            std::string text(reinterpret_cast<const char*>(body), size);
            reinterpret_cast<void (*)(const char*, uint32_t, void*)>(r.callback)(
                text.c_str(), static_cast<uint32_t>(size), r.user);
        }
        return 1;
    }
    case T::sync_record_by_month: {
        const auto& r = as<JTNetQueryRecordFileByMonthParam>(rec);
        deliver_records(body, size, 12, r.day_callback, r.user);
        return 1;
    }
    case T::sync_record_by_day: {
        const auto& r = as<JTNetQueryRecordFileByDayParam>(rec);
        if (r.result_form != 1 && r.result_form != 2)
            return 0;
        deliver_records(body, size, r.result_form == 2 ? 76 : 56, reinterpret_cast<block_fn>(r.callback), r.user);
        return 1;
    }
    default:
        return 0;
    }
}

// Completes the task or, for an asynchronous request that expects more, leaves it open. The
// finished output tells answer_async whether to erase the entry.
void conn_media::timeout_task::on_answer(const msg_view& m, bool& finished)
{
    if (!done_) {
        done_ = true;
        finished = true;
        unsigned result = 0;
        // A refused awaited request is not parsed: no permission gives 2, any other ack 0. An
        // asynchronous one goes on to deliver with its ack, so the callback hears of the refusal
        // too.
        if (m.head.ack != kAckOk && !async_) {
            result = m.head.ack == kAckNoPermission ? 2 : 0;
        } else if (async_) {
            finished = false;
            if (type_ == timeout_task_type::async_query_param_json) {
                std::string text(reinterpret_cast<const char*>(m.body), m.size);
                deliver(plan_, reinterpret_cast<const uint8_t*>(text.c_str()), m.size, m.head.ack);
            } else {
                deliver(plan_, m.body, m.size, m.head.ack);
            }
            const uint16_t main = plan_.main;
            // The listed tests, and JSON requests whose single_answer is 0, report repeatedly
            // under one sequence number and stay registered. Everything else ends with its first
            // answer.
            finished = !(main == kMainTestHddFormat || main == kMainTestRepeated || main == kMainTestHddFormatEx ||
                         (main == kMainJsonParam && plan_.flag == 0));
            result = 1;
        } else {
            result = answer_awaited(m) ? 1 : 0;
        }
        if (promise_)
            set_result(result);
    }
    // Reopens the task for the next answer. If done_ stayed set, later answers would be skipped
    // and cancel would leave out its closing callback.
    if (!finished)
        done_ = false;
    if (timer_armed_)
        timer_.cancel();
}

// Calls the user's callback with the signature that sub, main and kind stand for. The pointer has
// lost its type, so a kind set in start must match the cast used here. The sub type is tested
// first; only messages with none of the listed sub types are sorted by main type.
void conn_media::timeout_task::deliver(const task_plan& plan, const uint8_t* data, size_t len, uint16_t ack)
{
    // The error callback comes in addition to the normal one, which still runs below with whatever
    // data came along.
    if (ack == kAckNoPermission && plan.second_callback) {
        JTNetRecordSearchError err{};
        err.kind = 1;
        reinterpret_cast<JTNetRecordErrorCallback>(plan.second_callback)(&err, plan.user);
    }
    void* cb = plan.callback;
    if (!cb)
        return;
    auto raw_list = [&] {
        if (!plan.user)
            return;
        // An empty list is reported as a null pointer with count 0. Kind 6 takes the count as 64
        // bits, the other kinds as int, so the two casts cannot be merged.
        const size_t count = raw_list_count(data, len);
        if (plan.kind == 6)
            reinterpret_cast<void (*)(const void*, uint64_t, void*)>(cb)(count ? data : nullptr, count, plan.user);
        else
            reinterpret_cast<void (*)(const void*, int, void*)>(cb)(count ? data : nullptr,
                                                                     static_cast<int>(count), plan.user);
    };
    switch (plan.sub) {
    case kSubRecordFiles: case kSubPictureQuery: case kSubRecordFilesEx:
        if (plan.kind == 1)
            deliver_records(data, len, 56, reinterpret_cast<block_fn>(cb), plan.user);
        else if (plan.kind == 4)
            deliver_records(data, len, 76, reinterpret_cast<block_fn>(cb), plan.user);
        else if (plan.kind == 5 || plan.kind == 7)
            raw_list();
        else if (plan.kind == 10)
            deliver_array84(data, len, reinterpret_cast<array84_fn>(cb), plan.user);
        return;
    case kSubRecordDays:
        if (plan.kind == 6)
            raw_list();
        else if (plan.kind == 2)
            deliver_records(data, len, 12, reinterpret_cast<block_fn>(cb), plan.user);
        return;
    case kSubPictureDelete:
        // This callback has no user argument; it gets the ack and the raw data.
        reinterpret_cast<void (*)(uint32_t, const void*)>(cb)(ack, data);
        return;
    default:
        break;
    }
    using main_cb = void (*)(uint32_t, const void*, uint32_t, void*);
    if (plan.main == kMainJsonParam) {
        if (plan.kind == 9)
            reinterpret_cast<void (*)(int, const void*, uint32_t, void*)>(cb)(ack == kAckOk ? 1 : 0, data,
                                                                               static_cast<uint32_t>(len), plan.user);
        else
            reinterpret_cast<void (*)(const void*, uint32_t, void*)>(cb)(data, static_cast<uint32_t>(len), plan.user);
    } else if (plan.main == kMainTestAnswerCode) {
        // The callback gets a record built here instead of the answer's body: its size 72, then
        // the ack, then zeros.
        uint8_t rec[72] = {};
        store_le32(rec, 72);
        store_le32(rec + 4, ack);
        reinterpret_cast<main_cb>(cb)(kMainTestAnswerCode, rec, 72, plan.user);
    } else if (plan.sub == kSubChunkedTest) {
        // An empty answer, or the closing call from cancel, reaches the callback as null with
        // length 0. Data that joins to nothing causes no call at all, so the two cases stay
        // distinct.
        if (!data || !len) {
            reinterpret_cast<main_cb>(cb)(kSubChunkedTest, nullptr, 0, plan.user);
            return;
        }
        const std::vector<uint8_t> joined = join_chunks(data, len);
        if (!joined.empty())
            reinterpret_cast<main_cb>(cb)(kSubChunkedTest, joined.data(), static_cast<uint32_t>(joined.size()),
                                          plan.user);
    } else {
        reinterpret_cast<main_cb>(cb)(plan.main, data, static_cast<uint32_t>(len), plan.user);
    }
}

// ---------------------------------------------------------------------------------------------

void conn_media::_QuerySet(result_promise promise, const void* request, unsigned msg_type,
                           timeout_task_type type, unsigned value)
{
    using T = timeout_task_type;
    const int t = static_cast<int>(type);
    // Requests need a logged-in, running session with an open socket and a type from 1 to 23. Each
    // early return sets the promise first, so a caller waiting on it is released at once.
    if (state_ != 1 || stopped_ || !socket_.is_open() || t < 1 || t > 23) {
        fulfil(promise, 0);
        return;
    }
    // Only a PTZ command may come without a struct; the other types read theirs below.
    if (!request && type != T::ptz_control) {
        fulfil(promise, 0);
        return;
    }
    uint16_t sub = 0;
    std::vector<uint8_t> body;
    unsigned timeout = 0;
    bool ok = true;
    uint8_t blk[kQueryBlock];
    switch (type) {
    case T::ptz_control:
        sub = static_cast<uint16_t>(value);
        if (request)
            body.assign(static_cast<const uint8_t*>(request), static_cast<const uint8_t*>(request) + kPtzBlock);
        timeout = kDefaultTimeout;
        break;
    case T::simple_cmd: {
        auto* r = static_cast<const JTNetSimpleCmdParam*>(request);
        sub = r->sub_type;
        ok = length_prefixed(r->body, body);
        break;
    }
    case T::req_control: {
        auto* r = static_cast<const JTNetReqControlParam*>(request);
        sub = r->sub_type;
        ok = raw_body(r->body, r->body_length, body);
        timeout = r->timeout_ms;
        break;
    }
    case T::remote_test: {
        auto* r = static_cast<const JTNetRemoteTestParam*>(request);
        // Only the chunked test sets a sub type and a length-prefixed body. Other tests send raw
        // bytes with sub 0 and are told apart by the main type.
        if (r->test_type == kSubChunkedTest) {
            sub = kSubChunkedTest;
            ok = length_prefixed(r->body, body);
        } else {
            ok = raw_body(r->body, r->body_length, body);
        }
        break;
    }
    case T::query_or_del_picture: {
        auto* r = static_cast<const JTNetQueryOrDelPictureParam*>(request);
        sub = static_cast<uint16_t>(r->kind);
        body.assign(r->query, r->query + kQueryBlock);
        break;
    }
    case T::query_param: {
        auto* r = static_cast<const JTNetQueryParamParam*>(request);
        sub = static_cast<uint16_t>(r->param_type);
        ok = length_prefixed(r->request, body);
        timeout = r->timeout_ms;
        break;
    }
    case T::query_param_ex: {
        auto* r = static_cast<const JTNetQueryParamParamEx*>(request);
        sub = static_cast<uint16_t>(r->param_type);
        ok = length_prefixed(r->request, body);
        timeout = r->timeout_ms;
        break;
    }
    case T::query_temporary_param: {
        auto* r = static_cast<const JTNetQueryTemporaryParamParam*>(request);
        sub = r->sub_type;
        ok = raw_body(r->body, r->body_length, body);
        timeout = 30000;
        break;
    }
    case T::query_record: case T::query_record_ex: case T::new_query_record_ex:
    case T::async_query_record: case T::async_query_record_ex: {
        auto* r = static_cast<const JTNetQueryRecordParam*>(request);
        sub = static_cast<uint16_t>(r->kind);
        body.assign(r->query, r->query + kQueryBlock);
        // The extended searches overwrite two fields of the caller's prepared query: the stream
        // type at 56 and the extra value at 60, the same offsets month_block and day_block use.
        if (type != T::query_record && type != T::async_query_record) {
            body[56] = r->stream_type;
            store_le32(body.data() + 60, r->extra_value);
        }
        timeout = kDefaultTimeout;
        break;
    }
    case T::set_param: {
        auto* r = static_cast<const JTNetSetParamParam*>(request);
        sub = static_cast<uint16_t>(r->param_type);
        ok = make_req_data(r->param, r->list, r->list_count, body);
        timeout = r->timeout_ms;
        break;
    }
    case T::set_param_ex: {
        auto* r = static_cast<const JTNetSetParamParamEx*>(request);
        sub = r->sub_type;
        // Structured data is packed as parameter block plus list; otherwise the body goes out as
        // it is and the list is ignored.
        ok = r->structured ? make_req_data(r->body, r->list, r->list_count, body)
                           : raw_body(r->body, r->body_length, body);
        timeout = kDefaultTimeout;
        break;
    }
    case T::query_param_json: case T::set_param_json:
    case T::async_query_param_json: case T::async_set_param_json: {
        auto* r = static_cast<const JTNetParamJsonParam*>(request);
        ok = raw_body(r->text, r->text_length, body);
        timeout = type == T::query_param_json ? 30000 : kDefaultTimeout;
        break;
    }
    case T::sync_record_by_month: case T::async_record_by_month: {
        auto* r = static_cast<const JTNetQueryRecordFileByMonthParam*>(request);
        // Refused before sending, since the answers would have no callback to go to.
        if (type == T::async_record_by_month && !r->day_callback && !r->day_list_callback)
            ok = false;  // nowhere to deliver
        sub = kSubRecordDays;
        month_block(*r, blk);
        body.assign(blk, blk + kQueryBlock);
        timeout = kDefaultTimeout;
        break;
    }
    case T::sync_record_by_day: case T::async_record_by_day: {
        auto* r = static_cast<const JTNetQueryRecordFileByDayParam*>(request);
        if (type == T::async_record_by_day && day_kind(r->result_form) == 0)
            ok = false;
        sub = r->search_variant ? kSubRecordFilesEx : kSubRecordFiles;
        day_block(*r, blk);
        body.assign(blk, blk + kQueryBlock);
        timeout = kDefaultTimeout;
        break;
    }
    }
    if (!ok) {
        fulfil(promise, 0);
        return;
    }
    MsgHeadWrap head;
    head.main = static_cast<uint16_t>(msg_type);
    head.sub = sub;
    head.size = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> packed;
    uint32_t seq = 0;
    // pack() picks the sequence number under which the answer will come back, so the task can be
    // created only after it succeeds.
    if (pack(head, body.empty() ? nullptr : body.data(), packed, &seq) != 0) {
        fulfil(promise, 0);
        return;
    }
    head.seq = seq;
    if (type == T::simple_cmd) {
        send(std::move(packed), false);
        // Nothing waits for an answer here: 1 means the message was handed to send, not that the
        // device obeyed.
        fulfil(promise, 1);
        return;
    }
    if (!is_answer_awaited(type)) {
        auto task = std::make_shared<timeout_task>(io_);
        task->start(0, request, type, head);
        // Filed before the send so that an answer always finds its task. The caller gets the
        // sequence number and needs it for _RemoteTestStop.
        async_tasks_[seq] = task;
        send(std::move(packed), false);
        fulfil(promise, seq);
        return;
    }
    // From here the task owns the promise and sets it on answer, timeout, cancel or destruction.
    // Its timer starts before the send, so time spent in the send queue counts against the
    // timeout.
    auto task = std::make_shared<timeout_task>(io_, std::move(promise), seq, weak_from_this());
    task->start(timeout, request, type, head);
    sync_tasks_[seq] = task;
    send(std::move(packed), false);
}

void conn_media::_RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test)
{
    // The task goes first and without a closing callback, so reports that still arrive for this
    // number find no task. This happens even when the session can no longer send the stop message.
    async_tasks_.erase(seq);
    if (!test || state_ != 1 || stopped_ || !socket_.is_open())
        return;
    MsgHeadWrap head;
    head.main = test->test_type;
    std::vector<uint8_t> packed;
    // The stop is the test's main type with an empty body. Its own sequence number is not kept, so
    // an answer to it matches no task.
    if (pack(head, nullptr, packed, nullptr) == 0)
        send(std::move(packed), false);
}

// An unknown number is ignored, so a timeout that comes after the entry has gone does no harm.
void conn_media::remove_sync(uint32_t seq) { sync_tasks_.erase(seq); }

bool conn_media::answer_sync(const msg_view& m)
{
    if (stopped_ || !owner_)
        return false;
    auto it = sync_tasks_.find(m.head.seq);
    if (it == sync_tasks_.end())
        return false;
    auto task = it->second;
    // Erased before the answer is handled: an awaited request takes one answer, and a user
    // callback that reaches this session again then sees a map without it. The local shared_ptr
    // keeps the task alive meanwhile.
    sync_tasks_.erase(it);
    bool finished = false;
    task->on_answer(m, finished);
    return true;
}

bool conn_media::answer_async(const msg_view& m)
{
    if (stopped_ || !owner_)
        return false;
    auto it = async_tasks_.find(m.head.seq);
    if (it == async_tasks_.end())
        return false;
    auto task = it->second;
    bool finished = false;
    task->on_answer(m, finished);
    // Erased by key, not through the iterator, because the callback may have stopped this very
    // task and removed its entry; the iterator would then be dangling.
    if (finished)
        async_tasks_.erase(m.head.seq);
    return true;
}

void conn_media::cancel_all()
{
    // Both maps are emptied before any task is cancelled. The callbacks run by cancel may add or
    // remove requests, which would upset a loop over the members themselves.
    auto sync = std::move(sync_tasks_);
    auto async = std::move(async_tasks_);
    sync_tasks_.clear();
    async_tasks_.clear();
    for (auto& [seq, task] : sync)
        task->cancel();
    for (auto& [seq, task] : async)
        task->cancel();
}

}  // namespace wznet
