/*
 * Turns frames, each a fixed head followed by its payload, into an MP4 file. WriteFrame checks a
 * frame, creates its track on first sight and hands the payload to write_sample, which appends it
 * to the media data and notes offset, size and duration in the track. The atom tree under m_root
 * begins with the first track, and its opening boxes go out ahead of the samples. close completes
 * the file with the movie box, the final media size and a free box holding the frame tables, then
 * resets the state so that the object can take another file.
 */
#include "mp4_muxer.h"

#include "jt_extra_data.h"
#include "jt_frame.h"

#include <spandsp.h>

#include <cstdlib>
#include <cstring>

using wznet::load_le16;
using wznet::load_le32;
using wznet::load_le64;
using wznet::store_le16;
using wznet::store_le32;

namespace {

constexpr size_t kHead = wznet::kJtFrameHeadSize;

// Codec numbers depend on the stream type: 7 is a start-code stream for video but G.726 for audio,
// and audio 10 may carry ADTS headers. Callers therefore settle the type before asking.
bool is_nal_codec(int codec) { return codec == 1 || codec == 2 || codec == 7 || codec == 8 || codec == 9 || codec == 10; }

// Both codec ranges map onto the order of the constructor's rate table: 4 and 36 give 0 (16000
// bit/s), 6 and 38 give 2 (32000 bit/s). WriteFrame takes -1 as audio that needs no transcoding.
int g726_rate_index(int codec)
{
    if (codec >= 4 && codec <= 7)
        return codec - 4;
    if (codec >= 36 && codec <= 39)
        return codec - 36;
    return -1;
}

// The four bytes are 00 01 and a little-endian count of the 16-bit words after them. With covered
// = 324 the count must be 160, stored as A0 00. The test covered >= 4 keeps the subtraction from
// wrapping.
bool has_pack_header(const uint8_t* p, uint32_t n, uint32_t covered)
{
    return n >= 4 && p[0] == 0x00 && p[1] == 0x01 && covered >= 4 &&
           static_cast<int16_t>(load_le16(p + 2)) == static_cast<int16_t>((covered - 4) / 2);
}

}  // namespace

// Replaces start codes with 4-byte big-endian lengths and returns the bytes written: units of 10
// and 500 bytes give 14 + 504 = 518. The result is 0 when no unit is found and -1 when a write
// fails.
int ff_avc_parse_nal_units(const unsigned char* data, int length, mp4file& file)
{
    if (data == nullptr || length <= 0)
        return 0;
    const uint8_t* end = data + length;
    const uint8_t* scanEnd = end;
    if (length >= static_cast<int>(kHead) && std::memcmp(end - kHead, "WZFm", 4) == 0)
        scanEnd = end - kHead;  // a head trailer rides on the last unit
    // Each unit goes out as its length and its bytes where they lie, gathered in batches: the
    // payload is scanned once and never copied on its own.
    constexpr int kBatch = mp4file::kMaxPieces / 2;
    uint8_t lengths[kBatch][4];
    iovec pieces[mp4file::kMaxPieces];
    int units = 0;
    const uint8_t* p = find_start_code(data, scanEnd);
    if (p > data && p < scanEnd && p[-1] == 0)
        --p;
    int written = 0;
    while (p < scanEnd) {
        while (p < scanEnd && *p == 0)
            ++p;
        if (p >= scanEnd)
            break;
        ++p;  // the 01 that ends the start code
        // When this finds a four-byte start code, its first zero belongs to the code and not to
        // the unit before it, so next steps back by one. The test next > p keeps that step from
        // passing the start of the unit.
        const uint8_t* next = find_start_code(p, scanEnd);
        if (next < scanEnd && next > p && next[-1] == 0)
            --next;
        // The search stops ahead of the trailer, so bytes in the head cannot pass for a start
        // code, but the length of the last unit still counts them.
        const bool last = next >= scanEnd;
        const uint8_t* unitEnd = last ? end : next;
        const uint32_t n = static_cast<uint32_t>(unitEnd - p);
        // Two start codes back to back, or one at the end, delimit no unit: a length of 0 would
        // make readers refuse the whole sample.
        if (n == 0) {
            p = next;
            continue;
        }
        uint8_t* len = lengths[units];
        len[0] = static_cast<uint8_t>(n >> 24);
        len[1] = static_cast<uint8_t>(n >> 16);
        len[2] = static_cast<uint8_t>(n >> 8);
        len[3] = static_cast<uint8_t>(n);
        // The pieces only point at the length slots and the caller's data, so a slot may be reused
        // only after its batch has been written.
        pieces[2 * units] = {len, 4};
        pieces[2 * units + 1] = {const_cast<uint8_t*>(p), n};
        if (++units == kBatch) {
            // A failed write is final: the later units would only land behind a gap.
            if (!file.write_pieces(pieces, 2 * units))
                return -1;
            units = 0;
        }
        written += 4 + static_cast<int>(n);
        p = next;
    }
    if (units != 0 && !file.write_pieces(pieces, 2 * units))
        return -1;
    return written;
}

