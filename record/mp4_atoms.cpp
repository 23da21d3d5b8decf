/*
 * Builds an MP4 box tree for writing and parses one back into per-track fields and a sample index.
 * On the writing side a track collects sample records, build_chunks_write groups them into chunks
 * and build_atoms creates the child boxes. Then write() renders each box into its own bytes,
 * update_size() patches the sizes from the leaves up, and write_to_file() emits parents before
 * children, so these three must run in that order. On the reading side each box's read() pulls its
 * payload from the shared file and stores values in its atom_trak. Once the nested boxes are done,
 * build_chunks_read joins the sample tables into sample_index.
 */
#include "mp4_atoms.h"

#include "jt_extra_data.h"
#include "mp4_demuxer.h"
#include "mp4_muxer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>

using mp4::bytes_out;

namespace {

// Writes the 3x3 identity transform that movie and track headers carry. The first two columns are
// 16.16 fixed point and the last is 2.30, which is why 1.0 appears as 0x00010000 twice but as
// 0x40000000 at the end.
void unity_matrix(bytes_out& o)
{
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        o.u32(v);
}

}  // namespace

// ---------------------------------------------------------------- atom_basic

atom_basic::atom_basic(mp4file& file, const char* type) : m_file(file) { set_type(type); }

atom_basic::~atom_basic() = default;

// Clears the four bytes first, so a null or empty type leaves them zero. write() reads that as a
// box without a header, which puts only its children in the file. A non-empty type must have at
// least four bytes.
void atom_basic::set_type(const char* type)
{
    std::memset(m_type, 0, sizeof m_type);
    if (type != nullptr && type[0] != 0)
        std::memcpy(m_type, type, 4);
}

// Takes over the rendered box, header included. m_ownLen counts these bytes alone; children are
// added in update_size(). The first four bytes must be the size field, because update_size()
// overwrites them.
void atom_basic::set_own(std::vector<uint8_t> bytes)
{
    m_bytes = std::move(bytes);
    m_hasBytes = true;
    m_ownLen = static_cast<int>(m_bytes.size());
}

// Makes the box vanish from the output: with no bytes and a zero own length it adds nothing to its
// parent's size and write_to_file() emits nothing for it.
void atom_basic::leave_out()
{
    m_bytes.clear();
    m_hasBytes = false;
    m_ownLen = 0;
}

void atom_basic::write_children()
{
    for (atom_basic* c : m_children)
        c->write();
}

// Default for plain containers such as mdia or stbl: they hold no bytes of their own, so only the
// length of an 8-byte header is noted and write_to_file() makes that header from m_type and
// m_total. Boxes with fields override this and call set_own().
void atom_basic::write()
{
    if (!m_hasBytes)
        m_ownLen = m_type[0] != 0 ? 8 : 0;
    write_children();
}

void atom_basic::read(int64_t, atom_trak*) {}

// Depth-first search in document order: a child is tested before its own descendants, and a whole
// branch is searched before the next sibling. The first match wins; null means the type occurs
// nowhere below this box. The box itself is not tested.
atom_basic* atom_basic::find_child_atom(const char* type)
{
    for (atom_basic* c : m_children) {
        if (std::memcmp(c->m_type, type, 4) == 0)
            return c;
        if (atom_basic* found = c->find_child_atom(type))
            return found;
    }
    return nullptr;
}

// Same walk as find_child_atom, but it goes on after a match and also looks inside the matching
// box. Results are appended, so what out already holds stays.
void atom_basic::find_all_child_atom(const char* type, std::vector<atom_basic*>& out)
{
    for (atom_basic* c : m_children) {
        if (std::memcmp(c->m_type, type, 4) == 0)
            out.push_back(c);
        c->find_all_child_atom(type, out);
    }
}

// Computes sizes bottom up and stores the big-endian total in the rendered bytes. For example, an
// stsd with 16 own bytes and one 100-byte entry gets 116. Call it after write(), since rendering
// replaces the bytes and with them any patched size.
uint32_t atom_basic::update_size()
{
    uint32_t total = static_cast<uint32_t>(m_ownLen);
    for (atom_basic* c : m_children)
        total += c->update_size();
    m_total = total;
    if (m_hasBytes && m_bytes.size() >= 4) {
        m_bytes[0] = static_cast<uint8_t>(total >> 24);
        m_bytes[1] = static_cast<uint8_t>(total >> 16);
        m_bytes[2] = static_cast<uint8_t>(total >> 8);
        m_bytes[3] = static_cast<uint8_t>(total);
    }
    return total;
}

// Emits the box at the current file position, own bytes first and then children, and remembers the
// position in m_pos. m_total must be up to date, as it becomes the size in a generated header.
void atom_basic::write_to_file()
{
    if (m_written)
        return;
    // Only a box that has bytes is marked as written. One without a header can be visited again,
    // which lets children added since the last call go out while those already written return at
    // once.
    if (m_ownLen != 0)
        m_written = true;
    m_pos = m_file.ftell();
    if (m_hasBytes && m_ownLen != 0) {
        m_file.write(reinterpret_cast<const char*>(m_bytes.data()), m_ownLen);
    } else if (m_ownLen != 0) {
        uint8_t h[8] = {static_cast<uint8_t>(m_total >> 24), static_cast<uint8_t>(m_total >> 16),
                        static_cast<uint8_t>(m_total >> 8), static_cast<uint8_t>(m_total)};
        std::memcpy(h + 4, m_type, 4);
        m_file.write(reinterpret_cast<const char*>(h), 8);
    }
    for (atom_basic* c : m_children)
        c->write_to_file();
}

// Deletes the descendants from the bottom up. The list of children is not cleared, so the box must
// not be used afterwards; delete_atom_tree deletes it straight away.
void atom_basic::delete_child_atom()
{
    for (atom_basic* c : m_children) {
        c->delete_child_atom();
        delete c;
    }
}

// Links both ways and hands ownership to the parent: the child must come from new and belong to
// one parent only, since delete_atom_tree deletes it through this list.
void atom_basic::add_child_atom(atom_basic* parent, atom_basic* child)
{
    child->m_parent = parent;
    parent->m_children.push_back(child);
}

void delete_atom_tree(atom_basic* root)
{
    if (root == nullptr)
        return;
    root->delete_child_atom();
    delete root;
}

// ---------------------------------------------------------------- file-level boxes

atom_ftyp::atom_ftyp(mp4file& file, mp4_muxer* muxer) : atom_basic(file, "ftyp")
{
    bytes_out o;
    o.head("ftyp");
    o.tag("isom");
    o.u32(512);
    o.tag("isom");
    o.tag("iso2");
    // The avc1 brand is claimed only while writing a file whose muxer carries H.264; with a null
    // muxer or a file open for reading it is left out.
    if (muxer != nullptr && muxer->has_h264 && !file.is_read())
        o.tag("avc1");
    o.tag("mp41");
    set_own(std::move(o.b));
    // The size is filled in here already, as the brands are final once the box is constructed.
    update_size();
}

