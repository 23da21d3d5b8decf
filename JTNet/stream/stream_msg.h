// The JSON media stream protocol without I/O: the 16-byte message head, building a message
// (preamble, JSON head, sealed JSON body, "A01" payload), taking a received message apart, the
// JSON reading rule, the frame checks, and the protocol's error, status and result codes.
// Both the stream clients and the simulated device use it, and the fuzzer feeds it.
#pragma once

#include "wz_buffer.h"

#include <hl/crypto/crypto.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wz {

namespace msg {

constexpr uint32_t kMagic = 0x6754504D;  // "MPTg"
constexpr size_t kHeadSize = 16;
constexpr size_t kMaxWire = 0xFFFFFF;  // a whole message, head included
constexpr size_t kSealOverhead = 28;
constexpr uint32_t kMaxFrameData = 0x1000000;
constexpr size_t kMinFrame = 41;

// Error codes of the protocol layer.
enum error : int {
    ok = 0,
    fail = -1,
    encript_error = -3,
    decript_error = -4,
    json_parse_error = -5,
    alloc_error = -10,
    head_size_too_big = -11,
    frame_tag_error_or_size_too_big = -12,
    frame_body_size_error = -13,
    frame_head_size_incorrect = -14,
    device_version_error = -15,
};
const char* error_text(int code);

// Stream kinds.
enum kind : int { kind_live = 2, kind_playback = 3, kind_download = 5, kind_talk = 6 };

// Message kinds ("msg_type").
enum type : uint32_t {
    t_live = 1, t_playback = 2, t_download = 3, t_wait_request = 4, t_request_more = 5, t_no_data = 6,
    t_file_end = 7, t_frame = 8, t_heartbeat = 9, t_login = 10, t_talk = 11,
};

// Status kinds reported to the application and their texts; null for a kind without text.
enum status : int {
    st_start_open = 2, st_network_closed = 4, st_open_success = 6, st_open_failed = 7, st_frame_arrived = 8,
    st_file_end = 9, st_record_no_data = 10,
};
const char* status_text(int kind);
// The status kind a failed "result" is reported as (0: none).
int status_of_result(int result);

struct head {
    uint32_t magic = kMagic;
    uint32_t head_size = 0;
    uint32_t body_size = 0;
    uint32_t total_size = 0;
    bool valid() const { return magic == kMagic; }
    uint32_t frame_size() const { return total_size - head_size - body_size; }
    void encode(uint8_t out[kHeadSize]) const;
};
// Reads and checks the head of the 16 bytes at p: 0, head_size_too_big or
// frame_head_size_incorrect. The magic is not judged.
[[nodiscard]] int read_head(const uint8_t* p, head& h);

// The session's cipher: AES-256-GCM under the 32-byte session key, the JSON head as additional
// data. Version "v1" sessions send everything in clear.
struct session_cipher {
    hl::crypto::Aes256Gcm* gcm = nullptr;  // null or unkeyed: no usable key
    bool v1 = false;
    bool usable() const { return gcm != nullptr && gcm->keyed(); }
};

// Appends one message. `limit` is how many leading payload bytes are sealed ("A01"); 0 sends
// the payload in clear. `preamble` (may be empty) goes in front. On failure `out` keeps what it
// had.
[[nodiscard]] int build(buffer& out, const std::string& head_text, const std::string& body_text,
                        const uint8_t* payload, size_t payload_len, uint32_t limit, session_cipher cipher,
                        const std::string& preamble = {});

// The routing preamble of a relay session's first message.
std::string preamble(int kind, int channel);

// One whole received message, taken apart in place: the body is opened (unless v1).
struct opened {
    std::string_view head_text;
    std::string_view body_text;
    uint8_t* payload = nullptr;
    size_t payload_len = 0;
};
[[nodiscard]] int open(uint8_t* msg, size_t len, session_cipher cipher, opened& out);

// Opens the "A01" part of a payload whose first `encrypt_length` bytes are sealed; the frame is
// left at *frame (inside the payload), *frame_len bytes.
[[nodiscard]] int open_payload(uint8_t* payload, size_t n, uint32_t encrypt_length, std::string_view head_text,
                               session_cipher cipher, uint8_t** frame, size_t* frame_len);

// Checks a received media frame: 0, frame_body_size_error or frame_tag_error_or_size_too_big.
[[nodiscard]] int check_frame(const uint8_t* frame, size_t len);

// What one JSON text of a received message says, read by the protocol's rule.
struct reading {
    uint32_t msg_type = 0;
    int result = 0;
    uint32_t encrypt_length = 0;
    bool open_result = false;  // this text carried an open result
    std::optional<std::string> check_id;
    std::optional<std::string> session_id;
    std::optional<uint64_t> index_time;
};
// 0, json_parse_error or fail (a text with none of the keys the rule knows).
[[nodiscard]] int read_json(std::string_view text, bool live, reading& r);

// A whole received message read the way a client reads it: the body opened, the JSON head and
// body read by the rule, and for a media frame (msg_type 8, result 200) the payload opened and
// the frame checked (*frame, *frame_len; null otherwise). The first error is returned.
[[nodiscard]] int parse(uint8_t* msg, size_t len, session_cipher cipher, bool live, reading& r, opened& o,
                        uint8_t** frame, size_t* frame_len);

// Hex key text to bytes: two characters a byte, first character high.
std::string key_bytes(const std::string& text);

}  // namespace msg

}  // namespace wz
