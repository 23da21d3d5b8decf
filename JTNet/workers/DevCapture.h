// The picture capture of one JTNetCapture call on a connection logged in over the HTTP API: the
// device's screenshot page asked for one channel, the base64 picture of its answer decoded and
// written to the caller's file. Blocks the caller for the whole exchange.
#pragma once

#include "DevConnection.h"
#include "jt_http_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wznet {

class DevCapture {
public:
    using client_type = wz::http_client<wz::http::string_body, wz::http::string_body>;

    explicit DevCapture(DevConnection& conn);
    ~DevCapture();
    DevCapture(const DevCapture&) = delete;
    DevCapture& operator=(const DevCapture&) = delete;

    // 1 when the picture file was written, 0 otherwise.
    int CaptureHttp(int32_t channel, const std::string& path);
    // One POST with the connection's session; the body of a 200 answer that has one.
    [[nodiscard]] std::optional<std::string> HttpAPIRequest(const std::string& target, std::string body);
    // Creates or truncates the file; true when every byte was written and the file closed.
    [[nodiscard]] static bool WriteFile(const std::string& path, const uint8_t* p, size_t n);

private:
    DevConnection& conn_;
    std::shared_ptr<client_type> client_;
};

// The device's name of a channel counted from 0: "CH<n>" for its local channels, "IP_CH<n>" for
// those behind them.
std::string capture_channel_name(int32_t channel, int32_t analog_channels);

// Standard base64 as devices send it: decoded up to the first "=" or the first character outside
// the alphabet; a final group of two or three characters gives one or two bytes.
std::vector<uint8_t> decode_base64_prefix(std::string_view text);

}  // namespace wznet