atom_mdat::atom_mdat(mp4file& file) : atom_basic(file, "mdat")
{
    // An empty 8-byte free box sits in front of the mdat header. It reserves the room that
    // update_file_size() needs to turn the header into the 16-byte form without moving any media
    // data.
    const uint8_t b[16] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    set_own(std::vector<uint8_t>(b, b + 16));
}

// Patches the mdat size once the payload length S is known, then returns to the former file
// position. It relies on m_pos, so the box must have been written by write_to_file() before.
void atom_mdat::update_file_size(uint64_t S)
{
    const int64_t here = m_file.ftell();
    bytes_out o;
    // The size counts the header too. Up to S + 8 = 0xFFFFFFFF the 32-bit field suffices and only
    // the four bytes at m_pos + 8 change. From there on, the free box and the old header are
    // overwritten together by one 16-byte header: size 1, the type, then the 64-bit size S + 16.
    if (S + 8 >= (uint64_t(1) << 32)) {
        o.u32(1);
        o.tag("mdat");
        o.u64(S + 16);
        m_file.fseek(m_pos, SEEK_SET);
    } else {
        o.u32(static_cast<uint32_t>(S + 8));
        m_file.fseek(m_pos + 8, SEEK_SET);
    }
    m_file.write(reinterpret_cast<const char*>(o.b.data()), static_cast<int>(o.b.size()));
    m_file.fseek(here, SEEK_SET);
}

// Track duration in milliseconds, rounded up so that the last part of a millisecond is not cut
// off: 1001 ticks at 30000 per second are 33.37 ms and give 34. A zero timescale or a duration
// that is not positive gives 0.
uint64_t mp4_duration_ms(const atom_trak& t)
{
    if (t.timescale == 0 || t.duration <= 0)
        return 0;
    // 128 bits keep the multiplication by 1000 from overflowing for any 64-bit duration.
    const unsigned __int128 d = static_cast<unsigned __int128>(t.duration) * 1000;
    return static_cast<uint64_t>((d + t.timescale - 1) / t.timescale);
}

void atom_mvhd::write()
{
    uint64_t duration = 0;
    uint32_t next = 1;
    uint64_t created = 0;
    // The movie lasts as long as its longer track. Both are compared in milliseconds because each
    // track counts in its own timescale, and 1000 is then written as the movie timescale.
    if (m_muxer != nullptr) {
        for (atom_trak* t : {m_muxer->atom_trak_video_, m_muxer->atom_trak_audio_})
            if (t != nullptr)
                duration = std::max(duration, mp4_duration_ms(*t));
        next = m_muxer->next_track_id;
        created = m_muxer->creation_time;
    }
    // Version 1 widens the times to 64 bits. The switch comes at 0xFFFFFFFF because that value in
    // a 32-bit field means an unknown duration.
    const bool v1 = duration > 0xFFFFFFFEull;
    bytes_out o;
    o.full_head("mvhd", v1 ? 1 : 0, 0);
    if (v1) {
        o.u64(created);
        o.u64(0);
        o.u32(1000);
        o.u64(duration);
    } else {
        o.u32(static_cast<uint32_t>(created));
        o.u32(0);
        o.u32(1000);
        o.u32(static_cast<uint32_t>(duration));
    }
    o.u32(0x00010000);
    o.u16(0x0100);
    o.zeros(10);
    unity_matrix(o);
    o.zeros(24);
    o.u32(next);
    set_own(std::move(o.b));
    write_children();
}

// Renders the track header. Its duration is in the movie timescale, thus milliseconds, while
// atom_mdhd gives the same length in the track's own timescale.
void atom_tkhd::write()
{
    const uint64_t duration = m_trak.sample_count > 0 ? mp4_duration_ms(m_trak) : 0;
    const bool v1 = duration >= 0x7FFFFFFFull;
    const uint64_t created = m_muxer != nullptr ? m_muxer->creation_time : 0;
    bytes_out o;
    // Flags 3 marks the track as enabled and used in the presentation; players may skip a track
    // without them.
    o.full_head("tkhd", v1 ? 1 : 0, 3);
    if (v1) {
        o.u64(created);
        o.u64(0);
        o.u32(m_trak.track_id);
        o.u32(0);
        o.u64(duration);
    } else {
        o.u32(static_cast<uint32_t>(created));
        o.u32(0);
        o.u32(m_trak.track_id);
        o.u32(0);
        o.u32(static_cast<uint32_t>(duration));
    }
    o.zeros(8);
    o.u16(0);
    o.u16(0);
    // Volume in 8.8 fixed point: 1.0 for audio, 0 for other tracks.
    o.u16(m_trak.kind == WZ_TRAK_AUDIO ? 0x0100 : 0);
    o.u16(0);
    unity_matrix(o);
    const bool video = m_trak.kind == WZ_TRAK_VIDEO;
    // Width and height are 16.16 fixed point, so 1920 is stored as 0x07800000.
    o.u32(video ? m_trak.width << 16 : 0);
    o.u32(video ? m_trak.height << 16 : 0);
    set_own(std::move(o.b));
    write_children();
}

// ---------------------------------------------------------------- sample tables

void atom_stts::write()
{
    // Run-length coding of the durations in decoding order: 40, 40, 30 becomes (2, 40), (1, 30).
    // Only neighbours are merged, so a duration that comes back later starts a new run.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto& s : trak_.samples) {
        const uint32_t d = static_cast<uint32_t>(s.duration);
        if (!runs.empty() && runs.back().second == d)
            ++runs.back().first;
        else
            runs.push_back({1, d});
    }
    bytes_out o;
    o.full_head("stts", 0, 0);
    o.u32(static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) {
        o.u32(r.first);
        o.u32(r.second);
    }
    set_own(std::move(o.b));
    write_children();
}

void atom_stss::write()
{
    bytes_out o;
    o.full_head("stss", 0, 0);
    // The count comes from has_keyframes while the entries come from the flags, so both must
    // change together, as update_samle_info does.
    o.u32(static_cast<uint32_t>(trak_.has_keyframes));
    uint32_t n = 0;
    for (const auto& s : trak_.samples) {
        // Sample numbers start at 1, hence the increment before the test.
        ++n;
        if (s.flags & 1)
            o.u32(n);
    }
    set_own(std::move(o.b));
    write_children();
}

// Lists a chunk only when its sample count differs from that of the chunk before. Chunks of 3, 3
// and 2 samples give the entries (1, 3) and (3, 2), and a reader applies an entry until the next
// one begins. build_chunks_write must have run.
void atom_stsc::write()
{
    bytes_out entries;
    uint32_t count = 0;
    int32_t last = -1;
    for (const auto& s : trak_.samples) {
        // Chunk number 0 marks a sample that does not start a chunk; the first sample of each
        // chunk carries the data for the whole chunk.
        if (s.chunk_number == 0)
            continue;
        if (count == 0 || s.samples_in_chunk != last) {
            entries.u32(static_cast<uint32_t>(s.chunk_number));
            entries.u32(static_cast<uint32_t>(s.samples_in_chunk));
            entries.u32(1);
            last = s.samples_in_chunk;
            ++count;
        }
    }
    bytes_out o;
    o.full_head("stsc", 0, 0);
    o.u32(count);
    o.raw(entries.b.data(), entries.b.size());
    set_own(std::move(o.b));
    write_children();
}

