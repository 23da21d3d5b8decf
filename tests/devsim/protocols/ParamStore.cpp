/*
 * Plays a device's parameter memory: pages made of a head block and records, plus prepared answers
 * for logs, searches, backups and JSON. attach() registers the message handlers; queries read
 * pages_ or defaults_, sets are parsed, vetted and merged into pages_, and both are recorded so a
 * caller can check them later. One mutex, mu_, guards this state between handlers and accessors.
 * Functions given to on_stored() and on_saved() run without it, those given to check_sets() with
 * it held.
 */
#include "ParamStore.h"

#include <le_bytes.h>
#include <msg_types.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace devsim {

using wznet::load_le32;
using wznet::MsgHeadWrap;
using wznet::store_le32;

namespace {

constexpr size_t kConditionSize = 36;

void append32(std::vector<uint8_t>& v, uint32_t x)
{
    uint8_t b[4];
    store_le32(b, x);
    v.insert(v.end(), b, b + 4);
}

// The channel a record's selector names: one of bits 0 to 31, or channel - 65536 above them;
// -1 when it names none of `count` channels.
int channel_of(uint32_t sel, size_t count)
{
    for (size_t c = 0; c < 32 && c < count; ++c)
        if (sel == (1u << c))
            return static_cast<int>(c);
    // The addition wraps in 32 bits: channel 40 is sent as 0xFFFF0028, and adding 65536 gives 40
    // again. A selector of 0 becomes 65536, past any count up to that size, so it names no
    // channel.
    const uint32_t high = sel + 65536u;
    return high >= 32 && high < count ? static_cast<int>(high) : -1;
}

}  // namespace

// The store must be owned by a shared_ptr: each handler captures one and keeps the store alive.
// io_ is set here for the timer of delayed JSON answers.
void ParamStore::attach(MediaSessionDevice& dev)
{
    io_ = &dev.io();
    auto self = shared_from_this();
    dev.set_handler(wznet::kMainParamQuery, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                   const uint8_t* b, size_t n) { return self->on_query(l, h, b, n, false); });
    dev.set_handler(wznet::kMainParamQueryDefault,
                    [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h, const uint8_t* b, size_t n) {
                        return self->on_query(l, h, b, n, true);
                    });
    dev.set_handler(wznet::kMainParamSet, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                 const uint8_t* b, size_t n) { return self->on_set(l, h, b, n); });
    dev.set_handler(wznet::kMainQueryLog, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                 const uint8_t* b, size_t n) {
        std::vector<uint8_t> answer;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->log_requests_.emplace_back(b, b + n);
            answer = self->log_answer_;
        }
        return l->send_msg(h, 0, answer);
    });
    dev.set_handler(wznet::kMainIpcSearch, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                  const uint8_t*, size_t) {
        std::vector<uint8_t> answer;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            for (const auto& r : self->search_)
                answer.insert(answer.end(), r.begin(), r.end());
        }
        return l->send_msg(h, 0, answer);
    });
    // Export: the 40-byte head (total length, content length, name) and the content.
    dev.set_handler(wznet::kMainExportBackup, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                     const uint8_t*, size_t) {
        std::vector<uint8_t> answer(40, 0);
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            store_le32(answer.data(), static_cast<uint32_t>(40 + self->backup_.size()));
            store_le32(answer.data() + 4, static_cast<uint32_t>(self->backup_.size()));
            // At most 31 bytes go into the zeroed 32-byte field, so a zero always follows the
            // name.
            std::memcpy(answer.data() + 8, self->backup_name_.data(), std::min<size_t>(31, self->backup_name_.size()));
            answer.insert(answer.end(), self->backup_.begin(), self->backup_.end());
        }
        return l->send_msg(h, 0, answer);
    });
    // Import: a short opening message, then the block under the same sequence number; a block
    // whose lengths disagree with what arrived is refused.
    dev.set_handler(wznet::kMainImportBackup, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                     const uint8_t* b, size_t n) {
        // Anything shorter than a head counts as the opening message: it is acknowledged with 0
        // and changes nothing, imports_ included.
        if (n < 40)
            return l->send_msg(h, 0, {});
        const uint32_t total = load_le32(b);
        const uint32_t content = load_le32(b + 4);
        // A 140-byte block must say 140 and 100. The check comes before any change, so a refused
        // block leaves the earlier backup in place.
        if (total != n || content != n - 40)
            return l->send_msg(h, 1, {});
        std::lock_guard<std::mutex> lock(self->mu_);
        self->backup_.assign(b + 40, b + n);
        const char* name = reinterpret_cast<const char*>(b + 8);
        self->backup_name_.assign(name, strnlen(name, 32));
        ++self->imports_;
        return l->send_msg(h, 0, {});
    });
    dev.set_handler(wznet::kMainJsonParam, [self](const std::shared_ptr<MediaLink>& l, const MsgHeadWrap& h,
                                                  const uint8_t* b, size_t n) { return self->on_json(l, h, b, n); });
}

