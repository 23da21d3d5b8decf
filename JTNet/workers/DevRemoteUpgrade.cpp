/*
 * Streams an image file to a device over its own connection and turns the device's answers into
 * callbacks that carry a status code and a value. SetParam must fill the path, masks and variant
 * before TransFun runs the transfer; Stop may be called from another thread or from inside the
 * callback, and WaitDone waits until the transfer has let go of its file and socket. The transfer
 * first reads the whole file once, then, depending on the variant, sends it in parts, for a set of
 * channels, or as one raw stream. These routes share the login request, the piecewise sender and
 * the progress state. The file is read again while sending, and its stamp is compared after each
 * read so that an image changed midway ends the upgrade.
 */
#include "DevRemoteUpgrade.h"

#include "job_worker.h"
#include "le_bytes.h"
#include "net_log.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace wznet {

namespace {

// The fields read from one progress element: a 4-byte length, a 4-byte channel, one state byte and
// one percent byte, 4 + 4 + 1 + 1 = 10.
constexpr size_t kProgressElementMin = 10;

const char* status_name(uint32_t code)
{
    switch (code) {
    case JTNetMsgRemoteUpgradeClosed: return "JTNetMsgRemoteUpgradeClosed";
    case JTNetMsgRemoteUpgradeOK: return "JTNetMsgRemoteUpgradeOK";
    case JTNetMsgRemoteUpgradeReadFileFail: return "JTNetMsgRemoteUpgradeReadFileFail";
    case JTNetMsgRemoteUpgradeInvalidFile: return "JTNetMsgRemoteUpgradeInvalidFile";
    case JTNetMsgRemoteUpgradePercent: return "JTNetMsgRemoteUpgradePercent";
    case JTNetMsgRemoteUpgradeVerError: return "JTNetMsgRemoteUpgradeVerError";
    case JTNetMsgRemoteUpgrading: return "JTNetMsgRemoteUpgrading";
    case JTNetMsgRemoteUpgradeVerSame: return "JTNetMsgRemoteUpgradeVerSame";
    case JTNetMsgRemoteUpgradeLanguageError: return "JTNetMsgRemoteUpgradeLanguageError";
    case JTNetMsgRemoteInUserInterface: return "JTNetMsgRemoteInUserInterface";
    case JTNetMsgRemoteUpgradeIPCPercent: return "JTNetMsgRemoteUpgradeIPCPercent";
    case MsgRemoteUpgradeWriteFlashInProgress: return "MsgRemoteUpgradeWriteFlashInProgress";
    default: return "unknown";
    }
}

void log_line(const char* text)
{
    if (gEnableRemoteUpgradeStatus)
        write_net_log("%s", text);
}

}  // namespace

// Takes and returns the raw register, so an image can be fed in pieces: the result for one piece
// is the `reg` of the next. Inverting before and after cancels zlib's own inversions. With a start
// of 0, leading zero bytes therefore leave the register at 0, unlike in plain zlib use.
uint32_t upgrade_crc(uint32_t reg, const uint8_t* p, size_t n)
{
    // zlib's CRC-32 inverts the register on entry and exit; this one does neither.
    uLong c = ~static_cast<uLong>(reg) & 0xFFFFFFFFu;
    while (n) {
        // zlib takes its length as a uInt, which may be narrower than size_t, so long input goes
        // in steps of at most 1 GiB.
        const uInt step = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        c = crc32(c, p, step);
        p += step;
        n -= step;
    }
    return ~static_cast<uint32_t>(c);
}

DevRemoteUpgrade::DevRemoteUpgrade(std::shared_ptr<DevConnection> conn) : conn_(std::move(conn))
{
    wz_event_create(&done_, 1, 0);
}

DevRemoteUpgrade::~DevRemoteUpgrade()
{
    file_.Close();
    wz_event_destroy(&done_);
}