// Writes one common size when every record has the same size per frame, otherwise a table. A
// record may stand for several frames of equal size: 320 bytes in 2 frames count as two samples of
// 160.
void atom_stsz::write()
{
    bool same = !trak_.samples.empty();
    uint64_t frames = 0;
    uint32_t first = 0;
    for (size_t i = 0; i < trak_.samples.size(); ++i) {
        const auto& s = trak_.samples[i];
        const uint32_t per = s.frames != 0 ? s.size / s.frames : 0;
        if (i == 0)
            first = per;
        else if (per != first)
            same = false;
        frames += s.frames;
    }
    bytes_out o;
    o.full_head("stsz", 0, 0);
    if (same) {
        // A zero in this field would announce a per-sample table, so the common size has to be at
        // least 1.
        o.u32(static_cast<int32_t>(first) <= 0 ? 1 : first);
        o.u32(static_cast<uint32_t>(frames));
    } else {
        o.u32(0);
        o.u32(static_cast<uint32_t>(frames));
        for (const auto& s : trak_.samples)
            for (uint32_t k = 0; k < s.frames; ++k)
                o.u32(s.frames != 0 ? s.size / s.frames : 0);
    }
    set_own(std::move(o.b));
    write_children();
}

void atom_stco::write()
{
    // The last sample decides between 32-bit and 64-bit offsets for the whole table, which relies
    // on samples being recorded in rising file order. No samples means stco.
    const bool co64 = !trak_.samples.empty() &&
                      trak_.data_offset_base + trak_.samples.back().offset >= (uint64_t(1) << 32);
    // The stored type has to follow the choice, because searches by type compare m_type and not
    // the rendered bytes.
    set_type(co64 ? "co64" : "stco");
    bytes_out o;
    o.full_head(co64 ? "co64" : "stco", 0, 0);
    o.u32(static_cast<uint32_t>(trak_.chunk_count));
    for (const auto& s : trak_.samples) {
        if (s.chunk_number == 0)
            continue;
        // Sample offsets are relative to data_offset_base, so the base must be final before
        // write() runs.
        const uint64_t off = trak_.data_offset_base + s.offset;
        if (co64)
            o.u64(off);
        else
            o.u32(static_cast<uint32_t>(off));
    }
    set_own(std::move(o.b));
    write_children();
}

// ---------------------------------------------------------------- sample descriptions

void atom_stsd::write()
{
    bytes_out o;
    o.full_head("stsd", 0, 0);
    // Each child is one sample entry, so the entry count is the number of children.
    o.u32(static_cast<uint32_t>(m_children.size()));
    set_own(std::move(o.b));
    write_children();
}

void atom_video::write()
{
    bytes_out o;
    o.head(m_type);
    // Fixed layout of a visual sample entry: reserved bytes, data reference 1 (the single dref
    // entry), then the picture size. The two 0x00480000 values are 72 dpi in 16.16 fixed point,
    // and 0x0018 is a depth of 24 bits.
    o.zeros(6);
    o.u16(1);
    o.zeros(16);
    o.u16(trak_.width & 0xFFFF);
    o.u16(trak_.height & 0xFFFF);
    o.u32(0x00480000);
    o.u32(0x00480000);
    o.u32(0);
    o.u16(1);
    o.zeros(32);
    o.u16(0x0018);
    o.u16(0xFFFF);
    set_own(std::move(o.b));
    write_children();
}

atom_audio::atom_audio(mp4file& f, atom_trak& t, const uint8_t type[4]) : atom_table(f, t, nullptr)
{
    // The code is kept as four raw bytes because some of the values chosen in build_stbl_tag
    // contain a zero byte; it must never be handled as a C string.
    std::memcpy(m_entry, type, 4);
}

void atom_audio::write()
{
    bytes_out o;
    // Placeholder for the box size, which update_size() fills in later.
    o.u32(0);
    o.raw(m_entry, 4);
    o.zeros(6);
    o.u16(1);
    o.u16(trak_.codec == 3 ? 1 : 0);
    o.zeros(6);
    o.u16(trak_.channels);
    o.u16(trak_.bits);
    o.u32(0);
    // The rate is 16.16 fixed point, so its whole part has 16 bits. 48000 fits; 96000 does not and
    // is written as 0.
    o.u16(trak_.timescale < 65536 ? trak_.timescale : 0);
    o.u16(0);
    set_own(std::move(o.b));
    write_children();
}

// Derives the decoder configuration from the start of the stream kept in reference_sample. The
// parameter sets must therefore lie within the part that set_reference_sample retained.
void atom_avcC::write()
{
    uint8_t rec[1024];
    // n goes in as the room in rec and comes back as the record length.
    int32_t n = sizeof rec;
    wz_extra_data_h264(trak_.reference_sample.data(), static_cast<int32_t>(trak_.reference_sample.size()), rec, &n);
    if (n <= 0) {
        // Without a record the whole box is dropped, rather than written with an empty
        // configuration.
        leave_out();
        return;
    }
    bytes_out o;
    o.head("avcC");
    o.raw(rec, static_cast<size_t>(n));
    set_own(std::move(o.b));
    write_children();
}

// Works like atom_avcC, but for H.265: the record is built from the reference sample, and the box
// is left out if that fails.
void atom_hvcC::write()
{
    uint8_t rec[1024];
    int32_t n = sizeof rec;
    wz_extra_data_h265(trak_.reference_sample.data(), static_cast<int32_t>(trak_.reference_sample.size()), rec, &n);
    if (n <= 0) {
        leave_out();
        return;
    }
    bytes_out o;
    o.head("hvcC");
    o.raw(rec, static_cast<size_t>(n));
    set_own(std::move(o.b));
    write_children();
}