mp4_muxer::mp4_muxer(const char* path)
{
    // The order must match g726_rate_index. These states last as long as the muxer and carry the
    // decoder's adaptation from one frame to the next; close leaves them alone.
    const int rates[4] = {16000, 24000, 32000, 40000};
    for (int i = 0; i < 4; ++i)
        m_g726[i] = g726_init(nullptr, rates[i], G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    m_g711 = g711_init(nullptr, G711_ALAW);
    if (path != nullptr)
        open(path);
}

mp4_muxer::~mp4_muxer()
{
    close();
    for (auto* s : m_g726)
        if (s != nullptr)
            g726_free(s);
    if (m_g711 != nullptr)
        g711_free(m_g711);
}

int mp4_muxer::open(const char* path)
{
    // Completes a file that is still open before m_file is used for the new one.
    close();
    return m_file.open(path, false);
}

// Builds a complete A-law frame in out from a G.726 one. The payload is a row of units of u bytes,
// the size held at offset 38. The caller must already have checked that n payload bytes follow the
// head.
int mp4_muxer::transcode_g726(const uint8_t* frame, std::vector<uint8_t>& out)
{
    const int idx = g726_rate_index(frame[5]);
    const uint32_t n = load_le32(frame + 12);
    const uint32_t u = load_le16(frame + 38);
    if (idx < 0 || m_g726[idx] == nullptr || m_g711 == nullptr || u == 0 || n < u)
        return -1;
    const uint8_t* payload = frame + kHead;
    // The first unit decides for all of them: if it has a pack header, four bytes are skipped in
    // each unit.
    const uint32_t skip = has_pack_header(payload, n, u) ? 4 : 0;
    if (u <= skip)
        return -1;
    m_pcm.clear();
    // At the lowest rate a sample takes 2 bits, so a byte yields at most 4 samples and 8 per byte
    // is ample room.
    std::vector<int16_t> pcm((u - skip) * 8);
    // A remainder shorter than u is not decoded. With n = 328, u = 164 and a skip of 4, two runs
    // of 160 bytes at 32000 bit/s give 320 samples each, which become 640 A-law bytes.
    for (uint32_t off = 0; off + u <= n; off += u) {
        const int got = g726_decode(m_g726[idx], pcm.data(), payload + off + skip, static_cast<int>(u - skip));
        if (got < 1)
            return -1;
        m_pcm.insert(m_pcm.end(), pcm.begin(), pcm.begin() + got);
    }
    out.assign(kHead + m_pcm.size(), 0);
    const int bytes = g711_encode(m_g711, out.data() + kHead, m_pcm.data(), static_cast<int>(m_pcm.size()));
    if (bytes < 1)
        return -1;
    out.resize(kHead + static_cast<size_t>(bytes));
    std::memcpy(out.data(), frame, kHead);
    // The copied head must describe the new payload: codec 1, and its length in both size fields.
    out[5] = 1;
    store_le32(out.data() + 12, static_cast<uint32_t>(bytes));
    store_le16(out.data() + 38, static_cast<uint16_t>(bytes));
    return 0;
}

int mp4_muxer::WriteFrame(void* frame, int& size)
{
    // After a failed write nothing more is stored: the file cannot be completed.
    if (!m_file.is_open() || !m_file.good() || frame == nullptr || size < static_cast<int>(kHead))
        return -1;
    const uint8_t* f = static_cast<const uint8_t*>(frame);
    // The sum is taken in 64 bits, so a huge length in the head cannot wrap and pass the check.
    if (static_cast<uint64_t>(load_le32(f + 12)) + kHead > static_cast<uint64_t>(size))
        return -1;
    // Declared at this level because f and data may point into it until write_sample returns.
    std::vector<uint8_t> transcoded;
    if (f[4] == 'A' && g726_rate_index(f[5]) >= 0) {
        if (transcode_g726(f, transcoded) != 0)
            return -1;
        f = transcoded.data();
    }
    uint8_t head[kHead];
    std::memcpy(head, f, kHead);
    // The record holds the head and up to 8 payload bytes, with zeros after a shorter payload. It
    // is filled before a pack header is removed below, so those four bytes survive in the frame
    // table.
    uint8_t record[48] = {};
    std::memcpy(record, f, kHead);
    uint32_t n = load_le32(head + 12);
    std::memcpy(record + kHead, f + kHead, std::min<uint32_t>(n, 8));
    const uint8_t* data = f + kHead;
    const bool audio = head[4] == 'A';
    if (audio) {
        if (!m_audioAdded) {
            add_audio_track(load_le32(head + 32), head[36], head[37], head[5]);
            m_audioAdded = true;
        }
        // Here the header must span the whole payload, so n is passed for both sizes. The stored
        // sample starts after it.
        if (head[5] != 200 && head[5] != 10 && has_pack_header(data, n, n)) {
            data += 4;
            n -= 4;
        }
    } else if (!m_videoAdded) {
        add_video_track(90000, load_le16(head + 32), load_le16(head + 34), head[5]);
        m_videoAdded = true;
    }
    // Video is compared with video: audio may come first (an audio-only start), and an audio head
    // as reference would mark every stream as changed.
    if (!audio && !m_firstSeen) {
        m_firstSeen = true;
        std::memcpy(m_refHead, head, kHead);
    } else if (!audio && (head[5] != m_refHead[5] || std::memcmp(head + 32, m_refHead + 32, 4) != 0)) {
        m_streamChanged = true;
    }
    // Once codec or picture size has differed from the first video frame, every later video frame
    // until close carries its own head behind the payload. The head in front and the record get
    // the enlarged length, while the trailing copy keeps the original one.
    if (!audio && m_streamChanged) {
        m_scratch.resize(kHead + n + kHead);
        std::memcpy(m_scratch.data(), head, kHead);
        store_le32(m_scratch.data() + 12, n + static_cast<uint32_t>(kHead));
        std::memcpy(m_scratch.data() + kHead, data, n);
        std::memcpy(m_scratch.data() + kHead + n, head, kHead);
        std::memcpy(head, m_scratch.data(), kHead);
        std::memcpy(record, head, kHead);
        data = m_scratch.data() + kHead;
        n += static_cast<uint32_t>(kHead);
    }
    write_sample(data, static_cast<int>(n), record, sizeof record, load_le64(head + 16), head[4], head[5]);
    // write_sample returns nothing, so a failed write shows up only in the state of the file.
    return m_file.good() ? 0 : -1;
}

void mp4_muxer::write_sample(const uint8_t* data, int length, const uint8_t* record, int recordLength, uint64_t time,
                             int type, int codec)
{
    // Taken before anything is written, since this is where the sample begins.
    const int64_t offset = m_file.ftell();
    const bool audio = type == 'A';
    atom_trak* trak = audio ? atom_trak_audio_ : atom_trak_video_;
    if (trak == nullptr)
        return;
    // The reference sample below needs the frame as it came, with its start codes or ADTS header,
    // which the stored form lacks.
    const uint8_t* original = data;
    const int originalLength = length;
    int size = length;
    if (audio) {
        if (codec == 10 && length >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
            data += 7;
            length -= 7;
            size = length;
        }
        m_file.write(reinterpret_cast<const char*>(data), length);
    } else if (is_nal_codec(codec)) {
        size = ff_avc_parse_nal_units(data, length, m_file);
        // A failed file (WriteFrame reports it), or a payload without a start code: its units
        // cannot be delimited and nothing was written, so it is no sample.
        if (size <= 0)
            return;
    } else {
        m_file.write(reinterpret_cast<const char*>(data), length);
    }
    uint64_t& last = audio ? m_lastAudio : m_lastVideo;
    int64_t d = 0;
    // A last time of 0 means there is no earlier sample, so the duration is 0. Jumps of more than
    // 3 seconds either way count as 40000 microseconds, which is 3600 ticks at a scale of 90000 or
    // 320 at 8000.
    if (last != 0) {
        const int64_t gap = static_cast<int64_t>(time - last);
        d = (gap > 3000000 || gap < -3000000) ? 40000 : gap;
    }
    const uint32_t scale = audio ? m_audioScale : m_videoScale;
    const int64_t duration = static_cast<int64_t>(scale * (static_cast<double>(d) / 1000000.0));
    trak->update_samle_info(offset, size, duration, !audio && type == 'I');
    last = time;
    if (!trak->has_reference_sample()) {
        if (!audio && type == 'I' && is_nal_codec(codec))
            trak->set_reference_sample(original, static_cast<size_t>(originalLength));
        else if (audio && codec == 10)
            trak->set_reference_sample(original, static_cast<size_t>(originalLength));
    }
    // Reached only for samples entered in the track above, which keeps the frame table in step
    // with the sample table.
    if (recordLength != 0)
        trak->add_extra_data(record, recordLength, type);
}

void mp4_muxer::build_root_atom()
{
    if (m_root != nullptr)
        return;
    m_root = new atom_basic(m_file, nullptr);
    atom_basic::add_child_atom(m_root, new atom_ftyp(m_file, this));
    m_mdat = new atom_mdat(m_file);
    atom_basic::add_child_atom(m_root, m_mdat);
    // Written now, before write_sample reads its first offset, so that samples land behind these
    // boxes.
    m_root->write_to_file();
}

namespace {
// Whichever track comes first creates the movie box and its header; the second one finds and
// shares them.
atom_basic* moov_of(atom_basic* root, mp4file& file, mp4_muxer* muxer)
{
    atom_basic* moov = root->find_child_atom("moov");
    if (moov == nullptr) {
        moov = new atom_basic(file, "moov");
        atom_basic::add_child_atom(root, moov);
    }
    if (moov->find_child_atom("mvhd") == nullptr)
        atom_basic::add_child_atom(moov, new atom_mvhd(file, muxer));
    return moov;
}
}  // namespace

void mp4_muxer::add_video_track(uint32_t timescale, int width, int height, int codec)
{
    // The scale and codec flags are set before any atom is built, because the atoms receive this
    // muxer in their constructors.
    m_videoScale = timescale;
    has_h264 = codec == 1 || codec == 2;
    has_h265 = codec == 7 || codec == 8;
    has_jpeg = codec == 4 || codec == 5;
    build_root_atom();
    atom_basic* moov = moov_of(m_root, m_file, this);
    atom_trak_video_ = new atom_trak(m_file, WZ_TRAK_VIDEO, codec, timescale, width, height, this);
    atom_basic::add_child_atom(moov, atom_trak_video_);
}

void mp4_muxer::add_audio_track(uint32_t rate, int channels, int bits, int codec)
{
    m_audioScale = rate;
    build_root_atom();
    atom_basic* moov = moov_of(m_root, m_file, this);
    atom_trak_audio_ = new atom_trak(m_file, WZ_TRAK_AUDIO, codec, rate, channels, bits, this);
    atom_basic::add_child_atom(moov, atom_trak_audio_);
}

// The box has a 16-byte head, then for each track a 24-byte entry followed by its table. Tracks
// without records are left out, and with none at all no box is written.
void mp4_muxer::write_free_tag()
{
    std::vector<atom_trak*> tracks;
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_})
        if (t != nullptr && !t->frame_table.empty())
            tracks.push_back(t);
    if (tracks.empty())
        return;
    uint64_t size = 16;
    for (atom_trak* t : tracks)
        size += 24 + t->frame_table.size();
    mp4::bytes_out o;
    o.u32(static_cast<uint32_t>(size));
    o.tag("free");
    o.u32(static_cast<uint32_t>(tracks.size()));
    o.u32(0);
    // Each entry stores its own file position, not that of its table. For a box at 10000 whose
    // first table has 480 bytes, the entries stand at 10016 and 10016 + 24 + 480 = 10520.
    int64_t pos = m_file.ftell() + 16;
    for (atom_trak* t : tracks) {
        o.u32(t->track_id);
        o.u32(static_cast<uint32_t>(t->sample_count));
        o.u32(static_cast<uint32_t>(t->frame_table.size()));
        o.u32(0);
        o.u64(static_cast<uint64_t>(pos));
        o.raw(t->frame_table.data(), t->frame_table.size());
        pos += 24 + static_cast<int64_t>(t->frame_table.size());
    }
    m_file.write(reinterpret_cast<const char*>(o.b.data()), static_cast<int>(o.b.size()));
}