// Refuses a null path or a variant outside 3 to 7 and changes nothing then. The pause and the
// extended channel mask are read only when `ex` is set; a negative pause counts as none. Clearing
// the stop flag comes last and lets reports through again.
bool DevRemoteUpgrade::SetParam(const JTNetRemoteUpgradeParam& p, bool ex)
{
    if (!p.file_path || p.variant < 3 || p.variant > 7)
        return false;
    path_ = p.file_path;
    callback_ = p.callback;
    user_ = p.user;
    mask_ = p.channel_mask;
    variant_ = p.variant;
    if (ex) {
        pause_ms_ = p.pause_ms > 0 ? p.pause_ms : 0;
        std::memcpy(ext_mask_, p.ext_channel_mask, sizeof ext_mask_);
    }
    stop_ = false;
    return true;
}

// Thread entry. An exception that escapes the transfer becomes a closed report instead of leaving
// the thread function. The event is set last, after the file and socket are closed, so whoever
// wakes from WaitDone finds both released.
void* DevRemoteUpgrade::TransFun(void* arg)
{
    auto self = task_holder<DevRemoteUpgrade>(arg);
    try {
        self->StartTransfer();
    } catch (...) {
        self->Report(JTNetMsgRemoteUpgradeClosed, 0);
    }
    self->file_.Close();
    self->socket_.close();
    wz_event_set(&self->done_);
    return nullptr;
}

bool DevRemoteUpgrade::Stop()
{
    // The flag goes up before the socket is cut: the transfer then fails on the cut socket, and
    // Report, seeing the flag, keeps that failure from the callback. Only the first call stores
    // the result of the cut, so a later call returns the first answer and not that of a socket
    // already cut.
    const bool first = !stop_.exchange(true);
    // The transfer's last write is marked on the socket: the reset finds whether all of it left.
    const bool out = socket_.cut();
    if (first)
        sent_whole_ = out;
    // A report that passed its check before the flag was set ends before the stop returns.
    if (reporting_.load() != std::this_thread::get_id()) {
        // Skipped when Stop is called from inside the callback: that thread already holds this
        // mutex in Report, and locking it again would deadlock.
        std::lock_guard<std::mutex> wait(report_mu_);
    }
    return sent_whole_;
}

void DevRemoteUpgrade::WaitDone() { wz_event_wait(&done_, 0xFFFFFFFFu); }

// The callback runs with report_mu_ held and the stop flag is tested under that lock, so reports
// come one at a time and none starts once Stop has taken and released the mutex. The callback must
// not cause another Report on its own thread. The log line is written even after a stop.
void DevRemoteUpgrade::Report(uint32_t code, uintptr_t value)
{
    if (gEnableRemoteUpgradeStatus)
        write_net_log("%s DownloadRecord=%p %s param=%u\n", view_.log_tag.c_str(), static_cast<void*>(this),
                      status_name(code), static_cast<unsigned>(value));
    std::lock_guard<std::mutex> lock(report_mu_);
    if (callback_ && !stop_) {
        reporting_ = std::this_thread::get_id();
        callback_(code, value, user_);
        reporting_ = std::thread::id();
    }
}

