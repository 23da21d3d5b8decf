// Converts a local record file into another container with the player's converter, reporting
// its progress as JSON.
#pragma once

#include "../base_instance.h"
#include "../jt_sdk_wrapper.h"

namespace jtapi {

class convert_file_type : public base_instance {
public:
    static constexpr int kKind = 0;
    convert_file_type();
    ~convert_file_type() override;

    // 0, -3 (bad JSON) or -1 (the player did not start the conversion).
    int start(const char* json, jt_json_callback callback, void* user);
    void stop() override;

private:
    static int on_progress(int progress, void* link);

    void* user_ = nullptr;
    jt_json_callback callback_ = nullptr;
};

}  // namespace jtapi
