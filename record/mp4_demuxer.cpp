/*
 * Opens an MP4 recording and hands it back as a series of frames, each a frame head followed by
 * its payload. open() parses the boxes into an atom tree, and do_after_read_all then picks the
 * tracks and prepares one of two modes. In a plain file the sample tables give the offsets and the
 * trailing frame table gives the heads, while m_pos names the next byte to deliver. In a
 * fragmented file parse_default_atom gathers the samples from the "moof" boxes, two cursors walk
 * them, and the heads are built on delivery. A seek just sets this position state, and the next
 * ReadFrame does the reading.
 */
#include "mp4_demuxer.h"

#include "jt_extra_data.h"
#include "jt_frame.h"

#include <algorithm>
#include <cstring>

using mp4::be32;
using mp4::be64;

namespace {

constexpr size_t kFrameHead = wznet::kJtFrameHeadSize;
constexpr size_t kRecord = 48;
// Boxes nest five deep in a track; anything far deeper is hostile.
constexpr int kMaxDepth = 12;
// More fragment samples than this (or than the file has bytes) is not a real file.
constexpr size_t kMaxFragmentSamples = size_t(1) << 26;

// Codec numbers of the frame head whose samples deliver_plain converts from length prefixes to
// start codes. Among them are 2 and 8, which deliver_fragment_video writes for H.264 and H.265.
bool is_nal_codec(uint8_t codec) { return codec == 1 || codec == 2 || codec == 7 || codec == 8 || codec == 9 || codec == 10; }

// Box types are four bytes without a terminator, so they are compared by length and not as C
// strings.
bool type_is(const uint8_t* t, const char* want) { return std::memcmp(t, want, 4) == 0; }

// Maps a box type to a new atom, which the caller must link into the tree so that it gets freed. A
// null result means the box is skipped, either because its type is not listed or because it
// belongs to a track and none is being read.
atom_basic* make_atom(const uint8_t* t, mp4file& file, atom_trak* track)
{
    if (type_is(t, "moov"))
        return new atom_moov(file);
    if (type_is(t, "mdia"))
        return new atom_mdia(file);
    if (type_is(t, "minf"))
        return new atom_minf(file);
    if (type_is(t, "dinf"))
        return new atom_dinf(file);
    if (type_is(t, "stbl"))
        return new atom_stbl(file);
    if (type_is(t, "mvex"))
        return new atom_mvex(file);
    // The kind is not known yet. A track that is still neither video nor audio after parsing is
    // passed over in do_after_read_all.
    if (type_is(t, "trak"))
        return new atom_trak(file, WZ_TRAK_NONE, 0, 0, 0, 0, nullptr);
    if (type_is(t, "trex"))
        return new atom_trex(file);
    if (type_is(t, "mvhd"))
        return new atom_mvhd(file, nullptr);
    if (type_is(t, "ftyp"))
        return new atom_ftyp(file, nullptr);
    if (type_is(t, "mdat"))
        return new atom_mdat(file);
    if (type_is(t, "free"))
        return new atom_free(file);
    if (type_is(t, "stsd"))
        return new atom_stsd(file);
    if (type_is(t, "vmhd"))
        return new atom_vmhd(file);
    if (type_is(t, "smhd"))
        return new atom_smhd(file);
    // The rest describe one track and are only read inside one.
    if (track == nullptr)
        return nullptr;
    if (type_is(t, "tkhd"))
        return new atom_tkhd(file, *track, nullptr);
    if (type_is(t, "mdhd"))
        return new atom_mdhd(file, *track, nullptr);
    if (type_is(t, "hdlr"))
        return new atom_hdlr(file, *track);
    if (type_is(t, "stts"))
        return new atom_stts(file, *track);
    if (type_is(t, "stss"))
        return new atom_stss(file, *track);
    if (type_is(t, "stsc"))
        return new atom_stsc(file, *track);
    if (type_is(t, "stsz"))
        return new atom_stsz(file, *track);
    // Both chunk offset tables share one class. The type is set here, before the caller runs read,
    // so the atom already carries the name that tells 32-bit from 64-bit offsets.
    if (type_is(t, "stco") || type_is(t, "co64")) {
        auto* a = new atom_stco(file, *track);
        a->set_type(type_is(t, "co64") ? "co64" : "stco");
        return a;
    }
    return nullptr;
}

// Converts media time units to microseconds, rounded to the nearest with halves away from zero.
// With t = 3003 and scale 90000 the sum is 3003045000, which gives 33367. The scale must not be
// zero; parse_fmp4_file checks that before it calls.
int64_t to_us(int64_t t, uint32_t scale)
{
    // 128 bits, because a 64-bit time multiplied by a million can overflow 64 bits.
    const __int128 num = static_cast<__int128>(t) * 1000000;
    const __int128 half = scale / 2;
    // Division truncates toward zero, so a negative time is negated first to round the same way as
    // a positive one.
    const __int128 q = num >= 0 ? (num + half) / scale : -((-num + half) / scale);
    return static_cast<int64_t>(q);
}

}  // namespace

mp4_demuxer::mp4_demuxer(const char* path)
{
    if (path != nullptr)
        open(path);
}

mp4_demuxer::~mp4_demuxer() { close(); }