// Reads exactly `n` bytes or fails. The range test subtracts rather than adds, so a huge offset or
// length cannot wrap around and pass. file_pos_ mirrors the stream's position, which saves a seek
// for each piece that follows the last one.
bool DevRemoteUpgrade::ReadAt(uint64_t offset, uint8_t* dst, size_t n)
{
    // Only the file's own bytes, as they were when it was loaded, may reach the device: a short
    // read (a file cut since), an error or a changed file fails, and the caller ends the upgrade
    // before the next byte goes out.
    if (offset > image_size_ || n > image_size_ - offset)
        return false;
    // Pieces mostly follow each other: the stream is moved only for a jump.
    if (offset != file_pos_) {
        // The narrowing cast keeps the value because LoadImage refuses files over 0x7FFFFFFF bytes
        // and the offset was just checked against the size.
        if (file_.Seek(static_cast<int32_t>(offset), SEEK_SET) != 0) {
            // After a failure the real position is unknown. UINT64_MAX can equal no offset that
            // passes the range check, so the next read has to seek.
            file_pos_ = UINT64_MAX;
            return false;
        }
        file_pos_ = offset;
    }
    const int64_t got = file_.ReadUpTo(dst, static_cast<int32_t>(n));
    if (got < 0 || static_cast<uint64_t>(got) != n) {
        file_pos_ = UINT64_MAX;
        return false;
    }
    file_pos_ += n;
    // A write or a cut updates the modification time before its bytes can be read, so bytes
    // read from a changed file show as a changed stamp here.
    CWZFileStamp now;
    return file_.Stamp(now) == 0 && now == stamp_;
}

// Opens the file, records its stamp and size, and resets the progress and checksum state for one
// transfer. The stamp is taken before the first read, as ReadAt compares every later read with it.
// Any false return becomes a read-file failure in StartTransfer.
bool DevRemoteUpgrade::LoadImage()
{
    if (file_.Create(path_.c_str(), true) != 0 || file_.Stamp(stamp_) != 0)
        return false;
    uint64_t size = 0;
    // An empty file, one beyond the signed 32-bit range, or one whose size already differs from
    // the stamp is refused.
    if (file_.GetSize(size) != 0 || size == 0 || size > 0x7FFFFFFFu || size != stamp_.size)
        return false;
    file_pos_ = 0;
    try {
        // One buffer serves all reads, with room for one head per chunk and two send entries per
        // chunk (head and data). Allocating here makes a lack of memory fail before the device is
        // contacted.
        piece_.resize(kUpgradePiece);
        heads_.resize(kUpgradePiece / kUpgradeChunk * kMsgHeadSize);
        pieces_.reserve(2 * kUpgradePiece / kUpgradeChunk);
    } catch (...) {
        return false;
    }
    // Every byte is read once before any connection (a file that cannot be read fails here),
    // but the image is not held: the transfer reads it again piece by piece, from the page
    // cache. The parts form's checksum covers the image but its bytes 4 to 7.
    image_size_ = size;
    image_crc_ = 0;
    for (uint64_t off = 0; off < size; off += kUpgradePiece) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kUpgradePiece, size - off));
        if (!ReadAt(off, piece_.data(), n))
            return false;
        if (variant_ == 3 || variant_ == 6) {
            const uint8_t* p = piece_.data();
            size_t k = n;
            if (off == 0) {
                // Bytes 4 to 7 hold the stored checksum itself, so the sum takes bytes 0 to 3 and
                // goes on at 8. A 6-byte file gives min(4, 6) = 4 bytes summed and min(8, 6) = 6
                // skipped, leaving 0 and no read past the end.
                image_crc_ = upgrade_crc(image_crc_, p, std::min<size_t>(4, k));
                const size_t skip = std::min<size_t>(8, k);
                p += skip;
                k -= skip;
            }
            image_crc_ = upgrade_crc(image_crc_, p, k);
        }
    }
    // Percentages are measured against the whole image unless the device later asks for a smaller
    // amount, as the parts route allows.
    total_ = size;
    sent_ = 0;
    last_percent_ = 0;
    last_report_ms_ = now_ms32();
    crc_ = 0;
    return true;
}

void DevRemoteUpgrade::StartTransfer()
{
    view_ = conn_->WorkerView();
    if (!LoadImage()) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    switch (variant_) {
    case 3: UpgradeByParts(kMainUpgradeParts); break;
    case 6: UpgradeByParts(kMainUpgradePartsV6); break;
    case 4: case 5: UpgradeChannels(); break;
    case 7: UpgradeWhole(); break;
    default: Report(JTNetMsgRemoteUpgradeClosed, 0); break;
    }
}

