// MP4 boxes ("atoms"): a tree in which every atom serialises its own bytes, sizes are summed
// bottom-up and the tree is written in pre-order. Integers in boxes are big-endian.
#pragma once

#include "mp4file.h"

#include <cstdint>
#include <vector>

class atom_trak;
class mp4_muxer;

namespace mp4 {
// Big-endian byte builder for box bodies.
struct bytes_out {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) { u8(v >> 8), u8(v); }
    void u24(uint32_t v) { u8(v >> 16), u16(v); }
    void u32(uint32_t v) { u16(v >> 16), u16(v); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
    void tag(const char* t) { b.insert(b.end(), t, t + 4); }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    void raw(const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
    // Box header with the size left for update_size.
    void head(const char* type) { u32(0), tag(type); }
    void full_head(const char* type, uint8_t version, uint32_t flags) { head(type), u8(version), u24(flags); }
};
inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
// Largest box payload read into memory: sample tables of a day of video are a few MiB.
constexpr int64_t kMaxBoxRead = 256ll << 20;
}  // namespace mp4

class atom_basic {
public:
    atom_basic(mp4file& file, const char* type);
    virtual ~atom_basic();
    atom_basic(const atom_basic&) = delete;
    atom_basic& operator=(const atom_basic&) = delete;

    virtual void write();
    // Parses the payload (length bytes from the file's position). The caller moves the file past
    // the box afterwards, whatever was consumed.
    virtual void read(int64_t length, atom_trak* track);

    void set_type(const char* type);
    const char* type() const { return m_type; }
    atom_basic* find_child_atom(const char* type);
    void find_all_child_atom(const char* type, std::vector<atom_basic*>& out);
    uint32_t update_size();
    void write_to_file();
    void delete_child_atom();
    static void add_child_atom(atom_basic* parent, atom_basic* child);
    const std::vector<atom_basic*>& children() const { return m_children; }
    const std::vector<uint8_t>& own_bytes() const { return m_bytes; }
    int64_t file_position() const { return m_pos; }
    void set_file_position(int64_t pos) { m_pos = pos; }
    uint32_t total_size() const { return m_total; }
    atom_basic* parent() const { return m_parent; }
    // A read that found the box broken (a size or count that does not fit).
    bool read_failed() const { return m_readFailed; }

    // Set on a root by the demuxer when a top-level "moof" follows the movie box.
    bool fragmented = false;

protected:
    void set_own(std::vector<uint8_t> bytes);
    // No bytes: the box is left out of the file.
    void leave_out();
    void write_children();
    // Reads the whole payload into out; false (nothing read) when it is negative or above the cap.
    bool read_payload(int64_t length, std::vector<uint8_t>& out);
    void fail_read() { m_readFailed = true; }

    mp4file& m_file;
    char m_type[5] = {};
    std::vector<uint8_t> m_bytes;
    bool m_hasBytes = false;
    int m_ownLen = 0;
    int64_t m_pos = 0;
    bool m_written = false;
    uint32_t m_total = 0;
    atom_basic* m_parent = nullptr;
    std::vector<atom_basic*> m_children;
    bool m_readFailed = false;
};

// "moov", "mdia", "minf", "dinf", "stbl", "mvex": when read, their payload is parsed as child boxes.
class atom_container : public atom_basic {
public:
    atom_container(mp4file& file, const char* type) : atom_basic(file, type) {}
    void read(int64_t length, atom_trak* track) override;
};
#define JT_MP4_CONTAINER(name)                                                     \
    class atom_##name : public atom_container {                                   \
    public:                                                                        \
        explicit atom_##name(mp4file& file) : atom_container(file, #name) {}      \
    };
JT_MP4_CONTAINER(moov)
JT_MP4_CONTAINER(mdia)
JT_MP4_CONTAINER(minf)
JT_MP4_CONTAINER(dinf)
JT_MP4_CONTAINER(stbl)
JT_MP4_CONTAINER(mvex)
#undef JT_MP4_CONTAINER

// Deletes a tree made of atoms allocated with new.
void delete_atom_tree(atom_basic* root);

class atom_ftyp : public atom_basic {
public:
    atom_ftyp(mp4file& file, mp4_muxer* muxer);
    void write() override {}
};