// Renders the MPEG-4 elementary stream descriptor. For audio, the two configuration bytes come
// from the ADTS header at the start of the reference sample; if that is not valid, or for video,
// the decoder-specific part is left out and the lengths shrink by 7.
void atom_esds::write()
{
    uint8_t asc[2] = {};
    const bool haveAsc = m_audio && convert_adts_to_raw(trak_.reference_sample.data(),
                                                        static_cast<int>(trak_.reference_sample.size()), asc) == 2;
    const bool dsi = m_audio && haveAsc;
    // Writes a descriptor length in the four-byte form, seven bits per byte with the top bit
    // meaning that more follows. Only the last byte carries the value, so n must stay below 128.
    auto len = [](bytes_out& o, uint32_t n) {
        o.u8(0x80), o.u8(0x80), o.u8(0x80), o.u8(n);
    };
    bytes_out o;
    o.full_head("esds", 0, 0);
    o.u8(0x03);
    // Each nested descriptor costs 5 bytes for tag and length. The outer one holds 3 + (5 + 13) +
    // (5 + 1) = 27 bytes; the decoder-specific part adds 5 + 2, giving 34 here and 20 below.
    // Change these numbers together with the fields.
    len(o, dsi ? 34 : 27);
    o.u16(trak_.track_id & 0xFFFF);
    o.u8(0);
    o.u8(0x04);
    len(o, dsi ? 20 : 13);
    o.u8(m_audio ? 0x40 : 0x6C);
    o.u8(m_audio ? 0x15 : 0x11);
    o.u24(0);
    o.u32(0);
    o.u32(0);
    if (dsi) {
        o.u8(0x05);
        len(o, 2);
        o.u8(asc[0]);
        o.u8(asc[1]);
    }
    o.u8(0x06);
    len(o, 1);
    o.u8(0x02);
    set_own(std::move(o.b));
    write_children();
}

// Null or empty input keeps the metadata set before.
void atom_dfLa::set_metadata(const uint8_t* bytes, size_t length)
{
    if (bytes != nullptr && length != 0)
        m_metadata.assign(bytes, bytes + length);
}

void atom_dfLa::write()
{
    bytes_out o;
    o.full_head("dfLa", 0, 0);
    o.raw(m_metadata.data(), m_metadata.size());
    set_own(std::move(o.b));
    write_children();
}

// ---------------------------------------------------------------- media headers

void atom_mdhd::write()
{
    // The test looks at the raw duration, in ticks of the track's timescale; version 1 then uses
    // 64-bit times.
    const bool v1 = trak_.duration >= 0x7FFFFFFF;
    const uint64_t created = m_muxer != nullptr ? m_muxer->creation_time : 0;
    const uint64_t duration = trak_.sample_count > 0 ? static_cast<uint64_t>(trak_.duration) : 0;
    bytes_out o;
    o.full_head("mdhd", v1 ? 1 : 0, 0);
    if (v1) {
        o.u64(created);
        o.u64(created);
        o.u32(trak_.timescale);
        o.u64(duration);
    } else {
        o.u32(static_cast<uint32_t>(created));
        o.u32(static_cast<uint32_t>(created));
        o.u32(trak_.timescale);
        o.u32(static_cast<uint32_t>(duration));
    }
    o.u16(trak_.language);
    o.u16(0);
    set_own(std::move(o.b));
    write_children();
}

void atom_hdlr::write()
{
    const bool video = trak_.kind == WZ_TRAK_VIDEO;
    bytes_out o;
    o.full_head("hdlr", 0, 0);
    o.u32(0);
    o.tag(video ? "vide" : "soun");
    o.zeros(12);
    const char* name = video ? "VideoHandler" : "SoundHandler";
    // 13 bytes are the 12 letters plus the closing zero. Both names have the same length, so a new
    // name needs its own count.
    o.raw(reinterpret_cast<const uint8_t*>(name), 13);
    set_own(std::move(o.b));
    write_children();
}

void atom_vmhd::write()
{
    bytes_out o;
    o.full_head("vmhd", 0, 1);
    o.zeros(8);
    set_own(std::move(o.b));
    write_children();
}

void atom_smhd::write()
{
    bytes_out o;
    o.full_head("smhd", 0, 0);
    o.zeros(4);
    set_own(std::move(o.b));
    write_children();
}

// Declares a single data reference. Flag 1 on the url entry says that the media is in this same
// file, so no address follows and the entry is just 12 bytes.
void atom_dref::write()
{
    bytes_out o;
    o.full_head("dref", 0, 0);
    o.u32(1);
    o.u32(12);
    o.tag("url ");
    o.u32(1);
    set_own(std::move(o.b));
    write_children();
}

// ---------------------------------------------------------------- track

atom_trak::atom_trak(mp4file& file, WZTrakType k, int c, uint32_t ts, int a, int b, mp4_muxer* m)
    : atom_basic(file, "trak"), kind(k), codec(static_cast<uint32_t>(c)), timescale(ts), muxer(m)
{
    // a and b mean width and height for video, but channels and bits per sample for audio.
    if (kind == WZ_TRAK_VIDEO) {
        width = static_cast<uint32_t>(a);
        height = static_cast<uint32_t>(b);
    } else if (kind == WZ_TRAK_AUDIO) {
        channels = static_cast<uint32_t>(a);
        bits = static_cast<uint32_t>(b);
    }
    // A track gets its number only when writing. The counter moves on with each track, so the
    // next_track_id that mvhd writes stays one above the highest number given here. While reading,
    // tkhd supplies the number.
    if (muxer != nullptr && file.is_open() && !file.is_read()) {
        track_id = muxer->next_track_id++;
        reference_sample_length = 1024;
    }
}

// Appends a sample record and keeps the totals in step. duration is the gap since the previous
// sample; a negative value means unknown and repeats the previous duration. Gaps of 40 and then 30
// leave both samples at 30 and a total of 60: the first sample's provisional 40 is taken out
// again. Returns size unchanged.
int atom_trak::update_samle_info(int64_t offset, int size, int64_t duration, bool key)
{
    // Grows by doubling plus a fixed reserve, so long recordings seldom copy the table.
    if (samples.size() == samples.capacity())
        samples.reserve(samples.size() * 2 + 2048);
    // Each sample's duration runs to the next sample: a new sample's gap belongs to the one
    // before it, and the last sample keeps the gap before it.
    if (duration < 0)
        duration = samples.empty() ? 0 : static_cast<int64_t>(samples.back().duration);
    if (!samples.empty()) {
        // The parameter hides the member of the same name, so the track total has to be reached
        // through this->.
        this->duration -= static_cast<int64_t>(samples.back().duration);
        samples.back().duration = static_cast<uint64_t>(duration);
        this->duration += duration;
    }
    mp4_sample_record r;
    r.offset = static_cast<uint64_t>(offset);
    r.duration = static_cast<uint64_t>(duration);
    r.size = static_cast<uint32_t>(size);
    // atom_stss tests bit 0 to find keyframes.
    r.flags = key ? 1 : 2;
    samples.push_back(r);
    if (key)
        ++has_keyframes;
    ++sample_count;
    total_bytes += static_cast<uint64_t>(size);
    this->duration += duration;
    return size;
}

void atom_trak::add_extra_data(const uint8_t* record, int length, int)
{
    if (record == nullptr || length <= 0)
        return;
    // Capacity is reckoned in whole records of the current length: twice those present plus 2048.
    // With 100 records of 24 bytes that makes room for 2248 of them.
    if (frame_table.capacity() < frame_table.size() + static_cast<size_t>(length))
        frame_table.reserve((frame_table.size() / static_cast<size_t>(length) * 2 + 2048) * static_cast<size_t>(length));
    frame_table.insert(frame_table.end(), record, record + length);
}