// Writes the path's last component into a zero-filled field. A backslash counts as a separator
// only if the path has no slash. "/tmp/fw.bin" gives "fw.bin"; a path ending in a slash gives an
// empty name and fails. The longest name accepted is 255 bytes, which leaves the closing NUL.
bool DevRemoteUpgrade::FileNameField(uint8_t out[256]) const
{
    size_t at = path_.rfind('/');
    if (at == std::string::npos)
        at = path_.rfind('\\');
    const std::string name = at == std::string::npos ? path_ : path_.substr(at + 1);
    // A name that does not fit with its NUL would reach the device cut: refused instead.
    if (name.empty() || name.size() >= 256)
        return false;
    std::memset(out, 0, 256);
    std::memcpy(out, name.data(), name.size());
    return true;
}

// Opens the upgrade socket and exchanges the first request for its answer. True means only that an
// answer came: the caller still has to judge its ack. A stop already requested returns false
// without a report; the other failures report closed here, so callers just return.
bool DevRemoteUpgrade::Connect(uint16_t main, const std::vector<uint8_t>& body, int recv_s, MsgBuf& answer)
{
    if (stop_)
        return false;
    view_ = conn_->WorkerView();
    // The login event is polled with a zero wait: an upgrade does not wait for a login still in
    // progress.
    if (!socket_.create(view_) || !wz_event_wait(conn_->login_event(), 0)) {
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return false;
    }
    MsgHeadWrap head;
    head.flags = static_cast<uint8_t>(view_.mode_bits & 3u);
    head.main = main;
    head.size = static_cast<uint32_t>(body.size());
    head.seq = 0;
    // The opening request uses sequence 0; data chunks, the end mark and the checksum then draw on
    // this one counter.
    seq_ = 1;
    // The login is tested again after connecting, since it may have been lost during the up to 15
    // seconds allowed for that.
    if (!socket_.set_times(15, recv_s) || !socket_.connect(15000) || !conn_->logged_in() ||
        !socket_.exchange(view_, head, body.data(), answer)) {
        log_line("SendReq fail\n");
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return false;
    }
    return true;
}

// Sends `n` bytes of the image from `offset`, piece by piece, updating sent_, crc_ and the
// progress. crc_ runs on across calls, so after several parts it covers their bytes in sending
// order. `last` says that no further message closes the image, so the final send itself must be
// marked.
bool DevRemoteUpgrade::SendData(uint16_t main, uint64_t offset, size_t n, bool last)
{
    // Without a pause a whole piece goes in one send: the bytes on the wire are the same.
    const size_t piece = pause_ms_ ? kUpgradeChunk : kUpgradePiece;
    while (n) {
        const size_t taken = std::min(piece, n);
        // A read failure is not a send failure: the caller's 392 is the one report.
        if (!ReadAt(offset, piece_.data(), taken))
            return false;
        if (last && taken == n)
            socket_.sock().MarkNextSendLast();
        bool ok;
        if (variant_ == 7) {
            ok = socket_.sock().Send(piece_.data(), taken);
        } else {
            // Each chunk's head and the chunk itself, straight from the piece: one write, no copy.
            pieces_.clear();
            size_t k = 0;
            // Cuts the piece into chunks, the last possibly shorter, and builds a zeroed head for
            // each, with its own length and sequence number. The entries point into heads_ and
            // piece_, so neither may change until SendPieces returns.
            for (size_t at = 0; at < taken; at += kUpgradeChunk, ++k) {
                const size_t chunk = std::min(kUpgradeChunk, taken - at);
                uint8_t* head = heads_.data() + k * kMsgHeadSize;
                std::memset(head, 0, kMsgHeadSize);
                store_le16(head + 4, main);
                store_le16(head + 6, kSubUpgradeData);
                store_le32(head + 8, static_cast<uint32_t>(chunk));
                store_le32(head + 12, seq_++);
                pieces_.push_back(iovec{head, kMsgHeadSize});
                pieces_.push_back(iovec{piece_.data() + at, chunk});
            }
            // The checksum reads the piece on the side while the kernel copies it out.
            uint32_t crc = crc_;
            crc_job_.Post([&crc, this, taken] { crc = upgrade_crc(crc, piece_.data(), taken); });
            ok = socket_.sock().SendPieces(pieces_.data(), pieces_.size());
            // The job holds a reference to the local `crc` and reads piece_, so it must finish
            // before the function returns or the next ReadAt refills the buffer. The wait
            // therefore comes before the send result is looked at.
            crc_job_.Wait();
            crc_ = crc;
        }
        if (!ok) {
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return false;
        }
        offset += taken;
        n -= taken;
        sent_ += taken;
        // With 150 of 400 bytes sent this gives 150 * 100 / 400 = 37. The cap covers a total below
        // what is sent, and a total of 0 counts as complete instead of dividing by zero.
        const int32_t percent = total_ ? static_cast<int32_t>(std::min<uint64_t>(sent_ * 100 / total_, 100)) : 100;
        const uint32_t now = now_ms32();
        // A report needs both a new percentage and 301 ms since the last one. The unsigned
        // subtraction stays right when the millisecond counter wraps. Values reached in between
        // are dropped.
        if (percent != last_percent_ && now - last_report_ms_ >= 301) {
            Report(JTNetMsgRemoteUpgradePercent, static_cast<uintptr_t>(percent));
            last_percent_ = percent;
            last_report_ms_ = now;
        }
        if (pause_ms_)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
    }
    return true;
}

