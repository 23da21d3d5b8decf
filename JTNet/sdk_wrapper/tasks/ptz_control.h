// PTZ requests: the JSON of the classic and the new lens command sets turned into one command
// number and the 44-byte record the device SDK sends with it.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <optional>

class CWZDevice;

namespace jtapi {

constexpr size_t kPtzRecordSize = 44;

struct ptz_command {
    int command = 0;
    std::array<uint8_t, kPtzRecordSize> record{};
    const char* log_kind = "";  // the words of the result log line after the entry's name
};

// The command of a classic request; nothing when it names no command or a negative channel.
// A member of a type the request rules refuse throws bad_request.
std::optional<ptz_command> build_ptz(const Json::Value& request);
// The same for the new lens commands.
std::optional<ptz_command> build_new_ptz(const Json::Value& request);

// The entries' work: 0 done, -18 no right, -1 refused, -12 no command or no connection, -3 bad JSON.
int ptz_operation(CWZDevice& device, const char* json);
int new_ptz_operation(CWZDevice& device, const char* json);

}  // namespace jtapi
