/*
 * Converts between the device SDK's request structs and the plain structs of the ONVIF side, and
 * puts a new time range into a recorder's replay address. The read and write functions mirror each
 * other field by field, so a change to one side needs the same change on the other. The address
 * rewrite first checks that both old times parse in full, so an address in another form yields no
 * value instead of a half-changed one.
 */
#include "media_util.h"

#include <cstdio>
#include <cstring>

namespace wz_onvifs {

preview_fields read_preview(const JTNetPreviewParam &p) {
  preview_fields f;
  // The cast keeps a negative channel intact over a round trip: -1 is stored as 4294967295 and
  // reads back as -1.
  f.channel = static_cast<int32_t>(p.value1);
  f.stream_type = p.value2;
  f.frame_callback = p.value3;
  f.user = p.value4;
  f.frame_callback2 = p.value5;
  return f;
}

void write_preview(JTNetPreviewParam &p, const preview_fields &f) {
  p.value1 = static_cast<uint32_t>(f.channel);
  p.value2 = f.stream_type;
  p.value3 = f.frame_callback;
  p.value4 = f.user;
  p.value5 = f.frame_callback2;
}

namespace {

record_time get_time(const JTNetRecordTime &r) {
  record_time t;
  t.year = r.year;
  t.month = r.month;
  t.day = r.day;
  t.hour = r.hour;
  t.minute = r.minute;
  t.second = r.second;
  return t;
}

void put_time(JTNetRecordTime &r, const record_time &t) {
  r.year = t.year;
  r.month = t.month;
  r.day = t.day;
  r.hour = t.hour;
  r.minute = t.minute;
  r.second = t.second;
}

// Six whole numbers of "Y-M-DTh:m:sZ", nothing before or after.
bool whole_time(const std::string &text) {
  int v[6];
  int used = 0;
  // sscanf returns 6 even when the "Z" is missing, but then %n is not reached and used stays 0.
  // "2024-5-3T8:0:0Z" sets used to 15, its full length, and passes; a trailing character makes the
  // lengths differ.
  return sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) == 6 &&
         used > 0 && static_cast<size_t>(used) == text.size() && text.back() == 'Z';
}

std::string time_text(const record_time &t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

void read_play_range(const JTNetRecordPlayParamEx &p, record_time &start, record_time &end) {
  start = get_time(p.begin);
  end = get_time(p.end);
}

void write_play_range(JTNetRecordPlayParamEx &p, const record_time &start, const record_time &end) {
  put_time(p.begin, start);
  put_time(p.end, end);
}

std::optional<std::string> replay_address(const std::string &uri, const record_time &start, const record_time &end) {
  static const std::string kStart = "&starttime=", kEnd = "&endtime=";
  if (uri.size() < 10) return std::nullopt;
  const size_t s = uri.find(kStart);
  if (s == std::string::npos) return std::nullopt;
  // Searching from behind the start value keeps the length e - s - kStart.size() from going below
  // zero, and refuses an address whose end time comes first.
  const size_t e = uri.find(kEnd, s + kStart.size());
  if (e == std::string::npos) return std::nullopt;
  // The times run from after each "=" to the next parameter or the end.
  const std::string start_text = uri.substr(s + kStart.size(), e - s - kStart.size());
  const size_t e_value = e + kEnd.size();
  const size_t after = uri.find('&', e_value);
  const std::string end_text = uri.substr(e_value, after == std::string::npos ? std::string::npos : after - e_value);
  if (!whole_time(start_text) || !whole_time(end_text)) return std::nullopt;
  std::string out = uri.substr(0, s) + kStart + time_text(start) + kEnd + time_text(end);
  // Parameters behind the end time are kept as they were. One between the two times would land in
  // start_text and fail whole_time.
  if (after != std::string::npos) out += uri.substr(after);
  return out;
}

}  // namespace wz_onvifs