// The rate limit in SendData can swallow the closing 100, so it is sent here unless it was the
// last value reported.
void DevRemoteUpgrade::FinalPercent()
{
    if (last_percent_ != 100) {
        Report(JTNetMsgRemoteUpgradePercent, 100);
        last_percent_ = 100;
        last_report_ms_ = now_ms32();
    }
}

// False means the device accepted and the caller goes on. True means the refusal has been reported
// and the caller must only return; an ack with no case of its own counts as closed.
bool DevRemoteUpgrade::ReportRefusal(uint16_t ack)
{
    switch (ack) {
    case kAckOk: return false;
    case kAckUpgrading: Report(JTNetMsgRemoteUpgrading, 0); break;
    case kAckUpgradeVersionError: Report(JTNetMsgRemoteUpgradeVerError, 0); break;
    case kAckUpgradeVersionSame: Report(JTNetMsgRemoteUpgradeVerSame, 0); break;
    case kAckUpgradeLanguageError: Report(JTNetMsgRemoteUpgradeLanguageError, 0); break;
    case kAckInUserInterface: Report(JTNetMsgRemoteInUserInterface, 0); break;
    default: Report(JTNetMsgRemoteUpgradeClosed, 0); break;
    }
    return true;
}

// Sends the running checksum and reads the verdict. True means the device is still writing and the
// caller must go on listening; on false the outcome, success included, has already been reported.
bool DevRemoteUpgrade::SendChecksumAndCheck(uint16_t main, MsgBuf& answer)
{
    MsgHeadWrap h;
    h.flags = static_cast<uint8_t>(view_.mode_bits & 3u);
    h.main = main;
    h.sub = kSubUpgradeChecksum;
    h.size = 4;
    h.seq = seq_++;
    uint8_t body[4];
    store_le32(body, crc_);
    // The checksum closes the image: once it has all left, the device has everything.
    socket_.sock().MarkNextSendLast();
    // The order matters: the receive limit becomes 30 seconds before the wait for the verdict. The
    // answer must repeat the main code, sub code and sequence number of this message, so a stray
    // message is not taken for the verdict.
    if (!socket_.sock().SendMsg(h, body) || !socket_.set_times(15, 30) || !socket_.sock().RecvMsg(answer) ||
        answer.head.main != h.main || answer.head.sub != h.sub || answer.head.seq != h.seq) {
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return false;
    }
    if (answer.head.ack != kAckOk) {
        if (gEnableRemoteUpgradeStatus)
            write_net_log("check end rsp ack = %u\n", answer.head.ack);
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return false;
    }
    // An accepting answer without a body means nothing more will follow, so this is the success
    // report. With a body, a first byte of 0 is a failure and another value means the flash is
    // being written.
    if (answer.head.size == 0) {
        Report(JTNetMsgRemoteUpgradeOK, 0);
        return false;
    }
    if (answer.body()[0] == 0) {
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return false;
    }
    Report(MsgRemoteUpgradeWriteFlashInProgress, 0);
    return true;
}

