/*
 * Fetches one still picture from the device over its HTTP API. CaptureHttp turns the channel
 * number into the device's name for it, puts that into a JSON request and has HttpAPIRequest post
 * it with the session of the current login. The base64 text in the answer is decoded in memory and
 * written in one go. Each step before the write returns 0 without touching the file.
 */
#include "DevCapture.h"

#include "hl/base64.h"
#include "hl/file/aside_file.h"
#include "http_api_login.h"
#include "json_util.h"

#include <json/json.h>
#include <openssl/crypto.h>

namespace wznet {

std::string capture_channel_name(int32_t channel, int32_t analog_channels)
{
    // With 4 analog channels, channel 3 is "CH4" and channel 4 is "IP_CH1". With no analog
    // channels every channel is a local one, so 4 becomes "CH5".
    if (analog_channels < 1 || channel < analog_channels)
        return "CH" + std::to_string(int64_t(channel) + 1);
    return "IP_CH" + std::to_string(int64_t(channel) - analog_channels + 1);
}

std::vector<uint8_t> decode_base64_prefix(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int n = 0;
    for (char c : text) {
        const int v = hl::base64_value(c);
        if (v < 0)
            break;
        acc = acc << 6 | uint32_t(v);
        if (++n == 4) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    if (n >= 2) {
        // A partial group is moved up to where a full 24-bit group would sit, so the same shifts
        // fit. "TQ" gives 1232, moved 12 bits to 5046272, whose top byte is 77, "M".
        acc <<= 6 * (4 - n);
        out.push_back(uint8_t(acc >> 16));
        if (n == 3)
            out.push_back(uint8_t(acc >> 8));
    }
    return out;
}

DevCapture::DevCapture(DevConnection& conn) : conn_(conn), client_(std::make_shared<client_type>("DevCapture")) {}

DevCapture::~DevCapture() = default;

// Written aside and renamed: a failed write leaves the caller's earlier picture whole.
bool DevCapture::WriteFile(const std::string& path, const uint8_t* p, size_t n)
{
    return hl::aside_file::replace(path, p, n);
}

std::optional<std::string> DevCapture::HttpAPIRequest(const std::string& target, std::string body)
{
    const DevConnection::login_info login = conn_.GetLoginInfo();
    if (login.address.empty() || login.cookie.empty() || login.csrf_token.empty())
        return std::nullopt;
    aim_http_client(*client_, login);
    wz::client_info info;
    info.target = target;
    info.body = std::move(body);
    info.https = login.https;
    std::optional<std::string> answer;
    // The handler writes to a local through a reference, so it must not run after this function
    // has returned.
    client_->post(std::move(info),
                  [&](boost::system::error_code first, boost::system::error_code, const client_type::response_type& res) {
                      if (!first && res.result() == wz::http::status::ok && !res.body().empty())
                          answer = res.body();
                  },
                  false);
    client_->stop(target.c_str(), false);
    return answer;
}

int DevCapture::CaptureHttp(int32_t channel, const std::string& path)
{
    JTNetHttpDevInfo dev{};
    if (!conn_.GetHttpDevInfo(&dev))
        return 0;
    // Taken out first, since the wipe on the next line clears the whole copy.
    const int32_t analog = dev.analog_channel_num;
    OPENSSL_cleanse(&dev, sizeof dev);  // the copy holds the session cookie and token
    if (channel < 0)
        return 0;
    Json::Value request(Json::objectValue);
    request["version"] = "1.0";
    request["data"]["channel"] = capture_channel_name(channel, analog);
    const auto answer = HttpAPIRequest("/API/screenshots/Get", Json::writeString(Json::StreamWriterBuilder(), request));
    if (!answer)
        return 0;
    Json::Value v;
    if (!jparse(*answer, v))
        return 0;
    const Json::Value& img = jmember(jmember(v, "data"), "img_data");
    if (!img.isString() || img.asString().empty())
        return 0;
    // A text that decodes to nothing, or a file that cannot be written, is no picture taken.
    const std::vector<uint8_t> picture = decode_base64_prefix(img.asString());
    return !picture.empty() && WriteFile(path, picture.data(), picture.size()) ? 1 : 0;
}

}  // namespace wznet