void ParamStore::set_backup(std::vector<uint8_t> content)
{
    std::lock_guard<std::mutex> lock(mu_);
    backup_ = std::move(content);
}

std::vector<uint8_t> ParamStore::backup() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return backup_;
}

std::string ParamStore::backup_name() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return backup_name_;
}

int ParamStore::imports() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return imports_;
}

void ParamStore::put(uint16_t page, StoredPage p)
{
    std::lock_guard<std::mutex> lock(mu_);
    pages_[page] = std::move(p);
}

void ParamStore::put_default(uint16_t page, StoredPage p)
{
    std::lock_guard<std::mutex> lock(mu_);
    defaults_[page] = std::move(p);
}

StoredPage ParamStore::get(uint16_t page) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pages_.find(page);
    return it == pages_.end() ? StoredPage{} : it->second;
}

// Covers queries, default queries and sets, and also sets the ack of a JSON answer with this sub
// number. An ack of 0 lifts the refusal.
void ParamStore::refuse(uint16_t page, uint16_t ack)
{
    std::lock_guard<std::mutex> lock(mu_);
    refused_[page] = ack;
}

void ParamStore::refuse_sets(uint16_t page, uint16_t ack)
{
    std::lock_guard<std::mutex> lock(mu_);
    refused_sets_[page] = ack;
}

// Counts refused sets too, but not malformed ones, which on_set() turns away before counting.
int ParamStore::sets(uint16_t page) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sets_.find(page);
    return it == sets_.end() ? 0 : it->second;
}

std::vector<uint16_t> ParamStore::set_order() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return set_order_;
}

int ParamStore::queries(uint16_t page) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queries_.find(page);
    return it == queries_.end() ? 0 : it->second;
}

std::vector<std::vector<uint8_t>> ParamStore::query_requests(uint16_t page) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = query_requests_.find(page);
    return it == query_requests_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

void ParamStore::set_json_answer(std::string answer, int delay_ms)
{
    std::lock_guard<std::mutex> lock(mu_);
    json_answer_ = std::move(answer);
    json_delay_ms_ = delay_ms;
}

void ParamStore::put_search(std::vector<std::vector<uint8_t>> records)
{
    std::lock_guard<std::mutex> lock(mu_);
    search_ = std::move(records);
}

void ParamStore::set_log_answer(std::vector<uint8_t> body)
{
    std::lock_guard<std::mutex> lock(mu_);
    log_answer_ = std::move(body);
}

std::vector<std::vector<uint8_t>> ParamStore::log_requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return log_requests_;
}

std::vector<std::string> ParamStore::json_requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return json_requests_;
}

// Records the request, picks the ack and copies the page under the lock, then builds the answer
// from the copy: u32 size, head block, u32 list size, and the selected records, each after its u32
// length.
bool ParamStore::on_query(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n,
                          bool defaults)
{
    // The condition: u32 length, then the block. A channel block (u32 36 and 256 channel bits)
    // selects channels; any other block, or none, asks for the whole page.
    static const uint8_t kAll[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const bool channels = n >= 4 + kConditionSize && load_le32(b) == kConditionSize && load_le32(b + 4) == kConditionSize;
    const uint8_t* mask = channels ? b + 8 : kAll;
    StoredPage p;
    uint16_t ack = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++queries_[h.sub];
        query_requests_[h.sub].emplace_back(b, b + n);
        auto r = refused_.find(h.sub);
        if (r != refused_.end())
            ack = r->second;
        auto& from = defaults ? defaults_ : pages_;
        auto it = from.find(h.sub);
        if (it == from.end())
            ack = ack ? ack : 1;
        else
            p = it->second;
    }
    if (ack)
        return link->send_msg(h, ack, {});
    std::vector<uint8_t> body;
    append32(body, 0);
    // An empty head still goes out as a block holding just its own size, so a reader can step over
    // it to the list.
    if (p.head.empty())
        append32(body, 4);
    else
        body.insert(body.end(), p.head.begin(), p.head.end());
    std::vector<uint8_t> list;
    for (size_t c = 0; c < p.records.size() && c < 256; ++c) {
        // Channel 10 is tested at byte 1, bit 2. Skipped channels leave no gap: asking for 2 and
        // 10 yields two adjacent records.
        if (!(mask[c / 8] & (1u << (c % 8))))
            continue;
        append32(list, static_cast<uint32_t>(p.records[c].size()));
        list.insert(list.end(), p.records[c].begin(), p.records[c].end());
    }
    append32(body, static_cast<uint32_t>(list.size()));
    body.insert(body.end(), list.begin(), list.end());
    // The size leaves out its own four bytes. With no head and one 100-byte record the body is 4 +
    // 4 + 4 + 104 = 116 bytes and this word says 112.
    store_le32(body.data(), static_cast<uint32_t>(body.size() - 4));
    return link->send_msg(h, 0, body);
}