// Keeps only the first bytes of the sample, up to reference_sample_length or 1024 when that is 0.
// The avcC, hvcC and esds boxes are later derived from this copy, so it must be set before
// write().
void atom_trak::set_reference_sample(const uint8_t* data, size_t n)
{
    reference_sample.assign(data, data + std::min(n, reference_sample_length != 0 ? reference_sample_length : 1024));
}

// Groups neighbouring samples into chunks, marking only the first sample of each with chunk number
// and sample count. Call it once all samples are in: a second call returns at once because
// chunk_count is set, and later samples would stay outside any chunk.
void atom_trak::build_chunks_write()
{
    if (chunk_count != 0 || samples.empty())
        return;
    size_t first = 0;
    uint64_t bytes = samples[0].size;
    samples[0].chunk_number = 1;
    samples[0].samples_in_chunk = 1;
    chunk_count = 1;
    for (size_t i = 1; i < samples.size(); ++i) {
        mp4_sample_record& s = samples[i];
        // A sample joins the chunk only if it starts exactly where the chunk ends and the chunk
        // stays within 1048575 bytes. Adjacent samples of 600000, 400000 and 100000 bytes give a
        // chunk of 1000000 and a second one of 100000. Data of another track in between also
        // starts a new chunk.
        if (s.offset == samples[first].offset + bytes && bytes + s.size <= 0xFFFFF) {
            ++samples[first].samples_in_chunk;
            bytes += s.size;
        } else {
            s.chunk_number = samples[first].chunk_number + 1;
            s.samples_in_chunk = 1;
            ++chunk_count;
            first = i;
            bytes = s.size;
        }
    }
}

// Creates the boxes below trak, without rendering them; a track with no samples gets none. Call it
// once, after the last sample, since a second call would add a second set and the need for stss is
// decided here.
void atom_trak::build_atoms()
{
    if (samples.empty())
        return;
    add_child_atom(this, new atom_tkhd(m_file, *this, muxer));
    atom_basic* mdia = new atom_basic(m_file, "mdia");
    add_child_atom(this, mdia);
    add_child_atom(mdia, new atom_mdhd(m_file, *this, muxer));
    add_child_atom(mdia, new atom_hdlr(m_file, *this));
    atom_basic* minf = new atom_basic(m_file, "minf");
    add_child_atom(mdia, minf);
    if (kind == WZ_TRAK_AUDIO)
        add_child_atom(minf, new atom_smhd(m_file));
    else
        add_child_atom(minf, new atom_vmhd(m_file));
    atom_basic* dinf = new atom_basic(m_file, "dinf");
    add_child_atom(minf, dinf);
    add_child_atom(dinf, new atom_dref(m_file));
    build_stbl_tag(minf);
}

void atom_trak::build_stbl_tag(atom_basic* minf)
{
    atom_basic* stbl = new atom_basic(m_file, "stbl");
    add_child_atom(minf, stbl);
    atom_stsd* stsd = new atom_stsd(m_file);
    add_child_atom(stbl, stsd);
    if (kind == WZ_TRAK_AUDIO) {
        // Codes that the switch does not know leave the entry type as four zero bytes.
        uint8_t type[4] = {0, 0, 0, 0};
        switch (codec) {
        case 0: std::memcpy(type, "\x6D\x73\x00\x01", 4); break;
        case 1: std::memcpy(type, "alaw", 4); break;
        case 2: std::memcpy(type, "ulaw", 4); break;
        case 3: std::memcpy(type, "\x6D\x73\x00\x61", 4); break;
        case 10: std::memcpy(type, "mp4a", 4); break;
        case 200: std::memcpy(type, "fLaC", 4); break;
        default: break;
        }
        atom_audio* entry = new atom_audio(m_file, *this, type);
        add_child_atom(stsd, entry);
        if (codec == 10)
            add_child_atom(entry, new atom_esds(m_file, *this, true));
        else if (codec == 200)
            add_child_atom(entry, new atom_dfLa(m_file, *this));
    } else if (muxer != nullptr && m_file.is_open() && !m_file.is_read()) {
        // The muxer's flags choose the video entry, with H.264 tested before H.265 and JPEG. If
        // none is set, stsd stays empty.
        if (muxer->has_h264) {
            atom_video* entry = new atom_video(m_file, *this, "avc1");
            add_child_atom(stsd, entry);
            add_child_atom(entry, new atom_avcC(m_file, *this));
        } else if (muxer->has_h265) {
            atom_video* entry = new atom_video(m_file, *this, "hvc1");
            add_child_atom(stsd, entry);
            add_child_atom(entry, new atom_hvcC(m_file, *this));
        } else if (muxer->has_jpeg) {
            atom_video* entry = new atom_video(m_file, *this, "mp4v");
            add_child_atom(stsd, entry);
            add_child_atom(entry, new atom_esds(m_file, *this, false));
        }
    }
    add_child_atom(stbl, new atom_stts(m_file, *this));
    // When every sample is a keyframe the table is left out, because a missing stss tells readers
    // exactly that.
    if (kind == WZ_TRAK_VIDEO && has_keyframes != 0 && has_keyframes < sample_count)
        add_child_atom(stbl, new atom_stss(m_file, *this));
    add_child_atom(stbl, new atom_stsc(m_file, *this));
    add_child_atom(stbl, new atom_stsz(m_file, *this));
    add_child_atom(stbl, new atom_stco(m_file, *this));
}

// ---------------------------------------------------------------- reading

bool atom_basic::read_payload(int64_t length, std::vector<uint8_t>& out)
{
    if (length < 0 || length > mp4::kMaxBoxRead)
        return false;
    out.resize(static_cast<size_t>(length));
    return length == 0 || m_file.read(reinterpret_cast<char*>(out.data()), static_cast<int>(length)) == 1;
}

void atom_container::read(int64_t length, atom_trak* track)
{
    if (mp4_demuxer::read_atom_tag(this, m_file, length, track) != 0)
        fail_read();
}

void atom_trak::read(int64_t length, atom_trak*)
{
    // Passing this as the track makes every nested box store its values here. The index is built
    // only after all of them are read, since the tables may come in any order.
    if (mp4_demuxer::read_atom_tag(this, m_file, length, this) != 0) {
        fail_read();
        return;
    }
    indexed = build_chunks_read();
}

void atom_tkhd::read(int64_t length, atom_trak* track)
{
    std::vector<uint8_t> p;
    if (track == nullptr || !read_payload(length, p))
        return;
    // Version 1 has 8-byte times: 4 + 8 + 8 = 20 bytes precede the track number, against 4 + 4 + 4
    // = 12 in version 0. The size check below keeps a truncated box from being read past its end.
    const size_t at = p.size() >= 1 && p[0] == 1 ? 20 : 12;
    if (p.size() >= at + 4)
        track->track_id = mp4::be32(p.data() + at);
}

