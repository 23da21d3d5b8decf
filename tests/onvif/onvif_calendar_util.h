// Helpers of the recording calendar tests: the event messages a recorder's event search returns
// and local calendar times.
#pragma once

#include <ctime>
#include <string>

namespace onvif_dev_test {

// The message of one recording-state event, its IsRecording value as given.
inline std::string recording_message(const char *value) {
  return std::string("<tt:Message UtcTime=\"2024-02-03T00:00:00Z\"><tt:Source><tt:SimpleItem Name=\"RecordingToken\" "
                     "Value=\"Rec_1\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"IsRecording\" Value=\"") +
         value + "\"/></tt:Data></tt:Message>";
}

inline time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace onvif_dev_test
