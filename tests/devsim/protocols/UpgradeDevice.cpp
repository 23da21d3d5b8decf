/*
 * Plays the receiving end of a firmware transfer: one handler serves four message families and
 * keeps a Conn for the connection in the link's state slot. A request (sub 0) sets what to expect,
 * data then lands in the image or in a running hash, and a checksum message, or the announced byte
 * count in the raw form, ends the transfer. finish moves the result into done_ under mu_ and wakes
 * wait_complete. The request has to come first, because it sets the parts and lengths that the
 * data steps use.
 */
#include "UpgradeDevice.h"

#include <le_bytes.h>
#include <workers/DevRemoteUpgrade.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace devsim {

using wznet::load_le32;
using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainUpgradeChannels;
using wznet::kMainUpgradeParts;
using wznet::kMainUpgradePartsV6;
using wznet::kMainUpgradeWhole;
using wznet::kSubUpgradeChecksum;
using wznet::kSubUpgradeData;
using wznet::kSubUpgradeDataEnd;
using wznet::kSubUpgradeFlashDone;
using wznet::kSubUpgradeFlashPercent;
using wznet::store_le32;

namespace {

std::string hex_of(const uint8_t* d, unsigned len)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 15]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(const uint8_t* p, size_t n)
{
    uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
    return hex_of(d, len);
}

// One transfer's state, made on the link's first message. finish moves r away, so a caller copies
// what it still needs beforehand.
struct UpgradeDevice::Conn {
    UpgradeResult r;
    // Parts form: where each wanted part lands in the rebuilt image, in the order they come.
    std::vector<std::pair<uint32_t, uint32_t>> parts;
    // Write position in the parts form: parts[part] is being filled and part_done of its bytes are
    // in.
    size_t part = 0;
    uint32_t part_done = 0;
    uint32_t crc = 0;
    bool closed = false;
    // Stays null until a byte has to be hashed, and finish reads null as no running hash.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{nullptr, EVP_MD_CTX_free};

    // Image bytes that come in order: kept, hashed, or only counted.
    void append(const UpgradeDeviceConfig& cfg, const uint8_t* p, size_t k)
    {
        if (cfg.keep_image) {
            r.image.insert(r.image.end(), p, p + k);
            return;
        }
        if (!cfg.digest)
            return;
        if (!md) {
            md.reset(EVP_MD_CTX_new());
            EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        }
        EVP_DigestUpdate(md.get(), p, k);
    }
};

void UpgradeDevice::attach(MediaSessionDevice& dev)
{
    // The handlers hold a strong pointer, so the device lives as long as they do; it must already
    // be owned by a shared_ptr here.
    auto self = shared_from_this();
    for (uint16_t main : {kMainUpgradeParts, kMainUpgradePartsV6, kMainUpgradeChannels, kMainUpgradeWhole})
        dev.set_handler(main, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                     size_t n) { return self->on_message(link, h, b, n); });
}

void UpgradeDevice::finish(Conn& c)
{
    if (c.md) {
        uint8_t d[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(c.md.get(), d, &len);
        c.r.sha256 = hex_of(d, len);
    } else if (cfg_.digest || !c.r.image.empty()) {
        // Reached with a kept image, or when a hashing device got no data and records the hash of
        // empty input. With digest off and no image, sha256 stays empty.
        c.r.sha256 = sha256_hex(c.r.image.data(), c.r.image.size());
    }
    c.r.complete = true;
    // The hashing above is done before the lock, so readers do not wait for a large image.
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(std::move(c.r));
    cv_.notify_all();
}

std::vector<UpgradeResult> UpgradeDevice::results() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
}

std::vector<uint8_t> UpgradeDevice::data_received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
}

void UpgradeDevice::note_data(const uint8_t* p, size_t n, std::chrono::system_clock::time_point arrived)
{
    arrivals_.note(arrived, n);
    if (!cfg_.keep_image)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    data_.insert(data_.end(), p, p + n);
}

int UpgradeDevice::transfers_reset() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
}

bool UpgradeDevice::wait_complete(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers transfers finished before the call and spurious wakes; a count of 0
    // returns true at once.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_.size() >= n; });
}

namespace {

// Needs 256 readable bytes unless a NUL comes earlier. The length checks in on_message provide
// them: the parts form, for one, ends exactly 256 bytes past the name's start.
std::string name_at(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 256)); }

