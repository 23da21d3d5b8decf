// The SDP reader (RFC 4566) of the DESCRIBE reply and the Session header of SETUP. A line
// scanner: it looks for a few attributes per media and ignores everything else.
#include "rtsp/session_context.h"

#include "hl/base64.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

namespace rtsp::client {

namespace {

struct media_entry {
  std::string line;
  std::string control;
  std::vector<std::string> rtpmaps;
  bool sendonly = false;
};

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return s;
}

// Lines end at LF, with or without CR before it; a last line without an end counts too.
std::vector<std::string> sdp_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// The value of key=... up to the next ";" or the end of the line.
std::optional<std::string> fmtp_value(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + std::char_traits<char>::length(key);
  const size_t end = line.find(';', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Payload types of a media line: the fourth piece on, up to the first that is not a number.
std::vector<long> payload_types(const std::string& media_line) {
  std::vector<long> out;
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t sp = media_line.find(' ', pos);
    pieces.push_back(media_line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  for (size_t i = 3; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (p.empty() || p.size() > 9) break;
    char* end = nullptr;
    const long v = std::strtol(p.c_str(), &end, 10);
    if (*end != '\0') break;
    out.push_back(v);
  }
  return out;
}

struct audio_format {
  uint32_t code, rate, bits;
};

audio_format static_audio_format(long pt) {
  switch (pt) {
    case 0: return {2, 8000, 16};
    case 1: return {25, 8000, 16};
    case 2: return {26, 8000, 16};
    case 3: return {27, 8000, 16};
    case 7: return {28, 8000, 16};
    case 8: return {1, 8000, 16};
    case 9: return {30, 8000, 16};
    case 15: return {31, 8000, 16};
    default: return {0, 0, 0};
  }
}

// Encoding names are case-insensitive (RFC 4566 section 6), so the text is compared in upper case.
audio_format dynamic_audio_format(const std::string& encoding) {
  const std::string e = upper(encoding);
  if (e == "G726-16/8000") return {4, 8000, 16};
  if (contains(e, "PCMU/8000")) return {2, 8000, 16};
  if (contains(e, "PCMA/8000")) return {1, 8000, 16};
  if (e == "MPEG4-GENERIC/8000") return {28, 8000, 16};
  if (e == "MPEG4-GENERIC/16000/2") return {28, 16000, 16};
  if (e == "G726-24/8000") return {5, 8000, 24};
  if (e == "G726-32/8000") return {6, 8000, 32};
  if (e == "G726-40/8000") return {7, 8000, 40};
  if (e == "MPEG4-GENERIC/48000") return {28, 48000, 16};
  if (e == "MPEG4-GENERIC/16000") return {10, 16000, 16};
  return {0, 0, 0};
}

// The encoding text of an rtpmap line: the second blank-separated piece after its first ":".
std::string rtpmap_encoding(const std::string& rtpmap) {
  const size_t colon = rtpmap.find(':');
  if (colon == std::string::npos) return {};
  const std::string rest = rtpmap.substr(colon + 1);
  const size_t sp = rest.find(' ');
  if (sp == std::string::npos) return {};
  const size_t end = rest.find(' ', sp + 1);
  return rest.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

}  // namespace

bool base64_decode_in_place(std::string& text) {
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.pop_back();
  std::string out;
  out.reserve(text.size() * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = c == '=' ? 0 : hl::base64_value(c);
    if (v < 0) {
      std::cout << "Base64 decode error!!!!\n";
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  text = std::move(out);
  return true;
}

void session_context::parse_sdp() {
  std::vector<media_entry> media;
  std::string video_fmtp;
  for (const std::string& line : sdp_lines(body)) {
    if (line[0] == 'm') {
      media.push_back(media_entry{line, {}, {}, false});
    } else if (!media.empty() && contains(line, "a=control")) {
      media.back().control = line;
    } else if (contains(line, "a=fmtp")) {
      if (!media.empty() && contains(media.back().line, "m=video")) video_fmtp = line;
    } else if (!media.empty()) {
      if (contains(line, "a=rtpmap"))
        media.back().rtpmaps.push_back(line);
      else if (contains(line, "a=sendonly"))
        media.back().sendonly = true;
    }
  }
  stream_info.has_audio = 0;

  auto& f = stream_info;
  // Only the sets this line gives are decoded: one kept from before is already bytes.
  const auto take = [](std::string& member, std::string text) {
    member = std::move(text);
    if (!member.empty()) base64_decode_in_place(member);
  };
  if (const auto sets = fmtp_value(video_fmtp, "sprop-parameter-sets=")) {
    const size_t comma = sets->find(',');
    take(f.sps, sets->substr(0, comma));
    if (comma != std::string::npos) take(f.pps, sets->substr(comma + 1));
  } else if (const auto sps = fmtp_value(video_fmtp, "sprop-sps=")) {
    take(f.sps, *sps);
    if (const auto vps = fmtp_value(video_fmtp, "sprop-vps=")) take(f.vps, *vps);
    if (const auto pps = fmtp_value(video_fmtp, "sprop-pps=")) take(f.pps, *pps);
  }

  // The URL of a track: an absolute control URL as it stands, else joined to the base URL.
  const auto track_url = [this](const std::string& control) -> std::optional<std::string> {
    const size_t colon = control.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string value = control.substr(colon + 1);
    std::string u;
    if (contains(control, "rtsp://"))
      u = value;
    else
      u = (!url.empty() && url.back() == '/') ? url + value : url + "/" + value;
    if (!acceptable_server_url(u)) return std::nullopt;
    return u;
  };

  for (const media_entry& m : media) {
    if (contains(m.line, "video")) {
      if (auto u = track_url(m.control)) f.video_url = std::move(*u);
      if (!m.rtpmaps.empty()) {
        const std::string& map = m.rtpmaps.front();
        const size_t colon = map.find(':');
        const size_t sp = colon == std::string::npos ? std::string::npos : map.find(' ', colon);
        const size_t slash = sp == std::string::npos ? std::string::npos : map.find('/', sp);
        if (slash != std::string::npos) f.video_codec = upper(map.substr(sp + 1, slash - sp - 1));
      } else {
        // JPEG has the static payload type 26 and needs no rtpmap line (RFC 3551).
        const auto pts = payload_types(m.line);
        if (!pts.empty() && pts.front() == 26) f.video_codec = "JPEG";
      }
    } else if (contains(m.line, "audio")) {
      f.has_audio = 1;
      if (auto u = track_url(m.control)) (m.sendonly ? backchannel_url : f.audio_url) = std::move(*u);
      if (m.sendonly) continue;
      const auto pts = payload_types(m.line);
      const long pt = pts.empty() ? 96 : pts.front();
      audio_format af{0, 0, 0};
      if (pt >= 0 && pt <= 95)
        af = static_audio_format(pt);
      else if (pt > 95 && !m.rtpmaps.empty())
        af = dynamic_audio_format(rtpmap_encoding(m.rtpmaps.front()));
      if (af.code || af.rate || af.bits) {
        f.audio_codec = af.code;
        f.audio_rate = af.rate;
        f.audio_bits = af.bits;
      } else {
        f.has_audio = 0;
      }
    }
  }
}

bool session_context::has_video_track() const {
  const std::string& c = stream_info.video_codec;
  return !stream_info.video_url.empty() && (c == "JPEG" || c == "H264" || c == "H265");
}

void session_context::parse_session_header() {
  const std::string value = reply ? reply->get("session") : std::string();
  auto& f = stream_info;
  const size_t semi = value.find(';');
  std::string id;
  // A comma joins two Session lines with different ids: which one holds is unknown.
  if (value.empty() || value.find(',') != std::string::npos) {
    f.timeout = 0;
  } else if (semi == std::string::npos || semi == 0) {
    id = value;
    f.timeout = 0;
  } else {
    id = value.substr(0, semi);
    f.timeout = 60;
    const size_t at = value.find("timeout=");
    if (at != std::string::npos) {
      const std::string t = value.substr(at + 8);
      if (!t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long n = std::strtoull(t.c_str(), nullptr, 10);
        if (n <= UINT32_MAX) f.timeout = static_cast<uint32_t>(n);
      }
    }
  }
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  // The id goes back into every later request's head: nothing that could end or split it.
  for (char c : id) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == ',') {
      id.clear();
      break;
    }
  }
  f.session_id = id;
}

}  // namespace rtsp::client