// Returns the object to its unopened state and can be called repeatedly; open() runs it first and
// again on each failure after the file was opened. The track and trex pointers point into the atom
// tree, so they are cleared along with it.
int mp4_demuxer::close()
{
    delete_atom_tree(m_root);
    m_root = nullptr;
    m_audio = m_video = nullptr;
    m_open = false;
    m_markDone = true;
    m_pendingSeek = 0;
    m_frameRate = 0;
    m_pos = 0;
    // No real offset has this value, so the next read_at is forced to seek.
    m_filePos = UINT64_MAX;
    m_order.clear();
    m_curTrack = 0;
    m_moofStart = m_baseOffset = m_nextBase = m_baseTime = 0;
    m_defDuration = m_defSize = m_defFlags = 0;
    m_videoTrex = m_audioTrex = nullptr;
    m_videoSamples.clear();
    m_audioSamples.clear();
    m_videoCursor = m_audioCursor = 0;
    m_file.close();
    return 0;
}

// Reads exactly n bytes at an absolute offset or fails. m_filePos remembers where the last read
// ended, so consecutive reads need no seek. Code that moves m_file directly must reset m_filePos
// to UINT64_MAX afterwards.
bool mp4_demuxer::read_at(uint64_t offset, uint8_t* buffer, size_t n)
{
    // Written as a subtraction because offset + n could wrap around for a huge offset.
    if (offset > static_cast<uint64_t>(m_size) || n > static_cast<uint64_t>(m_size) - offset)
        return false;
    if (n == 0)
        return true;
    if (offset != m_filePos && m_file.fseek(static_cast<int64_t>(offset), SEEK_SET) != 0) {
        m_filePos = UINT64_MAX;
        return false;
    }
    if (m_file.read(reinterpret_cast<char*>(buffer), static_cast<int>(n)) != 1) {
        m_filePos = UINT64_MAX;
        return false;
    }
    m_filePos = offset + n;
    return true;
}

// Looks for "IMKH" in the first 64 bytes (-5 when found) and for the frame magic in the last 64 (0
// when found, otherwise -6). open() refuses the file on -5 alone, so a file without the trailing
// magic still gets parsed.
int mp4_demuxer::get_mp4_file_type()
{
    uint8_t b[64];
    const size_t n = static_cast<size_t>(std::min<int64_t>(64, m_size));
    if (!read_at(0, b, n))
        return -6;
    static const uint8_t imkh[4] = {'I', 'M', 'K', 'H'}, magic[4] = {'W', 'Z', 'F', 'm'};
    if (std::search(b, b + n, imkh, imkh + 4) != b + n)
        return -5;
    if (!read_at(static_cast<uint64_t>(m_size) - n, b, n))
        return -6;
    return std::search(b, b + n, magic, magic + 4) != b + n ? 0 : -6;
}

// Returns 0 on success, the file's own error if it cannot be opened, -5 for an "IMKH" file, and
// otherwise the negative code of the parsing step that failed. m_open is set last, so a failed
// open leaves ReadFrame and the seeks refusing to work.
int mp4_demuxer::open(const char* path)
{
    close();
    const int rc = m_file.open(path, true);
    if (rc != 0)
        return rc;
    m_size = m_file.known_size();
    if (m_size < 0)
        m_size = m_file.size();
    if (m_size < 0 || get_mp4_file_type() == -5) {
        const bool imkh = m_size >= 0;
        close();
        return imkh ? -5 : -1;
    }
    m_filePos = UINT64_MAX;
    // The type check left the file near its end, and the box parser reads from the current
    // position.
    if (m_file.fseek(0, SEEK_SET) != 0) {
        close();
        return -1;
    }
    m_root = new atom_basic(m_file, nullptr);
    if (read_atom_tag(m_root, m_file, m_size, nullptr) != 0) {
        close();
        return -1;
    }
    // For a fragmented file the position matters here: read_atom_tag has left the file at the
    // first "moof", and the fragment parser carries on from there.
    const int result = do_after_read_all(m_size);
    m_filePos = UINT64_MAX;
    if (result != 0) {
        close();
        return result;
    }
    m_open = true;
    return 0;
}