// Can be called with no file open, as open and the destructor may do; it then returns 0. With a
// file open, -1 reports that a write failed.
int mp4_muxer::close()
{
    uint64_t S = 0;
    for (atom_trak* t : {atom_trak_video_, atom_trak_audio_}) {
        if (t == nullptr)
            continue;
        // The tracks must finish their chunks and atoms before the tree is written, and S gathers
        // the media size for the mdat box.
        t->build_chunks_write();
        t->build_atoms();
        S += t->total_bytes;
    }
    if (m_root != nullptr) {
        // A file whose samples did not all reach the disk gets no movie box, and one whose movie
        // box failed loses it again: no file claims to be complete when it is not.
        if (m_file.good()) {
            // Marks the end of the samples, so that truncating here drops both the movie box and
            // the free box.
            const int64_t dataEnd = m_file.ftell();
            m_root->write();
            m_root->update_size();
            m_root->write_to_file();
            m_mdat->update_file_size(S);
            write_free_tag();
            m_file.flush();
            if (!m_file.good())
                m_file.truncate(dataEnd);
        }
        delete_atom_tree(m_root);
        m_root = nullptr;
        m_mdat = nullptr;
    }
    // The tracks belonged to the tree just deleted, so these pointers must not outlive it.
    atom_trak_audio_ = atom_trak_video_ = nullptr;
    has_h264 = has_h265 = has_jpeg = false;
    next_track_id = 1;
    m_lastVideo = m_lastAudio = 0;
    m_videoAdded = m_audioAdded = false;
    m_firstSeen = m_streamChanged = false;
    m_pcm.clear();
    m_out.clear();
    m_scratch.clear();
    // Read before closing, since afterwards the file would no longer count as open.
    const bool wasOpen = m_file.is_open();
    m_file.close();
    return wasOpen && !m_file.good() ? -1 : 0;
}
