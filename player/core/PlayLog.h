// The player log file: time-stamped lines of the decoder and the renderers, written only while a
// file is open.
#pragma once

namespace jtplay {

class PlayLog {
public:
    // Opens path for appending unless a file is open already or path is null or empty.
    static void Open(const char* path);
    static void Close();
    static bool IsOpen();
    // One line: "[YYYY-MM-DD hh:mm:ss.mmm] " and the message cut at 1023 bytes, newline added.
    static void Write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace jtplay