class atom_mdat : public atom_basic {
public:
    explicit atom_mdat(mp4file& file);
    void write() override {}
    // Patches the size of the media data (S sample bytes) into the 16 bytes written first.
    void update_file_size(uint64_t S);
};

class atom_mvhd : public atom_basic {
public:
    atom_mvhd(mp4file& file, mp4_muxer* muxer) : atom_basic(file, "mvhd"), m_muxer(muxer) {}
    void write() override;

private:
    mp4_muxer* m_muxer;
};

class atom_tkhd : public atom_basic {
public:
    atom_tkhd(mp4file& file, atom_trak& track, mp4_muxer* muxer) : atom_basic(file, "tkhd"), m_trak(track), m_muxer(muxer) {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;

private:
    atom_trak& m_trak;
    mp4_muxer* m_muxer;
};

// The trailing frame-table box: per track its 48-byte frame records.
class atom_free : public atom_basic {
public:
    explicit atom_free(mp4file& file) : atom_basic(file, "free") {}
    void read(int64_t length, atom_trak* track) override;
    struct Entry {
        uint32_t track_id;
        std::vector<uint8_t> table;
    };
    std::vector<Entry> entries;
};

// Per-track defaults of a fragmented file.
class atom_trex : public atom_basic {
public:
    explicit atom_trex(mp4file& file) : atom_basic(file, "trex") {}
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    uint32_t track_id = 0, default_description = 0, default_duration = 0, default_size = 0, default_flags = 0;
};

class atom_table : public atom_basic {
public:
    atom_table(mp4file& file, atom_trak& track, const char* type) : atom_basic(file, type), trak_(track) {}

protected:
    atom_trak& trak_;
};

// Sample tables. After read, valid tells whether the stored counts fit the payload; a table
// that does not fit is not used.
class atom_stts : public atom_table {
public:
    atom_stts(mp4file& f, atom_trak& t) : atom_table(f, t, "stts") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // sample count, delta
};
class atom_stss : public atom_table {
public:
    atom_stss(mp4file& f, atom_trak& t) : atom_table(f, t, "stss") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    std::vector<uint32_t> entries;  // 1-based sample numbers
};
class atom_stsc : public atom_table {
public:
    atom_stsc(mp4file& f, atom_trak& t) : atom_table(f, t, "stsc") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // first chunk, samples per chunk
};
class atom_stsz : public atom_table {
public:
    atom_stsz(mp4file& f, atom_trak& t) : atom_table(f, t, "stsz") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    uint32_t constant = 0;
    uint32_t count = 0;
    std::vector<uint32_t> sizes;
};
class atom_stco : public atom_table {
public:
    atom_stco(mp4file& f, atom_trak& t) : atom_table(f, t, "stco") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    bool valid = false;
    std::vector<uint64_t> offsets;
};

class atom_stsd : public atom_basic {
public:
    explicit atom_stsd(mp4file& f) : atom_basic(f, "stsd") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;

private:
    void parse_stsd_video(atom_trak& track, const uint8_t* entry);
    void parse_stsd_audio(atom_trak& track, const uint8_t* entry);
};

class atom_video : public atom_table {
public:
    atom_video(mp4file& f, atom_trak& t, const char* type) : atom_table(f, t, type) {}
    void write() override;
};

class atom_audio : public atom_table {
public:
    atom_audio(mp4file& f, atom_trak& t, const uint8_t type[4]);
    void write() override;

private:
    uint8_t m_entry[4];
};

class atom_avcC : public atom_table {
public:
    atom_avcC(mp4file& f, atom_trak& t) : atom_table(f, t, "avcC") {}
    void write() override;
};

class atom_hvcC : public atom_table {
public:
    atom_hvcC(mp4file& f, atom_trak& t) : atom_table(f, t, "hvcC") {}
    void write() override;
};

class atom_esds : public atom_table {
public:
    atom_esds(mp4file& f, atom_trak& t, bool audio) : atom_table(f, t, "esds"), m_audio(audio) {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
    // Parses a payload already in memory (the box behind an audio sample entry); 0 or -1.
    int read(int64_t length, const uint8_t* payload);

private:
    bool m_audio;
};

class atom_dfLa : public atom_table {
public:
    atom_dfLa(mp4file& f, atom_trak& t) : atom_table(f, t, "dfLa") {}
    void set_metadata(const uint8_t* bytes, size_t length);
    void write() override;

private:
    std::vector<uint8_t> m_metadata;
};

class atom_mdhd : public atom_table {
public:
    atom_mdhd(mp4file& f, atom_trak& t, mp4_muxer* muxer) : atom_table(f, t, "mdhd"), m_muxer(muxer) {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;

private:
    mp4_muxer* m_muxer;
};

class atom_hdlr : public atom_table {
public:
    atom_hdlr(mp4file& f, atom_trak& t) : atom_table(f, t, "hdlr") {}
    void write() override;
    void read(int64_t length, atom_trak* track) override;
};

class atom_vmhd : public atom_basic {
public:
    explicit atom_vmhd(mp4file& f) : atom_basic(f, "vmhd") {}
    void write() override;
};
class atom_smhd : public atom_basic {
public:
    explicit atom_smhd(mp4file& f) : atom_basic(f, "smhd") {}
    void write() override;
};
class atom_dref : public atom_basic {
public:
    explicit atom_dref(mp4file& f) : atom_basic(f, "dref") {}
    void write() override;
};

enum WZTrakType { WZ_TRAK_NONE = -1, WZ_TRAK_VIDEO = 0, WZ_TRAK_AUDIO = 1 };

// One sample of a track being read.
struct mp4_sample_index {
    uint32_t type;  // 'I', 'P' or 'A'
    uint32_t size;
    uint64_t offset;
    uint64_t duration;  // in the media time scale
};

// Where reading starts for a key frame: at the frame itself, or for a 'V' frame at the 'I'
// frame it refers to.
struct mp4_key_index {
    uint64_t time;
    uint64_t key_offset;
    uint64_t start_offset;
    bool excluded;
};

struct mp4_sample_record {
    uint64_t offset = 0;
    uint64_t duration = 0;
    uint32_t size = 0;
    int32_t samples_in_chunk = 1;
    int32_t chunk_number = 0;
    uint32_t frames = 1;
    int32_t flags = 2;
};

class atom_trak : public atom_basic {
public:
    atom_trak(mp4file& file, WZTrakType kind, int codec, uint32_t timescale, int a, int b, mp4_muxer* muxer);