// Parses the whole body before touching any state, so a malformed set gets ack 1 and leaves page
// and counters unchanged. A well-formed one is counted even when it is then refused.
bool ParamStore::on_set(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n)
{
    // u32 total, the parameter block (its first u32 its size), then u32 list bytes and elements
    // of u32 length and bytes.
    if (n < 8 || load_le32(b) != n - 4)
        return link->send_msg(h, 1, {});
    const size_t a = load_le32(b + 4);
    if (a < 4 || a > n - 4)
        return link->send_msg(h, 1, {});
    std::vector<uint8_t> block(b + 4, b + 4 + a);
    std::vector<std::vector<uint8_t>> records;
    size_t pos = 4 + a;
    if (pos < n) {
        if (n - pos < 4)
            return link->send_msg(h, 1, {});
        const size_t l = load_le32(b + pos);
        pos += 4;
        if (l != n - pos)
            return link->send_msg(h, 1, {});
        while (pos < n) {
            if (n - pos < 4)
                return link->send_msg(h, 1, {});
            const size_t e = load_le32(b + pos);
            // At least four bytes remain here, so the subtraction cannot go below zero; adding e
            // to pos instead could overflow where size_t has 32 bits.
            if (e > n - pos - 4)
                return link->send_msg(h, 1, {});
            records.emplace_back(b + pos + 4, b + pos + 4 + e);
            pos += 4 + e;
        }
    }
    uint16_t ack = 0;
    StoredPage saved;
    std::function<void(uint16_t, const StoredPage&)> observer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++sets_[h.sub];
        set_order_.push_back(h.sub);
        auto r = refused_.find(h.sub);
        if (r != refused_.end())
            ack = r->second;
        auto rs = refused_sets_.find(h.sub);
        if (!ack && rs != refused_sets_.end())
            ack = rs->second;
        // Runs only when no refusal applied, and sees the records but not the block. Since mu_ is
        // held and std::mutex is not recursive, a check must not call the store.
        auto check = checks_.find(h.sub);
        if (!ack && check != checks_.end())
            ack = check->second(records);
        if (!ack) {
            StoredPage& p = pages_[h.sub];
            // Fewer records than the page holds, each naming its channel by its selector: the
            // records of those channels (a one-channel save, a bind of some cameras).
            bool by_channel = !records.empty() && records.size() < p.records.size();
            // A single record without a valid selector turns the whole set into a full
            // replacement.
            for (const auto& r : records)
                by_channel = by_channel && r.size() >= 8 && channel_of(load_le32(r.data() + 4), p.records.size()) >= 0;
            if (by_channel) {
                // With 16 stored records, a set of two with selectors 0x08 and 0x20 replaces
                // records 3 and 5; the other records and the head stay.
                for (auto& r : records)
                    p.records[static_cast<size_t>(channel_of(load_le32(r.data() + 4), p.records.size()))] = std::move(r);
            } else if (!records.empty()) {
                // The page takes exactly the records sent, even when they are fewer. A block of
                // just its size word keeps the old head.
                p.records = std::move(records);
                if (a > 4)
                    p.head = block;
            } else if (a > 4 && (!p.head.empty() || p.records.empty())) {
                p.head = block;  // a page of one record, kept as its parameter block
            } else if (a > 4) {
                // One record of one channel: its selector (u32 at 4) names the channel.
                const uint32_t sel = a >= 8 ? load_le32(block.data() + 4) : 0;
                size_t c = 0;
                while (c < 32 && !(sel & (1u << c)))
                    ++c;
                if (c < p.records.size())
                    p.records[c] = block;
                else if (sel == 0 && !p.records.empty())
                    p.records[0] = block;
            }
            saved = p;
            observer = saved_;
        }
    }
    std::function<void(const StoredPage&)> listener;
    StoredPage stored;
    if (!ack) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = listeners_.find(h.sub);
        if (it != listeners_.end()) {
            listener = it->second;
            stored = pages_[h.sub];
        }
    }
    // Both functions are called without the lock, so they may use the store, and before the reply,
    // so their effects are in place when the client sees the ack.
    if (listener)
        listener(stored);
    if (observer)
        observer(h.sub, saved);
    return link->send_msg(h, ack, {});
}

