// Test media: real streams made once per build tree with Debian's ffmpeg, cut into media frames
// (40-byte head and payload) the way the device SDK delivers them.
#pragma once

#include "BaseRecordFile.h"
#include "jt_frame.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace rectest {

struct Frame {
    std::vector<uint8_t> bytes;  // head and payload
    uint8_t type() const { return bytes[4]; }
    uint32_t len() const { return wznet::load_le32(bytes.data() + 12); }
    uint64_t time() const { return wznet::load_le64(bytes.data() + 16); }
};

enum class Media { h264, h265, aac, g711a, g726 };

// Path of the generated file of one kind ("" when ffmpeg could not make it, e.g. no libx265).
std::string media_file(Media m);
// Directory where the media live.
std::string media_dir();

// Frames cut from one file. Video: access units, 'I' for those with an IDR/IRAP unit;
// audio: ADTS frames, or 20 ms packs of G.711/G.726 behind a 4-byte pack head.
std::vector<Frame> cut_frames(Media m, uint64_t start_us = 1700000000000000ull);
// Video and audio frames interleaved by time.
std::vector<Frame> interleave(const std::vector<Frame>& a, const std::vector<Frame>& b);

Frame make_frame(uint8_t type, uint8_t codec, uint64_t time, const std::vector<uint8_t>& payload, uint32_t number = 0);

// Every frame a reader gives until its first failure (its code in *last), head and payload.
std::vector<Frame> read_frames(CBaseRecordFile& r, int* last = nullptr);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Runs a shell command; returns its standard output, sets status.
std::string run(const std::string& cmd, int* status = nullptr);
// MD5 of bytes as lower-case hex.
std::string md5_hex(const uint8_t* p, size_t n);
// `ffprobe -v error <args> -of flat <file>` as key/value pairs, quotes removed.
std::map<std::string, std::string> ffprobe_flat(const std::string& args, const std::string& file);
// A fresh directory for one test.
std::string temp_dir();
// The byte runs one after another.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace rectest