    int update_samle_info(int64_t offset, int size, int64_t duration, bool key);
    void add_extra_data(const uint8_t* record, int length, int type);
    void build_chunks_write();
    void build_atoms();
    void build_stbl_tag(atom_basic* minf);
    void set_reference_sample(const uint8_t* data, size_t n);
    bool has_reference_sample() const { return !reference_sample.empty(); }
    void read(int64_t length, atom_trak* track) override;
    // The sample index from the sample tables; false when they are missing or do not fit the file.
    bool build_chunks_read();

    WZTrakType kind;
    uint32_t track_id = 0;
    uint32_t codec;
    uint32_t language = 0x55C4;
    uint32_t timescale;
    int64_t duration = 0;
    uint32_t channels = 1, bits = 16;
    uint64_t data_offset_base = 0;
    uint64_t total_bytes = 0;
    uint32_t height = 0, width = 0;
    int32_t sample_count = 0;
    uint64_t chunk_count = 0;
    int32_t has_keyframes = 0;
    std::vector<mp4_sample_record> samples;
    size_t reference_sample_length = 0;
    std::vector<uint8_t> reference_sample;
    std::vector<uint8_t> frame_table;
    mp4_muxer* muxer;

    // Reading side.
    uint64_t samples_to_index = 0;
    bool indexed = false;
    std::vector<mp4_sample_index> sample_index;
    std::vector<mp4_key_index> key_index;
    size_t read_cursor = 0;
    int32_t codec_kind = -1;  // 0 H.264, 1 H.265, 2 "mp4v", 3 AAC, 4 FLAC
    uint32_t media_timescale = 0;
    uint32_t read_width = 0, read_height = 0;
    uint32_t avg_bitrate = 0, channel_count = 0, sample_size = 0;
    uint32_t aac_profile = 0, sampling_index = 0, sample_rate = 0, channel_config = 0;
    size_t frame_records() const { return frame_table.size() / 48; }
    const uint8_t* frame_record(size_t i) const { return frame_table.data() + 48 * i; }
};

// Track duration in milliseconds, rounded up.
uint64_t mp4_duration_ms(const atom_trak& t);
