#include "mp4_atoms.h"

#include "jt_extra_data.h"
#include "mp4_muxer.h"

#include <cstring>

using mp4::bytes_out;

namespace {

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

void atom_basic::set_type(const char* type)
{
    std::memset(m_type, 0, sizeof m_type);
    if (type != nullptr && type[0] != 0)
        std::memcpy(m_type, type, 4);
}

void atom_basic::set_own(std::vector<uint8_t> bytes)
{
    m_bytes = std::move(bytes);
    m_hasBytes = true;
    m_ownLen = static_cast<int>(m_bytes.size());
}

void atom_basic::write_children()
{
    for (atom_basic* c : m_children)
        c->write();
}

void atom_basic::write()
{
    if (!m_hasBytes)
        m_ownLen = m_type[0] != 0 ? 8 : 0;
    write_children();
}

void atom_basic::read(int64_t, atom_trak*) {}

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

void atom_basic::find_all_child_atom(const char* type, std::vector<atom_basic*>& out)
{
    for (atom_basic* c : m_children) {
        if (std::memcmp(c->m_type, type, 4) == 0)
            out.push_back(c);
        c->find_all_child_atom(type, out);
    }
}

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

void atom_basic::write_to_file()
{
    if (m_written)
        return;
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

void atom_basic::delete_child_atom()
{
    for (atom_basic* c : m_children) {
        c->delete_child_atom();
        delete c;
    }
}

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
    if (muxer != nullptr && muxer->has_h264 && !file.is_read())
        o.tag("avc1");
    o.tag("mp41");
    set_own(std::move(o.b));
    update_size();
}

atom_mdat::atom_mdat(mp4file& file) : atom_basic(file, "mdat")
{
    const uint8_t b[16] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    set_own(std::vector<uint8_t>(b, b + 16));
}

void atom_mdat::update_file_size(uint64_t S)
{
    const int64_t here = m_file.ftell();
    bytes_out o;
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

uint64_t mp4_duration_ms(const atom_trak& t)
{
    if (t.timescale == 0 || t.duration <= 0)
        return 0;
    const unsigned __int128 d = static_cast<unsigned __int128>(t.duration) * 1000;
    return static_cast<uint64_t>((d + t.timescale - 1) / t.timescale);
}

void atom_mvhd::write()
{
    uint64_t duration = 0;
    uint32_t next = 1;
    uint64_t created = 0;
    if (m_muxer != nullptr) {
        for (atom_trak* t : {m_muxer->atom_trak_video_, m_muxer->atom_trak_audio_})
            if (t != nullptr)
                duration = std::max(duration, mp4_duration_ms(*t));
        next = m_muxer->next_track_id;
        created = m_muxer->creation_time;
    }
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

void atom_tkhd::write()
{
    const uint64_t duration = m_trak.sample_count > 0 ? mp4_duration_ms(m_trak) : 0;
    const bool v1 = duration >= 0x7FFFFFFFull;
    const uint64_t created = m_muxer != nullptr ? m_muxer->creation_time : 0;
    bytes_out o;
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
    o.u16(m_trak.kind == WZ_TRAK_AUDIO ? 0x0100 : 0);
    o.u16(0);
    unity_matrix(o);
    const bool video = m_trak.kind == WZ_TRAK_VIDEO;
    o.u32(video ? m_trak.width << 16 : 0);
    o.u32(video ? m_trak.height << 16 : 0);
    set_own(std::move(o.b));
    write_children();
}

// ---------------------------------------------------------------- sample tables

void atom_stts::write()
{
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
    o.u32(static_cast<uint32_t>(trak_.has_keyframes));
    uint32_t n = 0;
    for (const auto& s : trak_.samples) {
        ++n;
        if (s.flags & 1)
            o.u32(n);
    }
    set_own(std::move(o.b));
    write_children();
}

void atom_stsc::write()
{
    bytes_out entries;
    uint32_t count = 0;
    int32_t last = -1;
    for (const auto& s : trak_.samples) {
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
    const bool co64 = !trak_.samples.empty() &&
                      trak_.data_offset_base + trak_.samples.back().offset >= (uint64_t(1) << 32);
    set_type(co64 ? "co64" : "stco");
    bytes_out o;
    o.full_head(co64 ? "co64" : "stco", 0, 0);
    o.u32(static_cast<uint32_t>(trak_.chunk_count));
    for (const auto& s : trak_.samples) {
        if (s.chunk_number == 0)
            continue;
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
    o.u32(static_cast<uint32_t>(m_children.size()));
    set_own(std::move(o.b));
    write_children();
}

void atom_video::write()
{
    bytes_out o;
    o.head(m_type);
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
    std::memcpy(m_entry, type, 4);
}

void atom_audio::write()
{
    bytes_out o;
    o.u32(0);
    o.raw(m_entry, 4);
    o.zeros(6);
    o.u16(1);
    o.u16(trak_.codec == 3 ? 1 : 0);
    o.zeros(6);
    o.u16(trak_.channels);
    o.u16(trak_.bits);
    o.u32(0);
    o.u16(trak_.timescale < 65536 ? trak_.timescale : 0);
    o.u16(0);
    set_own(std::move(o.b));
    write_children();
}

void atom_avcC::write()
{
    uint8_t rec[1024];
    int32_t n = sizeof rec;
    wz_extra_data_h264(trak_.reference_sample.data(), static_cast<int32_t>(trak_.reference_sample.size()), rec, &n);
    bytes_out o;
    o.head("avcC");
    o.raw(rec, static_cast<size_t>(n));
    set_own(std::move(o.b));
    write_children();
}

void atom_hvcC::write()
{
    uint8_t rec[1024];
    int32_t n = sizeof rec;
    wz_extra_data_h265(trak_.reference_sample.data(), static_cast<int32_t>(trak_.reference_sample.size()), rec, &n);
    bytes_out o;
    o.head("hvcC");
    o.raw(rec, static_cast<size_t>(n));
    set_own(std::move(o.b));
    write_children();
}

void atom_esds::write()
{
    uint8_t asc[2] = {};
    const bool haveAsc = m_audio && convert_adts_to_raw(trak_.reference_sample.data(),
                                                        static_cast<int>(trak_.reference_sample.size()), asc) == 2;
    const bool dsi = m_audio && haveAsc;
    auto len = [](bytes_out& o, uint32_t n) {
        o.u8(0x80), o.u8(0x80), o.u8(0x80), o.u8(n);
    };
    bytes_out o;
    o.full_head("esds", 0, 0);
    o.u8(0x03);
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
    if (kind == WZ_TRAK_VIDEO) {
        width = static_cast<uint32_t>(a);
        height = static_cast<uint32_t>(b);
    } else if (kind == WZ_TRAK_AUDIO) {
        channels = static_cast<uint32_t>(a);
        bits = static_cast<uint32_t>(b);
    }
    if (muxer != nullptr && file.is_open() && !file.is_read()) {
        track_id = muxer->next_track_id++;
        reference_sample_length = 1024;
    }
}

int atom_trak::update_samle_info(int64_t offset, int size, int64_t duration, bool key)
{
    if (samples.size() == samples.capacity())
        samples.reserve(samples.size() * 2 + 2048);
    // Each sample's duration runs to the next sample: a new sample's gap belongs to the one
    // before it, and the last sample keeps the gap before it.
    if (duration < 0)
        duration = samples.empty() ? 0 : static_cast<int64_t>(samples.back().duration);
    if (!samples.empty()) {
        this->duration -= static_cast<int64_t>(samples.back().duration);
        samples.back().duration = static_cast<uint64_t>(duration);
        this->duration += duration;
    }
    mp4_sample_record r;
    r.offset = static_cast<uint64_t>(offset);
    r.duration = static_cast<uint64_t>(duration);
    r.size = static_cast<uint32_t>(size);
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
    if (frame_table.capacity() < frame_table.size() + static_cast<size_t>(length))
        frame_table.reserve((frame_table.size() / static_cast<size_t>(length) * 2 + 2048) * static_cast<size_t>(length));
    frame_table.insert(frame_table.end(), record, record + length);
}

void atom_trak::set_reference_sample(const uint8_t* data, size_t n)
{
    reference_sample.assign(data, data + std::min(n, reference_sample_length != 0 ? reference_sample_length : 1024));
}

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
    if (kind == WZ_TRAK_VIDEO && has_keyframes != 0 && has_keyframes < sample_count)
        add_child_atom(stbl, new atom_stss(m_file, *this));
    add_child_atom(stbl, new atom_stsc(m_file, *this));
    add_child_atom(stbl, new atom_stsz(m_file, *this));
    add_child_atom(stbl, new atom_stco(m_file, *this));
}