void DevRemoteUpgrade::UpgradeByParts(uint16_t main)
{
    // The image is checked whole before any connection: head, descriptors and parts in bounds.
    const uint64_t size = image_size_;
    // The head must be there in full before its checksum and part count can be read.
    if (size < kUpgradeImageHead) {
        Report(JTNetMsgRemoteUpgradeInvalidFile, 0);
        return;
    }
    std::vector<uint8_t> head(kUpgradeImageHead);
    if (!ReadAt(0, head.data(), head.size())) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    const int32_t parts = static_cast<int32_t>(load_le32(head.data() + 12));
    // A count with the top bit set turns negative and is refused. The product is formed in 64
    // bits, so a large count cannot wrap to a small table size.
    if (image_crc_ != load_le32(head.data() + 4) || parts < 0 ||
        static_cast<uint64_t>(parts) * kUpgradePartDesc > size - kUpgradeImageHead) {
        Report(JTNetMsgRemoteUpgradeInvalidFile, 0);
        return;
    }
    head.resize(kUpgradeImageHead + kUpgradePartDesc * size_t(parts));
    if (!ReadAt(kUpgradeImageHead, head.data() + kUpgradeImageHead, head.size() - kUpgradeImageHead)) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    // Taken only after the resize above, which may move the buffer.
    const uint8_t* img = head.data();
    const uint8_t* desc = img + kUpgradeImageHead;
    for (int32_t i = 0; i < parts; ++i) {
        const uint8_t* d = desc + size_t(i) * kUpgradePartDesc;
        const uint64_t off = load_le32(d + 8), len = load_le32(d + 12);
        // Written as a subtraction so that offset plus length is never formed. For size 1000,
        // offset 900 and length 200, 200 > 1000 - 900 refuses the part.
        if (off > size || len > size - off) {
            Report(JTNetMsgRemoteUpgradeInvalidFile, 0);
            return;
        }
    }
    // The file name field starts at 280 plus the descriptor table and is 256 bytes long, so it
    // ends the body exactly: 280 + 256 = 536.
    std::vector<uint8_t> body(536 + kUpgradePartDesc * size_t(parts), 0);
    store_le32(body.data(), view_.request_word);
    std::memcpy(body.data() + 4, img, kUpgradeImageHead + kUpgradePartDesc * size_t(parts));
    if (!FileNameField(body.data() + 280 + kUpgradePartDesc * size_t(parts))) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    auto answer = std::make_unique<MsgBuf>();
    view_ = conn_->WorkerView();
    store_le32(body.data(), view_.request_word);
    if (!Connect(main, body, 15, *answer))
        return;
    if (ReportRefusal(answer->head.ack))
        return;
    // Two 32-bit words are read next: a bit mask of the parts the device wants and the number of
    // bytes it expects.
    if (answer->head.size < 8) {
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return;
    }
    const uint32_t want = load_le32(answer->body());
    const uint32_t expect = load_le32(answer->body() + 4);
    total_ = expect;
    if (gEnableRemoteUpgradeStatus)
        write_net_log("Rsp want %llu data\n", static_cast<unsigned long long>(expect));
    // When the device expects no data, the parts are skipped, but the end mark and the checksum,
    // still 0, are sent all the same.
    if (expect != 0) {
        if (!socket_.set_times(30, 15)) {
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
        for (int32_t i = 0; i < parts; ++i) {
            const uint8_t* d = desc + size_t(i) * kUpgradePartDesc;
            // The word at offset 16 of a descriptor picks the mask bit: a value of 35 gives 35 %
            // 32 = 3 and tests mask value 8.
            if (!(want & (1u << (load_le32(d + 16) % 32))))
                continue;
            if (!SendData(main, load_le32(d + 8), load_le32(d + 12))) {
                Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
                return;
            }
        }
        FinalPercent();
    }
    MsgHeadWrap end;
    end.flags = static_cast<uint8_t>(view_.mode_bits & 3u);
    end.main = main;
    end.sub = kSubUpgradeDataEnd;
    end.seq = seq_++;
    if (!socket_.sock().SendMsg(end, nullptr)) {
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        return;
    }
    if (!SendChecksumAndCheck(main, *answer))
        return;
    // The device now sends flash percentages until it reports the end or the link drops. The last
    // percentage is kept because it decides how a dropped link is judged.
    for (;;) {
        if (!socket_.sock().RecvMsg(*answer)) {
            // The device restarts into the new image and drops the link: success only once it
            // has said its flash is written; a time-out or an early close is a failure.
            const bool timed_out = last_error_was_timeout();
            Report(!timed_out && last_flash_percent_ == 100 ? JTNetMsgRemoteUpgradeOK : JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
        if (answer->head.sub == kSubUpgradeFlashPercent && answer->head.size >= 1) {
            last_flash_percent_ = answer->body()[0];
            Report(JTNetMsgRemoteUpgradePercent, answer->body()[0]);
        } else if (answer->head.sub == kSubUpgradeFlashDone) {
            Report(JTNetMsgRemoteUpgradeOK, 0);
            return;
        } else {
            if (gEnableRemoteUpgradeStatus)
                write_net_log("check end rsp ack = %u\n", answer->head.ack);
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
    }
}

// mask_ covers channels 0 to 31 and ext_mask_ those from 32 up. Both start as the caller's request
// and lose a bit as each channel finishes, so all zero means done.
bool DevRemoteUpgrade::ChannelsLeft() const
{
    if (mask_)
        return true;
    for (uint32_t w : ext_mask_)
        if (w)
            return true;
    return false;
}

void DevRemoteUpgrade::UpgradeChannels()
{
    // The name field takes bytes 16 to 271 and the eight extended mask words bytes 272 to 303,
    // which makes 304.
    std::vector<uint8_t> body(304, 0);
    store_le32(body.data() + 4, static_cast<uint32_t>(image_size_));
    store_le32(body.data() + 8, mask_);
    if (!FileNameField(body.data() + 16)) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    for (int i = 0; i < 8; ++i)
        store_le32(body.data() + 272 + 4 * i, ext_mask_[i]);
    auto answer = std::make_unique<MsgBuf>();
    view_ = conn_->WorkerView();
    store_le32(body.data(), view_.request_word);
    if (!Connect(kMainUpgradeChannels, body, 15, *answer))
        return;
    if (ReportRefusal(answer->head.ack))
        return;
    if (!SendData(kMainUpgradeChannels, 0, image_size_)) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    FinalPercent();
    if (!SendChecksumAndCheck(kMainUpgradeChannels, *answer))
        return;
    // One message may report on several channels, and a channel may report many times before it
    // finishes. If no channel was requested, the loop does not run.
    while (ChannelsLeft()) {
        if (!socket_.sock().RecvMsg(*answer)) {
            if (gEnableRemoteUpgradeStatus)
                write_net_log("check end rsp ack = %u\n", answer->head.ack);
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
        const uint8_t* b = answer->body();
        const size_t n = answer->head.size;
        // Too short to hold the element length, so the message is passed over without ending the
        // wait.
        if (n < 4)
            continue;
        const size_t elem = load_le32(b);
        // An element too short for its fields, or longer than the message, cannot be read.
        if (elem < kProgressElementMin || elem > n) {
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
        // The first element's length is the stride for the whole message. With 36 bytes and
        // elements of 16, those at 0 and 16 are read; 32 + 16 > 36 stops the loop and the last 4
        // bytes are ignored.
        for (size_t at = 0; at + elem <= n; at += elem) {
            JTNetUpgradeChannelProgress e{};
            e.length = load_le32(b + at);
            e.channel = load_le32(b + at + 4);
            e.state = b[at + 8];
            e.percent = b[at + 9];
            // The value is the address of a local, valid only during the callback: a receiver that
            // needs the data later must copy it.
            Report(JTNetMsgRemoteUpgradeIPCPercent, reinterpret_cast<uintptr_t>(&e));
            // Any nonzero state ends the wait for this channel. Channel 70 clears bit 70 % 32 = 6
            // in word 70 / 32 - 1 = 1. Eight extended words reach up to channel 287, and higher
            // numbers are ignored so that the array is not overrun.
            if (e.state != 0) {
                if (e.channel < 32)
                    mask_ &= ~(1u << e.channel);
                else if (e.channel < 288)
                    ext_mask_[e.channel / 32 - 1] &= ~(1u << (e.channel % 32));
            }
        }
    }
}

void DevRemoteUpgrade::UpgradeWhole()
{
    // The fixed 328-byte request states its own length first, then the request word at 4, the name
    // at 40 to 295 and the image size at 296.
    std::vector<uint8_t> body(328, 0);
    store_le32(body.data(), 328);
    if (!FileNameField(body.data() + 40)) {
        Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
        return;
    }
    store_le32(body.data() + 296, static_cast<uint32_t>(image_size_));
    auto answer = std::make_unique<MsgBuf>();
    view_ = conn_->WorkerView();
    store_le32(body.data() + 4, view_.request_word);
    if (!Connect(kMainUpgradeWhole, body, 35, *answer))
        return;
    if (answer->head.ack == kAckOk) {
        // The image goes out as raw bytes with no chunk heads and no checksum message after it, so
        // the final data send carries the last-send mark.
        if (!SendData(kMainUpgradeWhole, 0, image_size_, true)) {
            Report(JTNetMsgRemoteUpgradeReadFileFail, 0);
            return;
        }
        FinalPercent();
        if (!socket_.sock().RecvMsg(*answer)) {
            log_line("RecvRsp fail\n");
            Report(JTNetMsgRemoteUpgradeClosed, 0);
            return;
        }
    }
    // Judges whichever answer came last: the refusal of the request, if no data was sent, or the
    // verdict after the image.
    switch (answer->head.ack) {
    case kAckOk: log_line("Upgrade success\n"); Report(JTNetMsgRemoteUpgradeOK, 0); break;
    case kAckWholeUpgradeFailed: log_line("Upgrade fail\n"); Report(JTNetMsgRemoteUpgradeClosed, 0); break;
    case kAckWholeUpgradeFileName: log_line("Upgrade file name error\n"); Report(JTNetMsgRemoteUpgradeInvalidFile, 0); break;
    case kAckWholeUpgradeVersionSame: log_line("Upgrade version same error\n"); Report(JTNetMsgRemoteUpgradeVerSame, 0); break;
    case kAckUpgrading: log_line("Upgrading\n"); Report(JTNetMsgRemoteUpgrading, 0); break;
    case kAckInUserInterface: log_line("Upgrade In User Interface\n"); Report(JTNetMsgRemoteInUserInterface, 0); break;
    default:
        if (gEnableRemoteUpgradeStatus)
            write_net_log("Upgrade file unknown error, ack:%d\n", answer->head.ack);
        Report(JTNetMsgRemoteUpgradeClosed, 0);
        break;
    }
}

}  // namespace wznet