void atom_mdhd::read(int64_t length, atom_trak* track)
{
    std::vector<uint8_t> p;
    if (track == nullptr || !read_payload(length, p))
        return;
    // The timescale sits behind the two times, at the same offsets as the track number in tkhd.
    const size_t at = p.size() >= 1 && p[0] == 1 ? 20 : 12;
    if (p.size() >= at + 4)
        track->media_timescale = mp4::be32(p.data() + at);
}

void atom_hdlr::read(int64_t length, atom_trak* track)
{
    std::vector<uint8_t> p;
    if (track == nullptr || !read_payload(length, p) || p.size() < 12)
        return;
    // The handler type follows version, flags and a 4-byte field. Other handler types leave kind
    // as it was.
    if (std::memcmp(p.data() + 8, "vide", 4) == 0)
        track->kind = WZ_TRAK_VIDEO;
    else if (std::memcmp(p.data() + 8, "soun", 4) == 0)
        track->kind = WZ_TRAK_AUDIO;
}

void atom_free::read(int64_t length, atom_trak*)
{
    // Other tools' "free" boxes are padding: only a box that can hold one entry is a frame table.
    if (length < 80)
        return;
    std::vector<uint8_t> p;
    if (!read_payload(length, p))
        return;
    const uint32_t n = mp4::be32(p.data());
    size_t at = 8;
    // n is not trusted: the loop ends when fewer than 24 bytes remain. at never exceeds the
    // payload size, so the unsigned subtractions cannot wrap. Entries found before a break are
    // kept.
    for (uint32_t e = 0; e < n; ++e) {
        if (p.size() - at < 24)
            break;
        const uint32_t id = mp4::be32(p.data() + at);
        const uint32_t bytes = mp4::be32(p.data() + at + 8);
        at += 24;
        if (bytes > p.size() - at)
            break;  // an entry that runs past the box ends the list
        entries.push_back({id, std::vector<uint8_t>(p.begin() + at, p.begin() + at + bytes)});
        at += bytes;
    }
}

// Stores the defaults that fragments use for samples without values of their own. valid stays
// unset when the box is shorter than its 24 fixed bytes.
void atom_trex::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (length < 24 || !read_payload(length, p))
        return;
    track_id = mp4::be32(p.data() + 4);
    default_description = mp4::be32(p.data() + 8);
    default_duration = mp4::be32(p.data() + 12);
    default_size = mp4::be32(p.data() + 16);
    default_flags = mp4::be32(p.data() + 20);
    valid = true;
}

namespace {
// Entry count at payload offset 4 and entries of `width` bytes from offset `first`: the count, or
// -1 when the entries do not fit the payload.
int64_t table_count(const std::vector<uint8_t>& p, size_t first, size_t width)
{
    if (p.size() < first)
        return -1;
    // The comparison divides the remaining room instead of multiplying n, so a huge count cannot
    // overflow and pass. With 8-byte entries and 80 bytes left, at most 10 are accepted.
    const uint64_t n = mp4::be32(p.data() + 4);
    return n <= (p.size() - first) / width ? static_cast<int64_t>(n) : -1;
}
}  // namespace

void atom_stts::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (!read_payload(length, p))
        return;
    const int64_t n = table_count(p, 8, 8);
    if (n < 0)
        return;
    entries.reserve(static_cast<size_t>(n));
    int64_t samples = 0, duration = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* e = p.data() + 8 + 8 * i;
        entries.push_back({mp4::be32(e), mp4::be32(e + 4)});
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t count = static_cast<int32_t>(entries[i].first);
        // With 300 samples of 40 ticks and a single last one of 90000, the average of 40 is below
        // 9000, so the last one counts as 40 and the total is 12040. Only the total is adjusted;
        // entries keep the stored value, and build_chunks_read uses those.
        int64_t delta = static_cast<int32_t>(entries[i].second);
        // One long last sample (a recording stopped and resumed) does not stretch the duration.
        if (i == n - 1 && i != 0 && count == 1 && samples > 100 && duration / samples < delta / 10)
            delta = duration / samples;
        samples += static_cast<int64_t>(entries[i].first);
        duration += count * delta;
    }
    // The sum of the counts may exceed 32 bits, so it is capped.
    trak_.sample_count = static_cast<int32_t>(std::min<int64_t>(samples, INT32_MAX));
    trak_.duration = duration;
    valid = true;
}

void atom_stss::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (!read_payload(length, p))
        return;
    const int64_t n = table_count(p, 8, 4);
    if (n < 0)
        return;
    // An empty table is valid: it says that no sample is a keyframe, unlike a missing box, which
    // says that all are.
    valid = true;
    if (n == 0)
        return;
    trak_.has_keyframes = static_cast<int32_t>(n);
    entries.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        entries.push_back(mp4::be32(p.data() + 8 + 4 * i));
}

void atom_stsc::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (!read_payload(length, p))
        return;
    const int64_t n = table_count(p, 8, 12);
    if (n < 0)
        return;
    entries.reserve(static_cast<size_t>(n));
    // Keeps the first chunk and the samples per chunk; the description index in the last four
    // bytes of each entry is skipped.
    for (int64_t i = 0; i < n; ++i)
        entries.push_back({mp4::be32(p.data() + 8 + 12 * i), mp4::be32(p.data() + 12 + 12 * i)});
    valid = true;
}

void atom_stsz::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (!read_payload(length, p) || p.size() < 12)
        return;
    constant = mp4::be32(p.data() + 4);
    count = mp4::be32(p.data() + 8);
    // A non-zero common size means no table follows. Otherwise the count has to fit the payload
    // before memory is reserved for it.
    if (constant == 0) {
        if (count > (p.size() - 12) / 4)
            return;
        sizes.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            sizes.push_back(mp4::be32(p.data() + 12 + 4 * i));
    }
    trak_.samples_to_index = count;
    valid = true;
}

void atom_stco::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (!read_payload(length, p))
        return;
    // One class reads both forms; the box type decides whether an offset takes 4 or 8 bytes.
    const bool co64 = std::memcmp(m_type, "co64", 4) == 0;
    const int64_t n = table_count(p, 8, co64 ? 8 : 4);
    if (n < 0)
        return;
    offsets.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        offsets.push_back(co64 ? mp4::be64(p.data() + 8 + 8 * i) : mp4::be32(p.data() + 8 + 4 * i));
    valid = true;
}