MsgHeadWrap reply_head(const MsgHeadWrap& req, uint16_t sub, uint32_t seq)
{
    MsgHeadWrap h = req;
    h.sub = sub;
    h.seq = seq;
    return h;
}

}  // namespace

namespace {

// The image grows into room taken once, not by doubling (the benchmarks send 64 MiB).
constexpr size_t kMaxReserve = size_t{1} << 30;

}  // namespace

// Returns false for a malformed message or a failed send, true when the message is dealt with,
// which includes messages swallowed after close_after.
bool UpgradeDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                               size_t n)
{
    if (!link->state) {
        link->state = std::make_shared<Conn>();
        // Weak, so that the link's reset hook does not keep the device alive.
        link->on_reset = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lock(self->mu_);
                ++self->resets_;
            }
        };
    }
    auto& c = *std::static_pointer_cast<Conn>(link->state);
    if (c.closed)
        return true;
    if (h.sub == 0) {
        c.r.main = h.main;
        if (h.main == kMainUpgradeParts || h.main == kMainUpgradePartsV6) {
            // 536 is the 4-byte request word, the 276-byte head and the 256-byte name; 92 more
            // come for each part, so two parts make 720. The minimum has to hold before the part
            // count is read.
            if (n < 536)
                return false;
            c.r.request_word = load_le32(b);
            const uint8_t* head = b + 4;
            const uint32_t parts = load_le32(head + 12);
            if (n != 536 + size_t{parts} * 92)
                return false;
            c.r.file_name = name_at(b + 280 + size_t{parts} * 92);
            // Offsets count from head, so the image starts with the header and the part records:
            // 460 bytes for two parts.
            size_t end = 276 + size_t{parts} * 92;
            c.r.image.assign(head, head + end);
            uint32_t expect = 0;
            for (uint32_t i = 0; i < parts; ++i) {
                const uint8_t* d = head + 276 + i * 92;
                const uint32_t off = load_le32(d + 8), len = load_le32(d + 12);
                // Unwanted parts stretch the image too and stay zero-filled. The sum is taken in
                // size_t so that it does not wrap at 32 bits.
                end = std::max<size_t>(end, size_t{off} + len);
                if (cfg_.want_mask & (1u << (load_le32(d + 16) % 32))) {
                    c.parts.emplace_back(off, len);
                    expect += len;
                }
            }
            if (cfg_.keep_image)
                c.r.image.resize(end, 0);
            else
                c.r.image.clear();
            c.r.announced_length = expect;
            std::vector<uint8_t> body(8);
            store_le32(body.data(), cfg_.want_mask);
            store_le32(body.data() + 4, expect);
            // A refusal carries no body; an acceptance tells the sender the wanted mask and the
            // byte count expected.
            return link->send_msg(h, cfg_.request_ack, cfg_.request_ack ? std::vector<uint8_t>{} : body);
        }
        if (h.main == kMainUpgradeChannels) {
            if (n != 304)
                return false;
            c.r.request_word = load_le32(b);
            c.r.announced_length = load_le32(b + 4);
            if (cfg_.keep_image)
                c.r.image.reserve(std::min<size_t>(c.r.announced_length, kMaxReserve));
            c.r.file_name = name_at(b + 16);
            std::vector<uint32_t> channels;
            const uint32_t mask = load_le32(b + 8);
            for (uint32_t ch = 0; ch < 32; ++ch)
                if (mask & (1u << ch))
                    channels.push_back(ch);
            // Channels 32 to 287 sit in eight further words: word 0 bit 0 is 32, word 7 bit 31 is
            // 287.
            for (uint32_t w = 0; w < 8; ++w)
                for (uint32_t bit = 0; bit < 32; ++bit)
                    if (load_le32(b + 272 + 4 * w) & (1u << bit))
                        channels.push_back(32 * (w + 1) + bit);
            c.parts.clear();
            c.r.channels = channels;
            for (uint32_t ch : channels)
                c.parts.emplace_back(ch, 0);
            return link->send_msg(h, cfg_.request_ack, {});
        }
        // Raw form: the request record, then the image as plain bytes.
        if (n != 328 || load_le32(b) != 328)
            return false;
        c.r.request_word = load_le32(b + 4);
        c.r.file_name = name_at(b + 40);
        c.r.announced_length = load_le32(b + 296);
        if (cfg_.keep_image)
            c.r.image.reserve(std::min<size_t>(c.r.announced_length, kMaxReserve));
        if (!link->send_msg(h, cfg_.request_ack, {}))
            return false;
        if (cfg_.request_ack)
            return true;
        std::weak_ptr<MediaLink> weak = link;
        auto self = shared_from_this();
        // c is a plain reference into link->state, so the link must be locked before c is touched.
        // The link is held weakly because a strong pointer in its own callback would keep it
        // alive.
        link->take_raw(c.r.announced_length, [self, weak, h, &c](const uint8_t* p, size_t k) {
            auto l = weak.lock();
            if (!l || c.closed)
                return;
            c.append(self->cfg_, p, k);
            self->note_data(p, k, l->arrived());
            c.r.data_bytes += k;
            // Checked after a whole piece is counted: a limit of 1000 with pieces of 600 closes at
            // 1200.
            if (self->cfg_.close_after >= 0 && c.r.data_bytes >= uint64_t(self->cfg_.close_after)) {
                c.closed = true;
                l->close();
                return;
            }
            if (c.r.data_bytes == c.r.announced_length) {
                // The raw form carries no checksum, so the full announced length counts as
                // success.
                c.r.checksum_ok = true;
                self->finish(c);
                if (!self->cfg_.silent_after_data)
                    l->send_msg(h, self->cfg_.final_ack, {});
            }
        });
        return true;
    }
    if (h.sub == kSubUpgradeData) {
        c.r.data_seqs.push_back(h.seq);
        c.crc = wznet::upgrade_crc(c.crc, b, n);
        c.r.data_bytes += n;
        note_data(b, n, link->arrived());
        if (h.main == kMainUpgradeChannels || !cfg_.keep_image) {
            c.append(cfg_, b, n);
        } else {
            size_t at = 0;
            // A piece may span parts. With parts of 300 and 500 bytes, a 512-byte piece puts 300
            // in the first and 212 in the second. A zero-length part is stepped over, and bytes
            // beyond the last part are not stored.
            while (at < n && c.part < c.parts.size()) {
                auto [off, len] = c.parts[c.part];
                const size_t k = std::min<size_t>(n - at, len - c.part_done);
                std::memcpy(c.r.image.data() + off + c.part_done, b + at, k);
                at += k;
                c.part_done += static_cast<uint32_t>(k);
                if (c.part_done == len) {
                    ++c.part;
                    c.part_done = 0;
                }
            }
        }
        if (cfg_.close_after >= 0 && c.r.data_bytes >= uint64_t(cfg_.close_after)) {
            c.closed = true;
            link->close();
        }
        return true;
    }
    if (h.sub == kSubUpgradeDataEnd) {
        c.r.end_mark = true;
        return true;
    }
    if (h.sub != kSubUpgradeChecksum || n != 4)
        return false;
    c.r.checksum = load_le32(b);
    c.r.checksum_ok = c.r.checksum == c.crc;
    const bool checksum_ok = c.r.checksum_ok;
    finish(c);
    // The result is already recorded, so wait_complete succeeds although the sender hears nothing.
    if (cfg_.silent_after_data)
        return true;
    if (!link->send_msg(h, kAckOk, {static_cast<uint8_t>(checksum_ok ? 1 : 0)}))
        return false;
    if (!checksum_ok)
        return true;
    if (h.main == kMainUpgradeChannels) {
        // One message per step: every channel at 50 per cent, then at its final state.
        for (int step = 0; step < 2; ++step) {
            std::vector<uint8_t> body;
            for (auto [ch, unused] : c.parts) {
                (void)unused;
                // A 12-byte entry: its own size, the channel number, the state byte and the
                // percentage.
                uint8_t e[12] = {};
                store_le32(e, 12);
                store_le32(e + 4, ch);
                e[8] = step ? cfg_.channel_state : 0;
                e[9] = step ? 100 : 50;
                body.insert(body.end(), e, e + 12);
            }
            if (!link->send_msg(reply_head(h, 0, 0), kAckOk, body))
                return false;
        }
        return true;
    }
    for (uint8_t p : cfg_.flash_steps)
        if (!link->send_msg(reply_head(h, kSubUpgradeFlashPercent, 0), kAckOk, {p}))
            return false;
    if (cfg_.flash_hold)
        return true;
    if (cfg_.flash_done)
        return link->send_msg(reply_head(h, kSubUpgradeFlashDone, 0), kAckOk, {});
    // Closing from the drained callback lets the percentages sent above leave first.
    link->on_drained([link] { link->close(); });
    return true;
}

}  // namespace devsim