// Reads the boxes in the next size bytes as children of parent. Returns 0 at the end of the range
// or of the file and -1 for a broken structure. A tail of fewer than 8 bytes cannot hold a box
// header and is ignored.
int mp4_demuxer::read_atom_tag(atom_basic* parent, mp4file& file, int64_t size, atom_trak* track)
{
    int depth = 0;
    // The depth comes from the chain of parents, so nested calls need no counter. It bounds the
    // recursion for boxes nested without end.
    for (atom_basic* a = parent; a != nullptr; a = a->parent())
        ++depth;
    if (depth > kMaxDepth || size < 0)
        return -1;
    int64_t consumed = 0;
    while (size - consumed >= 8) {
        const int64_t start = file.ftell();
        uint8_t h[16];
        if (start < 0 || file.read(reinterpret_cast<char*>(h), 8) != 1)
            return 0;  // the end of the file
        uint64_t boxSize = be32(h);
        int64_t head = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (boxSize == 1) {
            if (size - consumed < 16 || file.read(reinterpret_cast<char*>(h + 8), 8) != 1)
                return -1;
            boxSize = be64(h + 8);
            head = 16;
        } else if (boxSize == 0) {
            boxSize = static_cast<uint64_t>(size - consumed);  // runs to the end of its parent
        }
        if (boxSize < static_cast<uint64_t>(head) || boxSize > static_cast<uint64_t>(size - consumed))
            return -1;  // shorter than its header or longer than its parent
        consumed += head;
        const int64_t length = static_cast<int64_t>(boxSize) - head;
        // An empty box leaves the file right behind its header, where the next box starts, so
        // there is nothing to skip.
        if (length == 0)
            continue;
        const int64_t payload = start + head;
        // Fragments are not put into the tree. At the top level the first one ends this pass, and
        // the file goes back to its header so that parse_default_atom sees the whole box.
        if (type_is(h + 4, "moof") && parent->parent() == nullptr) {
            parent->fragmented = true;
            return file.fseek(start, SEEK_SET) == 0 ? 0 : -1;
        }
        if (atom_basic* atom = make_atom(h + 4, file, track)) {
            // Linked before it is read: the nested depth count follows the parent pointers, and if
            // the read fails the tree still frees the atom.
            atom_basic::add_child_atom(parent, atom);
            atom->set_file_position(payload);
            atom->read(length, track);
            if (atom->read_failed())
                return -1;
        }
        // Goes to the end of the box whatever its read consumed, so an atom that stops early
        // cannot shift the boxes after it.
        if (file.fseek(payload + length, SEEK_SET) != 0)
            return -1;
        consumed += length;
    }
    return 0;
}

// Builds the list SeekByTime searches, with the time of each key frame taken from byte 16 of its
// frame record. The "stss" table is used if it agrees with the number of 'I' and 'V' records;
// otherwise the records alone decide.
void mp4_demuxer::build_key_index()
{
    atom_trak& v = *m_video;
    v.key_index.clear();
    const size_t n = std::min(v.frame_records(), v.sample_index.size());
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        k += v.frame_record(i)[4] == 'I' || v.frame_record(i)[4] == 'V';
    const auto* stss = static_cast<const atom_stss*>(v.find_child_atom("stss"));
    // An equal count is not enough: each entry is a 1-based sample number and must lie in 1..n
    // before it may index the arrays below.
    if (stss != nullptr && stss->entries.size() == k && k != 0) {
        bool fits = true;
        for (uint32_t e : stss->entries)
            fits = fits && e >= 1 && e <= n;
        if (fits) {
            for (uint32_t e : stss->entries) {
                const uint64_t off = v.sample_index[e - 1].offset;
                // Both offsets are the same here, so a seek to such an entry leaves no second jump
                // pending.
                v.key_index.push_back({wznet::load_le64(v.frame_record(e - 1) + 16), off, off, false});
            }
            v.has_keyframes = static_cast<int32_t>(v.key_index.size());
            return;
        }
    }
    // Fallback from the records. For frames I(100), P(200), V(300) the 'V' entry gets key offset
    // 300 and start offset 100.
    uint64_t lastI = 0;
    bool haveI = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = v.frame_record(i);
        const uint64_t off = v.sample_index[i].offset;
        if (r[4] == 'I') {
            lastI = off;
            haveI = true;
            v.key_index.push_back({wznet::load_le64(r + 16), off, off, false});
        } else if (r[4] == 'V') {
            // A 'V' frame with no 'I' frame before it starts at itself.
            v.key_index.push_back({wznet::load_le64(r + 16), off, haveI ? lastI : off, false});
        }
    }
    v.has_keyframes = static_cast<int32_t>(v.key_index.size());
}