namespace {
// Compares four characters without regard to case, as sample entry codes are matched that way
// here. a must have four readable bytes.
bool same_type(const uint8_t* a, const char* b)
{
    for (int i = 0; i < 4; ++i)
        if (std::tolower(a[i]) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// Offsets count from the entry's size field: 8 bytes of header, 8 of reserved data and reference
// index, and 16 more come before the width. The caller ensures 36 bytes.
void atom_stsd::parse_stsd_video(atom_trak& t, const uint8_t* e)
{
    t.read_width = mp4::be16(e + 32);
    t.read_height = mp4::be16(e + 34);
}

void atom_stsd::parse_stsd_audio(atom_trak& t, const uint8_t* e)
{
    t.channel_count = mp4::be16(e + 24);
    t.sample_size = mp4::be16(e + 26);
    // Only the whole part of the 16.16 rate is read. An esds that follows may replace it, as well
    // as the channel count.
    t.sample_rate = mp4::be16(e + 32);
}

void atom_stsd::read(int64_t length, atom_trak* track)
{
    if (track == nullptr)
        return;
    atom_trak& t = *track;
    // Cleared first, so a failed or partial read leaves zeros rather than old values. With several
    // entries the later ones overwrite the earlier.
    t.read_width = t.read_height = t.avg_bitrate = t.channel_count = t.sample_size = 0;
    t.aac_profile = t.sampling_index = t.sample_rate = t.channel_config = 0;
    std::vector<uint8_t> p;
    if (!read_payload(length, p) || p.size() < 8)
        return;
    const uint32_t n = mp4::be32(p.data() + 4);
    size_t at = 8;
    for (uint32_t i = 0; i < n && p.size() - at >= 8; ++i) {
        const uint8_t* e = p.data() + at;
        const uint32_t size = mp4::be32(e);
        // The walk stays inside the payload and inside each entry.
        if (size < 8 || size > p.size() - at)
            break;
        const uint8_t* type = e + 4;
        if (same_type(type, "avc1") || same_type(type, "hvc1") || same_type(type, "hev1") || same_type(type, "hevc") ||
            same_type(type, "mp4v")) {
            t.codec_kind = same_type(type, "avc1") ? 0 : same_type(type, "mp4v") ? 2 : 1;
            if (size >= 36)
                parse_stsd_video(t, e);
        } else if (same_type(type, "fLaC") || same_type(type, "mp4a")) {
            if (same_type(type, "fLaC"))
                t.codec_kind = 4;
            if (size >= 36) {
                parse_stsd_audio(t, e);
                // The esds box is looked for right behind the 36-byte audio entry. Its declared
                // size must cover its header and stay inside the entry, because its payload is
                // parsed from memory and not from the file.
                if (size - 36 >= 9 && mp4::be32(e + 36) >= 8 && mp4::be32(e + 36) <= size - 36 && same_type(e + 40, "esds")) {
                    auto* esds = new (std::nothrow) atom_esds(m_file, t, true);
                    if (esds != nullptr) {
                        // The tree takes ownership before parsing, so the box is freed even if its
                        // content is rejected.
                        add_child_atom(this, esds);
                        esds->read(mp4::be32(e + 36) - 8, e + 44);
                    }
                }
            }
        }
        at += size;
    }
}

namespace {

// Bit reader over bytes in memory that reads zeros past the end.
class Bits {
public:
    Bits(const uint8_t* p, size_t n) : m_p(p), m_n(n * 8) {}
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v <<= 1;
            if (m_at < m_n)
                v |= (m_p[m_at >> 3] >> (7 - (m_at & 7))) & 1;
            // The position advances even past the end, so left() can become negative; that is why
            // it is signed.
            ++m_at;
        }
        return v;
    }
    uint32_t peek(int n)
    {
        const size_t at = m_at;
        const uint32_t v = u(n);
        m_at = at;
        return v;
    }
    void skip(size_t n) { m_at += n; }
    int64_t left() const { return static_cast<int64_t>(m_n) - static_cast<int64_t>(m_at); }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
};

const uint32_t kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Five bits, with 31 as an escape for six more: 31 followed by 4 yields 36.
uint32_t object_type(Bits& b)
{
    const uint32_t t = b.u(5);
    return t == 31 ? 32 + b.u(6) : t;
}

// Index 15 announces an explicit 24-bit rate. Indexes 13 and 14 have no rate and give 0.
uint32_t sample_rate(Bits& b, uint32_t& index)
{
    index = b.u(4);
    return index == 15 ? b.u(24) : kAacRates[index];
}

struct Asc {
    uint32_t object = 0, index = 0, rate = 0, ext_rate = 0, chan_config = 0, channels = 0;
    bool sbr = false;
};

// AudioSpecificConfig (ISO/IEC 14496-3); false on a value the syntax does not allow.
bool parse_asc(const uint8_t* p, size_t n, Asc& a)
{
    static const uint8_t channels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    // The bytes 12 10 (hex) read as 00010 0100 0010: object type 2, rate index 4 for 44100 Hz, and
    // channel configuration 2.
    Bits b(p, n);
    a.object = object_type(b);
    a.rate = sample_rate(b, a.index);
    a.chan_config = b.u(4);
    if (a.chan_config >= 8)
        return false;
    a.channels = channels[a.chan_config];
    const bool mp3on4 = (b.peek(3) & 0x03) && !(b.peek(12) & 0x3F);
    // With SBR signalled up front, a second rate and the real object type follow. Type 5 with
    // index 7, then index 4 and type 2, gives rate 22050, ext_rate 44100 and object 2.
    if (a.object == 5 || (a.object == 29 && !mp3on4)) {
        uint32_t ext = 0;
        a.sbr = true;
        a.ext_rate = sample_rate(b, ext);
        a.object = object_type(b);
    }
    if (a.object == 36) {
        b.skip(5);
        if (b.peek(24) != 0x414C53)  // "ALS"
            b.skip(24);
        // The lossless configuration carries its own rate and channel count, which replace those
        // read above. 112 bits cover the fields read here: marker, rate, sample count and
        // channels.
        if (b.left() < 112 || b.u(32) != 0x414C5300)
            return false;
        a.rate = b.u(32);
        if (a.rate == 0)
            return false;
        b.skip(32);
        a.channels = b.u(16) + 1;
        a.chan_config = 0;
    }
    if (!a.sbr) {
        // SBR may also be signalled behind the main configuration. The 11-bit marker 0x2B7 is
        // looked for bit by bit, as its position depends on what precedes it.
        while (b.left() > 15) {
            if (b.peek(11) == 0x2B7) {
                b.skip(11);
                if (object_type(b) == 5 && b.u(1)) {
                    uint32_t ext = 0;
                    a.sbr = true;
                    a.ext_rate = sample_rate(b, ext);
                }
                break;
            }
            b.skip(1);
        }
    }
    return true;
}

// Descriptor parsing over the payload of an "esds" box.
struct Descr {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    // Turns false on the first read past the end and stays so, which lets the caller check once
    // after several reads. at never exceeds n.
    bool ok = true;
    uint32_t u8()
    {
        if (at >= n) {
            ok = false;
            return 0;
        }
        return p[at++];
    }
    void skip(size_t k)
    {
        if (k > n - at) {
            ok = false;
            at = n;
        } else {
            at += k;
        }
    }
    // Seven bits per byte, at most four bytes, ending at the first byte with a clear top bit: 80
    // 80 80 22 (hex) is 34, the form that atom_esds::write produces.
    uint32_t len()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t c = u8();
            v = (v << 7) | (c & 0x7F);
            if (!(c & 0x80))
                break;
        }
        return v;
    }
    uint32_t tag(uint32_t& length)
    {
        const uint32_t t = u8();
        length = len();
        return t;
    }
};

}  // namespace

