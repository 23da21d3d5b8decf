// "jsonmedia": the device side of the JSON media stream protocol on every device's address, TCP
// port jsonmedia.port (default 9002): login with the stream id and key, a live stream of
// generated frames (a key frame every 25) played in a loop, heartbeats, talk echo.
// Settings: jsonmedia.port, jsonmedia.id (default "stream-id-1"), jsonmedia.key (64 hex digits;
// default a fixed test key), jsonmedia.a01 (sealed leading bytes of each frame; default 0),
// jsonmedia.v1 (1: everything in clear).
#include <le_bytes.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../Protocol.h"
#include "JsonMediaDevice.h"

namespace devsim {
namespace {

std::vector<std::vector<uint8_t>> generated_frames()
{
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = 0; i < 50; ++i) {
        const size_t n = i % 25 == 0 ? 30000 : 4000;
        std::vector<uint8_t> f(40 + n);
        std::memcpy(f.data(), "WZFm", 4);
        f[4] = i % 25 == 0 ? 'I' : 'P';
        f[5] = 2;  // H.264
        wznet::store_le32(f.data() + 8, i);
        wznet::store_le32(f.data() + 12, static_cast<uint32_t>(n));
        wznet::store_le64(f.data() + 16, 1700000000000000ull + i * 40000ull);
        for (size_t k = 40; k < f.size(); ++k)
            f[k] = static_cast<uint8_t>(k + i);
        out.push_back(std::move(f));
    }
    return out;
}

class JsonMediaProtocol : public Protocol {
public:
    bool start(Context& ctx) override
    {
        JsonMediaConfig cfg;
        cfg.id = ctx.options.setting("jsonmedia.id", "stream-id-1");
        cfg.key_hex = ctx.options.setting("jsonmedia.key",
                                          "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff");
        cfg.a01_limit = static_cast<uint32_t>(ctx.options.settingInt("jsonmedia.a01", 0));
        cfg.v1 = ctx.options.settingInt("jsonmedia.v1", 0) != 0;
        cfg.frames = generated_frames();
        cfg.loop = true;
        const auto port = static_cast<uint16_t>(ctx.options.settingInt("jsonmedia.port", 9002));
        for (const auto& d : ctx.devices.snapshot()) {
            auto dev = std::make_shared<JsonMediaDevice>(ctx.io, cfg);
            const std::string ip = ipv4Text(d.ipv4);
            if (!dev->start(ip, port)) {
                ctx.log.info("jsonmedia: listen %s:%u failed; device skipped", ip.c_str(), port);
                continue;
            }
            devices_.push_back(std::move(dev));
        }
        return true;
    }

    void stop() override
    {
        for (auto& d : devices_)
            d->stop();
        devices_.clear();
    }

private:
    std::vector<std::shared_ptr<JsonMediaDevice>> devices_;
};

}  // namespace

DEVSIM_PROTOCOL(JsonMediaProtocol, "jsonmedia", "JSON media stream protocol: stream login, live frames, talk echo")

}  // namespace devsim