// Chooses the tracks and prepares reading for the mode that was found. Returns 0 when frames can
// be read, -2 when a file with a video track has no frame table, or when a fragmented file lacks
// its video track or video defaults and has no "free" box either, and -1 for other unusable files.
int mp4_demuxer::do_after_read_all(int64_t fileSize)
{
    std::vector<atom_basic*> traks;
    m_root->find_all_child_atom("trak", traks);
    for (atom_basic* a : traks) {
        auto* t = static_cast<atom_trak*>(a);
        // In a fragmented file the samples come from the fragments, so a track without an index is
        // normal there.
        if (!t->indexed && !m_root->fragmented)
            continue;  // a track without usable sample tables cannot be read
        // With several tracks of one kind the last one wins.
        if (t->kind == WZ_TRAK_VIDEO)
            m_video = t;
        else if (t->kind == WZ_TRAK_AUDIO)
            m_audio = t;
    }
    if (!m_root->fragmented) {
        auto* table = static_cast<atom_free*>(m_root->find_child_atom("free"));
        if (m_video == nullptr && (table == nullptr || m_audio == nullptr))
            return -1;
        if (table == nullptr)
            return -2;
        if (table->entries.empty())
            return -1;
        // Hands each track its records by track id. The first table with content is kept, and
        // later ones for the same id are ignored.
        for (atom_trak* t : {m_video, m_audio})
            if (t != nullptr)
                for (auto& e : table->entries)
                    if (e.track_id == t->track_id && t->frame_table.empty())
                        t->frame_table = std::move(e.table);
        atom_basic* mdat = m_root->find_child_atom("mdat");
        if (mdat == nullptr)
            return -1;
        // Every sample needs its frame head: a video track short of them refuses the file, an
        // audio track is left unread.
        if (m_video != nullptr && m_video->frame_records() < m_video->sample_index.size())
            return -1;
        if (m_audio != nullptr && m_audio->frame_records() < m_audio->sample_index.size())
            m_audio = nullptr;
        if (m_video == nullptr && m_audio == nullptr)
            return -1;
        // One list over both tracks in file order, which read_plain searches when neither track's
        // cursor matches m_pos. It is built after the audio track may have been dropped, so its
        // entries refer to tracks still in use.
        for (atom_trak* t : {m_video, m_audio})
            if (t != nullptr)
                for (size_t i = 0; i < t->sample_index.size(); ++i)
                    m_order.push_back({t->sample_index[i].offset, static_cast<uint32_t>(i), t == m_audio});
        std::sort(m_order.begin(), m_order.end(),
                  [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
        // Reading starts at the first media byte. If no sample begins exactly there, read_plain
        // moves on to the next one.
        m_pos = static_cast<uint64_t>(mdat->file_position());
        if (m_video != nullptr)
            build_key_index();
        return 0;
    }
    if (m_video == nullptr)
        return m_root->find_child_atom("free") == nullptr ? -2 : -1;
    std::vector<atom_basic*> trex;
    m_root->find_all_child_atom("trex", trex);
    for (atom_basic* a : trex) {
        auto* x = static_cast<const atom_trex*>(a);
        if (!x->valid)
            continue;
        if (m_audio != nullptr && x->track_id == m_audio->track_id)
            m_audioTrex = x;
        if (x->track_id == m_video->track_id)
            m_videoTrex = x;
    }
    // parse_tfhd needs the "trex" defaults for any field a fragment leaves out, so video without
    // them cannot be read.
    if (m_videoTrex == nullptr)
        return m_root->find_child_atom("free") == nullptr ? -2 : -1;
    return parse_fmp4_file(fileSize);
}

// Collects the samples of all fragments, checks that the tracks carry what the frame heads need,
// and converts the times to microseconds. Any gap in the video parameters, or in those of an audio
// track that is present, refuses the file.
int mp4_demuxer::parse_fmp4_file(int64_t fileSize)
{
    const int rc = parse_default_atom(fileSize, 0);
    atom_trak* v = m_video;
    atom_trak* a = m_audio;
    bool ok = rc >= 0 && v != nullptr && !m_videoSamples.empty() && v->codec_kind >= 0 && v->media_timescale != 0 &&
              v->read_width != 0 && v->read_height != 0;
    if (ok && a != nullptr)
        ok = a->codec_kind >= 0 && a->media_timescale != 0 && a->sample_size != 0 && a->sample_rate != 0 &&
             a->channel_count != 0;
    if (!ok) {
        m_videoSamples.clear();
        m_audioSamples.clear();
        return -1;
    }
    // Done after parsing, since until now the times are in each track's own time scale. The seeks
    // and frame heads rely on microseconds.
    for (auto& s : m_videoSamples)
        s.time = to_us(s.time, v->media_timescale);
    if (a != nullptr)
        for (auto& s : m_audioSamples)
            s.time = to_us(s.time, a->media_timescale);
    // Audio whose parameters an ADTS header cannot carry is not delivered.
    if (a != nullptr && (a->codec_kind != 3 || a->aac_profile > 3 || a->sampling_index > 12 || a->channel_config > 7))
        m_audioSamples.clear();
    // Average rate, truncated. 250 samples at 40 ms steps end at 9960000 us, which gives 25.1 and
    // so 25. A single sample at time 0 leaves the rate at 0.
    const int64_t last = m_videoSamples.back().time;
    m_frameRate = last > 0 ? static_cast<int>(m_videoSamples.size() * 1000000.0 / static_cast<double>(last)) : 0;
    return 0;
}

// Walks the boxes from the current position to end, descending into "moof" and "traf" and skipping
// unknown ones. The "tfhd", "tfdt" and "trun" boxes share state through members, so they take
// effect in file order. Returns 0 at the end, 1 when an empty run stops a track fragment, and -1
// if broken.
int mp4_demuxer::parse_default_atom(int64_t end, int depth)
{
    if (depth > 3)
        return -1;
    for (;;) {
        const int64_t at = m_file.ftell();
        if (at < 0 || end - at < 8)
            return 0;
        uint8_t h[16];
        if (m_file.read(reinterpret_cast<char*>(h), 8) != 1)
            return 0;
        uint64_t size = be32(h);
        int64_t head = 8;
        if (size == 1) {
            if (end - at < 16 || m_file.read(reinterpret_cast<char*>(h + 8), 8) != 1)
                return -1;
            size = be64(h + 8);
            head = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(end - at);
        }
        if (size < static_cast<uint64_t>(head) || size > static_cast<uint64_t>(end - at))
            return -1;
        const int64_t payloadEnd = at + static_cast<int64_t>(size);
        const int64_t length = static_cast<int64_t>(size) - head;
        if (length != 0) {
            int rc = 0;
            if (type_is(h + 4, "moof")) {
                // Until a run has been read, data without an explicit base is counted from the
                // start of this "moof" box, header included.
                m_moofStart = m_nextBase = at;
                rc = parse_default_atom(payloadEnd, depth + 1) < 0 ? -1 : 0;
            } else if (type_is(h + 4, "traf")) {
                rc = parse_default_atom(payloadEnd, depth + 1) < 0 ? -1 : 0;
            } else if (type_is(h + 4, "tfhd") || type_is(h + 4, "tfdt") || type_is(h + 4, "trun")) {
                std::vector<uint8_t> p(static_cast<size_t>(std::min<int64_t>(length, mp4::kMaxBoxRead)));
                // The buffer is capped before the length test, so an oversized box fails without a
                // huge allocation.
                if (length > mp4::kMaxBoxRead || m_file.read(reinterpret_cast<char*>(p.data()), static_cast<int>(length)) != 1)
                    return -1;
                if (type_is(h + 4, "tfhd")) {
                    rc = parse_tfhd(p);
                } else if (type_is(h + 4, "tfdt")) {
                    // Version 0 stores a 32-bit base time and later versions a 64-bit one, hence
                    // the two minimum lengths.
                    if (p.size() < 8 || (p[0] != 0 && p.size() < 12))
                        return -1;
                    m_baseTime = p[0] != 0 ? static_cast<int64_t>(be64(p.data() + 4)) : be32(p.data() + 4);
                } else {
                    rc = parse_trun(p);
                    if (rc == 1)
                        return 1;  // a run of no samples ends its track fragment
                }
            }
            if (rc < 0)
                return -1;
        }
        // Also brings the file back in step after a nested call that stopped early on an empty
        // run.
        if (m_file.fseek(payloadEnd, SEEK_SET) != 0)
            return -1;
    }
}

// Sets the current track, data base and sample defaults that the following "trun" boxes use. An id
// that matches neither chosen track, or a track without "trex" defaults, fails the whole parse.
int mp4_demuxer::parse_tfhd(const std::vector<uint8_t>& p)
{
    if (p.size() < 8)
        return -1;
    const uint32_t flags = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    const uint32_t id = be32(p.data() + 4);
    const atom_trex* trex = nullptr;
    if (id == m_video->track_id)
        trex = m_videoTrex;
    else if (m_audio != nullptr && id == m_audio->track_id)
        trex = m_audioTrex;
    if (trex == nullptr)
        return -1;
    m_curTrack = id;
    size_t at = 8;
    // Takes an optional field if its flag is set, or the fallback if not. at moves only past
    // fields that are present, so the calls must follow the order in the box. With flags 0x000009
    // the base is at byte 8 and the duration at byte 16.
    auto field = [&](uint32_t flag, size_t width, uint64_t fallback, uint64_t& out) {
        if (!(flags & flag)) {
            out = fallback;
            return true;
        }
        if (p.size() - at < width)
            return false;
        out = width == 8 ? be64(p.data() + at) : be32(p.data() + at);
        at += width;
        return true;
    };
    uint64_t base = 0, description = 0, duration = 0, size = 0, sampleFlags = 0;
    // Flag 0x020000 counts offsets from the "moof" box. Without it the base continues where the
    // data of the previous run ended.
    const uint64_t implicit = static_cast<uint64_t>((flags & 0x020000) ? m_moofStart : m_nextBase);
    // The sample description is not used later, but it has to be read to step over its four bytes.
    if (!field(0x000001, 8, implicit, base) || !field(0x000002, 4, trex->default_description, description) ||
        !field(0x000008, 4, trex->default_duration, duration) || !field(0x000010, 4, trex->default_size, size) ||
        !field(0x000020, 4, trex->default_flags, sampleFlags))
        return -1;
    m_baseOffset = static_cast<int64_t>(base);
    m_defDuration = static_cast<uint32_t>(duration);
    m_defSize = static_cast<uint32_t>(size);
    m_defFlags = static_cast<uint32_t>(sampleFlags);
    return 0;
}

// Appends the samples of one run to the list of the current track, so a "tfhd" must have come
// before it. Returns 1 for a run without samples, 0 when samples were added and -1 if the run is
// broken.
int mp4_demuxer::parse_trun(const std::vector<uint8_t>& p)
{
    const bool audio = m_audio != nullptr && m_curTrack == m_audio->track_id && m_curTrack != m_video->track_id;
    if (!audio && m_curTrack != m_video->track_id)
        return -1;
    std::vector<FragmentSample>& out = audio ? m_audioSamples : m_videoSamples;
    if (p.size() < 8)
        return -1;
    const uint32_t flags = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    const uint32_t count = be32(p.data() + 4);
    size_t at = 8;
    int32_t dataOffset = 0;
    uint32_t firstFlags = 0;
    if (flags & 0x000001) {
        if (p.size() - at < 4)
            return -1;
        dataOffset = static_cast<int32_t>(be32(p.data() + at));
        at += 4;
    }
    if (flags & 0x000004) {
        if (p.size() - at < 4)
            return -1;
        firstFlags = be32(p.data() + at);
        at += 4;
    }
    if (count == 0)
        return 1;
    // Each of the four per-sample fields takes 4 bytes if its flag is set. Flags 0x301 mean
    // duration and size, so per is 8 and 10 samples need 80 bytes after the data offset.
    const size_t per = 4 * ((flags & 0x100 ? 1 : 0) + (flags & 0x200 ? 1 : 0) + (flags & 0x400 ? 1 : 0) + (flags & 0x800 ? 1 : 0));
    // With per at 0 the payload says nothing about the count, so this cap is what keeps a small
    // box from reserving memory for billions of samples. The inner min stops the subtraction below
    // from wrapping.
    const size_t cap = std::min<size_t>(kMaxFragmentSamples, static_cast<size_t>(m_size));
    if ((per != 0 && count > (p.size() - at) / per) || count > cap - std::min(cap, out.size()))
        return -1;
    int64_t data = m_baseOffset + dataOffset;
    int64_t time = m_baseTime;
    out.reserve(out.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t duration = m_defDuration, size = m_defSize, sampleFlags = m_defFlags;
        if (flags & 0x100)
            duration = be32(p.data() + at), at += 4;
        if (flags & 0x200)
            size = be32(p.data() + at), at += 4;
        if (flags & 0x400)
            sampleFlags = be32(p.data() + at), at += 4;
        // The composition offset is stepped over, so the stored times are decode times.
        if (flags & 0x800)
            at += 4;
        if (i == 0 && (flags & 0x000004))
            sampleFlags = firstFlags;
        // Sample data outside the file is a broken fragment.
        if (data < 0 || data > m_size || size > m_size - data)
            return -1;
        // A video sample is a key frame unless it is marked as depending on others or as a
        // non-sync sample: 0x02000000 is a key, 0x01010000 is not. Every audio sample counts as a
        // key.
        const bool key = audio || !(sampleFlags & 0x01000000 || sampleFlags & 0x00010000);
        out.push_back({data, time, size, key});
        data += size;
        time += duration;
    }
    // The next track fragment that names no base starts from here.
    m_nextBase = data;
    return 0;
}

// Writes sample i as its stored frame head plus payload and moves m_pos and the track's cursor
// behind it. The length is added to size, not assigned, so the caller sets the start value. A
// buffer that is too small fails before any state changes.
int mp4_demuxer::deliver_plain(atom_trak& t, size_t i, uint8_t* out, int& size, size_t capacity)
{
    if (i >= t.sample_index.size() || i >= t.frame_records())
        return -1;
    const mp4_sample_index& s = t.sample_index[i];
    const uint8_t* r = t.frame_record(i);
    size_t total = 0;
    if (&t == m_video) {
        // With a capacity below the head size the subtraction wraps, and the second test catches
        // that case.
        if (s.size > capacity - kFrameHead || capacity < kFrameHead)
            return -1;
        std::memcpy(out, r, kFrameHead);
        // After a seek to a 'V' frame the 'I' frame delivered first is needed only for decoding.
        // The mark is applied to one video frame and then switched off.
        if (!m_markDone) {
            out[7] |= wznet::kJtFrameDecodeOnly;
            m_markDone = true;
        }
        if (!read_at(s.offset, out + kFrameHead, s.size))
            return -1;
        // Only whole units come back: a length prefix that runs past the sample ends it.
        const size_t n = is_nal_codec(out[5]) ? wz_write_mp4_to_annexb(out + kFrameHead, s.size) : s.size;
        // The length in the stored head is replaced, because the conversion may have cut an
        // incomplete unit off the end.
        wznet::store_le32(out + 12, static_cast<uint32_t>(n));
        total = kFrameHead + n;
        if (m_pendingSeek != 0) {
            // After a seek to a 'V' frame its 'I' frame comes first, then reading goes on at the 'V' frame.
            m_pos = m_pendingSeek;
            m_pendingSeek = 0;
        } else {
            m_pos = s.offset + s.size;
        }
    } else {
        size_t h = kFrameHead;
        // Byte 40 onward of an audio record may hold a small header that belongs in front of the
        // sample. An ADTS header is known by its sync bits. The pack header is known by 0, 1 and
        // the payload length in 16-bit words, so 320 bytes must show 160.
        if (r[5] == 10 && r[40] == 0xFF && (r[41] & 0xF0) == 0xF0)
            h = kFrameHead + 7;  // the ADTS header the sample was stored without
        else if (r[40] == 0 && r[41] == 1 && static_cast<int16_t>(wznet::load_le16(r + 42)) == static_cast<int16_t>(s.size / 2))
            h = kFrameHead + 4;  // the audio pack header
        if (capacity < h || s.size > capacity - h)
            return -1;
        std::memcpy(out, r, h);
        if (!read_at(s.offset, out + h, s.size))
            return -1;
        total = h + s.size;
        m_pos = s.offset + s.size;
    }
    // Lets read_plain find the following sample of this track without a search.
    t.read_cursor = i + 1;
    size += static_cast<int>(total);
    return 0;
}

// Delivers the sample at m_pos. In sequential reading one of the two cursors usually points at it
// already; the sorted list is the slower path, and its end is the end of the file's frames.
int mp4_demuxer::read_plain(uint8_t* out, int& size, size_t capacity)
{
    for (atom_trak* t : {m_video, m_audio}) {
        if (t == nullptr)
            continue;
        const size_t c = t->read_cursor;
        if (c < t->sample_index.size() && t->sample_index[c].offset == m_pos)
            return deliver_plain(*t, c, out, size, capacity);
    }
    // After a seek, or past bytes that belong to no sample: the next sample in the file.
    const auto it = std::lower_bound(m_order.begin(), m_order.end(), m_pos,
                                     [](const Placed& p, uint64_t pos) { return p.offset < pos; });
    if (it == m_order.end())
        return -1;
    return deliver_plain(it->audio ? *m_audio : *m_video, it->index, out, size, capacity);
}

// Builds a frame head for the next video sample, since fragmented files are read without stored
// ones.
int mp4_demuxer::deliver_fragment_video(uint8_t* out, int& size, size_t capacity)
{
    const atom_trak& v = *m_video;
    const FragmentSample& s = m_videoSamples[m_videoCursor];
    const uint32_t number = static_cast<uint32_t>(m_videoCursor);
    // Moved on before the checks, so a sample that cannot be delivered is passed over by the next
    // call instead of failing again and again.
    ++m_videoCursor;
    if (v.codec_kind < 0 || v.codec_kind > 2 || capacity < kFrameHead || s.size > capacity - kFrameHead)
        return -1;
    if (!read_at(static_cast<uint64_t>(s.offset), out + kFrameHead, s.size))
        return -1;
    // Stricter than deliver_plain: units that do not fill the sample exactly make the frame fail.
    if (v.codec_kind <= 1 && wz_write_mp4_to_annexb(out + kFrameHead, s.size) != s.size)
        return -1;
    std::memset(out, 0, kFrameHead);
    std::memcpy(out, "WZFm", 4);
    out[4] = s.key ? 'I' : 'P';
    // From the track's codec kind to the frame head's number: H.264 is 2, H.265 is 8 and "mp4v" is
    // 4.
    out[5] = v.codec_kind == 0 ? 2 : v.codec_kind == 1 ? 8 : 4;
    wznet::store_le32(out + 8, number);
    wznet::store_le32(out + 12, s.size);
    wznet::store_le64(out + 16, static_cast<uint64_t>(s.time));
    wznet::store_le64(out + 24, static_cast<uint64_t>(s.time));
    wznet::store_le16(out + 32, static_cast<uint16_t>(v.read_width));
    wznet::store_le16(out + 34, static_cast<uint16_t>(v.read_height));
    out[36] = static_cast<uint8_t>(m_frameRate);
    size += static_cast<int>(kFrameHead + s.size);
    return 0;
}

// Delivers the next AAC sample with a frame head and a 7-byte ADTS header in front, because MP4
// stores AAC samples without one. As with video, the cursor moves on even if this fails.
int mp4_demuxer::deliver_fragment_audio(uint8_t* out, int& size, size_t capacity)
{
    const atom_trak& a = *m_audio;
    const FragmentSample& s = m_audioSamples[m_audioCursor];
    const uint32_t number = static_cast<uint32_t>(m_audioCursor);
    ++m_audioCursor;
    const size_t h = kFrameHead + 7;
    // The ADTS length field has 13 bits and includes the header, so 8184 sample bytes are the most
    // that fit.
    if (a.codec_kind != 3 || capacity < h || s.size > capacity - h || s.size + 7 > 8191)
        return -1;
    if (!read_at(static_cast<uint64_t>(s.offset), out + h, s.size))
        return -1;
    const uint32_t len = s.size + 7;
    uint8_t* adts = out + kFrameHead;
    adts[0] = 0xFF;
    adts[1] = 0xF1;
    // Two bits of profile, four of sampling index and the top bit of the channel configuration.
    // Profile 1, index 4 and two channels give 0x50, and the next byte then starts with 0x80.
    adts[2] = static_cast<uint8_t>((a.aac_profile << 6) | (a.sampling_index << 2) | (a.channel_config >> 2));
    adts[3] = static_cast<uint8_t>(((a.channel_config & 3) << 6) | (len >> 11));
    // The length is spread over three bytes. For 207 its top two bits are 0, this byte is 0x19 and
    // the last three bits make the next one 0xFF. The ones filling the rest are the buffer
    // fullness value for a variable rate.
    adts[4] = static_cast<uint8_t>(len >> 3);
    adts[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    adts[6] = 0xFC;
    std::memset(out, 0, kFrameHead);
    std::memcpy(out, "WZFm", 4);
    out[4] = 'A';
    out[5] = 10;
    wznet::store_le32(out + 8, number);
    wznet::store_le32(out + 12, len);
    wznet::store_le64(out + 16, static_cast<uint64_t>(s.time));
    wznet::store_le64(out + 24, static_cast<uint64_t>(s.time));
    wznet::store_le32(out + 32, a.sample_rate);
    out[36] = static_cast<uint8_t>(a.channel_count);
    out[37] = static_cast<uint8_t>(a.sample_size);
    wznet::store_le16(out + 38, static_cast<uint16_t>(len));
    size += static_cast<int>(h + s.size);
    return 0;
}

// Merges the two sample lists by file offset, with video first on a tie. Returns -1 once both are
// used up.
int mp4_demuxer::read_fragmented(uint8_t* out, int& size, size_t capacity)
{
    // A sample longer than an ADTS frame can say is passed over.
    while (m_audioCursor < m_audioSamples.size() && m_audioSamples[m_audioCursor].size + 7 > 8191)
        ++m_audioCursor;
    const bool videoLeft = m_videoCursor < m_videoSamples.size();
    const bool audioLeft = m_audioCursor < m_audioSamples.size();
    if (videoLeft && (!audioLeft || m_audioSamples[m_audioCursor].offset >= m_videoSamples[m_videoCursor].offset))
        return deliver_fragment_video(out, size, capacity);
    if (audioLeft)
        return deliver_fragment_audio(out, size, capacity);
    return -1;
}

// Delivers the next frame in file order and adds its length to size. A negative result can mean
// the end, a buffer that is too small or a failed read.
int mp4_demuxer::ReadFrame(void* frame, int& size, size_t capacity)
{
    if (!m_open || frame == nullptr)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(frame);
    return fragmented() ? read_fragmented(out, size, capacity) : read_plain(out, size, capacity);
}

// Moves to the first key frame at or after the time, not to the one before it. Returns -1 and
// leaves the position alone if there is none. Times are microseconds in a fragmented file and
// those of the frame records otherwise.
int mp4_demuxer::SeekByTime(uint64_t time)
{
    if (!m_open)
        return -1;
    if (fragmented()) {
        for (size_t i = 0; i < m_videoSamples.size(); ++i) {
            const FragmentSample& v = m_videoSamples[i];
            if (!v.key || v.time < static_cast<int64_t>(time))
                continue;
            m_videoCursor = i;
            // Audio resumes at its first sample stored behind the key frame. If there is none it
            // stays at the end, so no earlier audio is delivered.
            m_audioCursor = m_audioSamples.size();
            for (size_t k = 0; k < m_audioSamples.size(); ++k)
                if (m_audioSamples[k].offset >= v.offset) {
                    m_audioCursor = k;
                    break;
                }
            return 0;
        }
        return -1;
    }
    if (m_video == nullptr) {
        // An audio-only file: the first audio frame at or after the time.
        for (size_t i = 0; i < m_audio->sample_index.size(); ++i)
            if (wznet::load_le64(m_audio->frame_record(i) + 16) >= time) {
                m_pos = m_audio->sample_index[i].offset;
                m_pendingSeek = 0;
                return 0;
            }
        return -1;
    }
    const auto& keys = m_video->key_index;
    const size_t n = std::min(keys.size(), static_cast<size_t>(std::max(0, m_video->has_keyframes)));
    for (size_t i = 0; i < n; ++i) {
        const mp4_key_index& k = keys[i];
        if (k.time < time || k.excluded)
            continue;
        m_pos = k.start_offset;
        // The key frame needs an earlier 'I' frame. That one is read first and marked as
        // decode-only, then deliver_plain jumps to m_pendingSeek and skips whatever lies between
        // the two.
        if (k.start_offset != k.key_offset) {
            m_pendingSeek = k.key_offset;
            m_markDone = false;
        } else {
            m_pendingSeek = 0;
        }
        return 0;
    }
    return -1;
}

// Turns a zero-based key frame number into its time and leaves the rest to SeekByTime. The landing
// point is therefore the first usable key frame at or after that time, which can be another one if
// times repeat or the entry is excluded.
int mp4_demuxer::SeekByKeyFrameIndex(int index)
{
    if (!m_open || index < 0)
        return -1;
    int seen = 0;
    if (fragmented()) {
        for (const FragmentSample& s : m_videoSamples)
            if (s.key && seen++ == index)
                return SeekByTime(static_cast<uint64_t>(std::max<int64_t>(0, s.time)));
        return -1;
    }
    if (m_video == nullptr)
        return -1;
    const size_t n = std::min(m_video->frame_records(), m_video->sample_index.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = m_video->frame_record(i);
        // The type test comes first, so seen grows only on key frames.
        if ((r[4] == 'I' || r[4] == 'V') && seen++ == index)
            return SeekByTime(wznet::load_le64(r + 16));
    }
    return -1;
}

// Counts 'I' and 'V' records in a plain file and not key_index entries, so a key frame excluded by
// GetTimeRange is still included. The range matches the numbering of SeekByKeyFrameIndex.
int mp4_demuxer::get_total_key_frame_count() const
{
    if (!m_open)
        return 0;
    int n = 0;
    if (fragmented()) {
        for (const FragmentSample& s : m_videoSamples)
            n += s.key;
        return n;
    }
    if (m_video == nullptr)
        return 0;
    const size_t records = std::min(m_video->frame_records(), m_video->sample_index.size());
    for (size_t i = 0; i < records; ++i)
        n += m_video->frame_record(i)[4] == 'I' || m_video->frame_record(i)[4] == 'V';
    return n;
}

// Gives the times of the first and last frame, from video if there is any and otherwise from
// audio. For a fragmented file the range starts at 0. This is not a pure query: it can change how
// the next frame is marked and which key frames a seek may use.
int mp4_demuxer::GetTimeRange(uint64_t& start, uint64_t& end)
{
    if (!m_open)
        return -1;
    if (fragmented()) {
        if (m_videoSamples.empty())
            return -1;
        start = 0;
        end = static_cast<uint64_t>(std::max<int64_t>(0, m_videoSamples.back().time));
        return 0;
    }
    atom_trak* t = m_video != nullptr ? m_video : m_audio;
    const size_t n = t == nullptr ? 0 : std::min(t->frame_records(), t->sample_index.size());
    if (n == 0)
        return -1;
    start = wznet::load_le64(t->frame_record(0) + 16);
    // If the second frame is a 'V' frame, the first one serves only to decode it. The range then
    // starts at the 'V' frame, the next video frame delivered gets the decode-only mark, and the
    // first key entry is closed to seeks.
    if (t == m_video && n > 1 && t->frame_record(1)[4] == 'V') {
        start = wznet::load_le64(t->frame_record(1) + 16);
        m_markDone = false;
        if (!t->key_index.empty())
            t->key_index.front().excluded = true;
    }
    end = wznet::load_le64(t->frame_record(n - 1) + 16);
    return 0;
}
