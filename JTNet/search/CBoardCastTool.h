// The broadcast tool: from every local interface, broadcasts a Wi-Fi network name and password
// at a fixed interval and reports each device answer as JSON text.
#pragma once

#include "JTNet.h"
#include "wz_boardcast_client.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wznet {

class CBoardCastTool : public std::enable_shared_from_this<CBoardCastTool> {
public:
    CBoardCastTool() = default;
    ~CBoardCastTool() { Stop(); }
    CBoardCastTool(const CBoardCastTool&) = delete;
    CBoardCastTool& operator=(const CBoardCastTool&) = delete;

    bool Start(const JTNetBoardCastToolParam& param);
    void Stop();

    // The JSON text of one answer body (at most 96 bytes used).
    static std::string AnswerJson(const uint8_t* body, size_t len);

private:
    void SearchCallback(const uint8_t* body, size_t len);

    JTNetBoardCastToolCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<wz_boardcast_client>> clients_;
    hl::callback_gate gate_;  // every callback passes it, outside mutex_; the stop closes it
};

}  // namespace wznet