void atom_esds::read(int64_t length, atom_trak*)
{
    std::vector<uint8_t> p;
    if (read_payload(length, p))
        read(length, p.data());
}

// Walks the descriptors down to the decoder-specific data. Returns -1 on malformed input and 0
// otherwise, also when there is no configuration to read. avg_bitrate is stored before the
// configuration is looked at, so it survives a later failure.
int atom_esds::read(int64_t length, const uint8_t* payload)
{
    if (payload == nullptr || length < 0)
        return -1;
    Descr d{payload, static_cast<size_t>(length)};
    uint32_t l = 0;
    d.skip(4);
    uint32_t tag = d.tag(l);
    if (tag == 3) {
        d.skip(2);
        const uint32_t flags = d.u8();
        // Three flag bits announce optional fields, which must be skipped in this order to reach
        // the next descriptor: a 2-byte reference, a string preceded by its length, and another
        // 2-byte reference.
        if (flags & 0x80)
            d.skip(2);
        if (flags & 0x40)
            d.skip(d.u8());
        if (flags & 0x20)
            d.skip(2);
    } else {
        d.skip(2);
    }
    if (d.tag(l) != 4 || !d.ok)
        return -1;
    const uint32_t object = d.u8();
    // Skips stream type, buffer size and maximum bit rate; the average follows.
    d.skip(1 + 3 + 4);
    uint32_t avg = 0;
    for (int i = 0; i < 4; ++i)
        avg = (avg << 8) | d.u8();
    if (!d.ok)
        return -1;
    trak_.avg_bitrate = avg;
    const bool aac = object == 0x40 || object == 0x66 || object == 0x67 || object == 0x68;
    tag = d.tag(l);
    if (tag != 5 || object == 0x69 || object == 0x6B || !d.ok)
        return 0;
    // The length has to fit the bytes that remain, since parse_asc reads directly from this
    // memory.
    if (l == 0 || l > (1u << 30) || l > d.n - d.at)
        return -1;
    const uint8_t* config = d.p + d.at;
    if (!aac)
        return 0;
    trak_.codec_kind = 3;
    Asc a;
    // The fields below are filled in even when parsing fails; only the return value tells the
    // difference.
    const bool ok = parse_asc(config, l, a);
    trak_.channel_count = a.channels;
    if (a.object == 29 && a.index < 3)
        trak_.sample_rate = std::array<uint32_t, 3>{44100, 48000, 32000}[a.index];
    else
        trak_.sample_rate = a.ext_rate != 0 ? a.ext_rate : a.rate;
    // The ADTS profile number is one less than the object type, so type 2 becomes 1.
    trak_.aac_profile = a.object - 1;
    trak_.sampling_index = a.index;
    trak_.channel_config = a.chan_config;
    return ok ? 0 : -1;
}

// Joins the tables into one record per sample with type, size, file offset and duration. False
// means a required table is missing or invalid, or a sample lies outside the file; sample_index
// may then be partly filled.
bool atom_trak::build_chunks_read()
{
    // The casts rely on each of these types having been created as its matching class when the
    // tree was read.
    auto* stts = static_cast<atom_stts*>(find_child_atom("stts"));
    auto* stss = static_cast<atom_stss*>(find_child_atom("stss"));
    auto* stsc = static_cast<atom_stsc*>(find_child_atom("stsc"));
    auto* stsz = static_cast<atom_stsz*>(find_child_atom("stsz"));
    auto* stco = static_cast<atom_stco*>(find_child_atom("stco"));
    if (stco == nullptr)
        stco = static_cast<atom_stco*>(find_child_atom("co64"));
    if (stts == nullptr || stsc == nullptr || stsz == nullptr || stco == nullptr || !stts->valid || !stsc->valid ||
        !stsz->valid || !stco->valid || (stss != nullptr && !stss->valid))
        return false;
    sample_index.clear();
    if (stsz->count == 0) {
        samples_to_index = 0;
        return true;  // no samples here (a fragmented file keeps them in its fragments)
    }
    if (stsc->entries.empty())
        return false;
    const int64_t fileSize = m_file.known_size();
    const uint64_t count = stsz->count;
    // Every sample lies inside the file: a count beyond that is refused before anything is allocated.
    if (fileSize < 0 || (stsz->constant != 0 && count > static_cast<uint64_t>(fileSize) / stsz->constant))
        return false;
    sample_index.reserve(static_cast<size_t>(count));
    const bool keys = stss != nullptr && !stss->entries.empty();
    // Sample numbers in stss normally start at 1. If the first entry is 0, the table is taken as
    // counting from 0.
    const uint32_t base = keys && stss->entries[0] == 0 ? 0 : 1;
    size_t nextKey = 0;
    size_t entry = 0, timeEntry = 0;
    uint32_t usedInTime = 0;
    for (size_t c = 0; c < stco->offsets.size() && sample_index.size() < count; ++c) {
        // Chunk numbers in stsc start at 1 while c starts at 0. With (1, 3) and (3, 2), c = 0 and
        // 1 use three samples each and c = 2 moves on to two.
        while (entry + 1 < stsc->entries.size() && stsc->entries[entry + 1].first == c + 1)
            ++entry;
        uint64_t off = stco->offsets[c];
        for (uint32_t k = 0; k < stsc->entries[entry].second && sample_index.size() < count; ++k) {
            const size_t i = sample_index.size();
            const uint32_t size = stsz->constant != 0 ? stsz->constant : stsz->sizes[i];
            // The offset is tested first, so the subtraction cannot wrap, and no sum is formed
            // that a huge 64-bit offset could overflow.
            if (off > static_cast<uint64_t>(fileSize) || size > static_cast<uint64_t>(fileSize) - off)
                return false;
            // Without stss every sample counts as a keyframe. With it, only listed samples become
            // I. The table must be in rising order, since nextKey moves on only after a match.
            uint32_t type = 'I';
            if (stss != nullptr) {
                type = kind == WZ_TRAK_AUDIO ? 'A' : 'P';
                if (nextKey < stss->entries.size() && stss->entries[nextKey] == i + base) {
                    type = 'I';
                    ++nextKey;
                }
            }
            const uint64_t delta = timeEntry < stts->entries.size() ? stts->entries[timeEntry].second : 0;
            sample_index.push_back({type, size, off, delta});
            off += size;
            // Moves to the next duration run once the current one is used up. The last run is kept
            // for any samples beyond it, so (2, 40), (1, 30) gives 40, 40, 30 and then 30 again.
            if (timeEntry < stts->entries.size() && ++usedInTime >= stts->entries[timeEntry].first &&
                timeEntry + 1 < stts->entries.size()) {
                ++timeEntry;
                usedInTime = 0;
            }
        }
    }
    // The chunks may hold fewer samples than stsz announced, so the count is set to what was
    // really indexed.
    samples_to_index = sample_index.size();
    return true;
}