// Holds one function per page; a later one replaces it, and an empty one ends the calls. Refused
// sets do not reach it.
void ParamStore::on_stored(uint16_t page, std::function<void(const StoredPage&)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    listeners_[page] = std::move(fn);
}

// Sends the prepared text whatever was asked, even with a refusal's ack, whereas a refused query
// gets an empty body.
bool ParamStore::on_json(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n)
{
    std::string answer;
    int delay = 0;
    uint16_t ack = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        json_requests_.emplace_back(reinterpret_cast<const char*>(b), n);
        answer = json_answer_;
        delay = json_delay_ms_;
        auto r = refused_.find(h.sub);
        if (r != refused_.end())
            ack = r->second;
    }
    std::vector<uint8_t> body(answer.begin(), answer.end());
    if (delay <= 0)
        return link->send_msg(h, ack, body);
    // The handler holds the timer, since destroying it would cancel the wait, and the link, so
    // both last until the answer is sent.
    auto timer = std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(delay));
    timer->async_wait([timer, link, h, ack, body](const boost::system::error_code& ec) {
        if (!ec)
            link->send_msg(h, ack, body);
    });
    return true;
}

// The function returns 0 to accept the set, or the ack to refuse it with.
void ParamStore::check_sets(uint16_t page, std::function<uint16_t(const std::vector<std::vector<uint8_t>>&)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    checks_[page] = std::move(fn);
}

// There is one slot for all pages, so a second registration replaces the first, including the one
// follow_user_passwords() makes.
void ParamStore::on_saved(std::function<void(uint16_t, const StoredPage&)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    saved_ = std::move(fn);
}

// Reads the 32-byte field at 80 and falls back to the 8-byte field at 8 when that is empty. A
// record shorter than 112 bytes, where the longer field ends, gives an empty string.
std::string user_record_password(const std::vector<uint8_t>& record)
{
    if (record.size() < 112)
        return {};
    const auto text = [&record](size_t at, size_t width) {
        size_t n = 0;
        while (n < width && record[at + n])
            ++n;
        return std::string(reinterpret_cast<const char*>(record.data() + at), n);
    };
    const std::string longer = text(80, 32);
    return longer.empty() ? text(8, 8) : longer;
}

// Takes over the store's on_saved() slot. The device is captured by reference, so it has to
// outlive the registration.
void follow_user_passwords(ParamStore& store, MediaSessionDevice& dev)
{
    store.on_saved([&dev](uint16_t page, const StoredPage& p) {
        // A record too short for the password fields is skipped; otherwise the empty string
        // returned for it would become the device's password.
        if (page != 505 || p.records.empty() || p.records[0].size() < 112)
            return;
        dev.set_password(user_record_password(p.records[0]));
    });
}

// Builds a page in the layout user_record_password() reads, head and records each starting with
// their own size. The first record gets the given name and password, the others user1, user2 and
// so on with empty passwords.
StoredPage user_page(const std::string& name, const std::string& password, size_t users)
{
    StoredPage p;
    p.head.assign(48, 0);
    store_le32(p.head.data(), 48);
    for (size_t i = 0; i < users; ++i) {
        std::vector<uint8_t> r(272, 0);
        store_le32(r.data(), 272);
        const std::string n = i == 0 ? name : "user" + std::to_string(i);
        const std::string pw = i == 0 ? password : "";
        // This field keeps the first 8 characters and the one at 80 up to 32, so an 11-character
        // password is whole only in the latter.
        std::copy_n(pw.begin(), std::min<size_t>(pw.size(), 8), r.begin() + 8);
        std::copy_n(n.begin(), std::min<size_t>(n.size(), 10), r.begin() + 24);
        std::copy_n(pw.begin(), std::min<size_t>(pw.size(), 32), r.begin() + 80);
        std::copy_n(n.begin(), std::min<size_t>(n.size(), 32), r.begin() + 112);
        r[35] = 1;  // HaveUser
        p.records.push_back(std::move(r));
    }
    return p;
}

}  // namespace devsim
