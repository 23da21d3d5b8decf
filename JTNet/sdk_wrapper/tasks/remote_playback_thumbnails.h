// The playback thumbnails task: one picture per recorded file, fetched by the device SDK's
// thumbnail worker into a folder and reported as JSON; the records come from a day search of the
// task's own or from indexes of an earlier record search. It can also ask the device to delete
// thumbnails (message 426).
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"
#include "record_info.h"
#include "thumbnail_delete_reply.h"

#include <json/json.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jtapi {

// {"index", "time", "size", "type"} of one record.
Json::Value thumb_element(const uint8_t* record, uint32_t index);

class remote_playback_thumbnails : public base_instance {
public:
    remote_playback_thumbnails(CWZDevice* device, void* connection, const std::string& log_name,
                               std::shared_ptr<record_search_state> records);
    ~remote_playback_thumbnails() override;

    int start(const char* json, jt_json_callback callback, void* user);
    int start_index(const char* json, jt_json_callback callback, void* user);
    void stop() override;
    void shut() override;
    int delete_playback_thumbnails(const char* json) override;

    struct sink;

private:
    void* connection_;
    std::shared_ptr<record_search_state> records_;
    std::shared_ptr<sink> sink_;
    void* sink_handle_ = nullptr;
    int32_t search_id_ = 0;
    int32_t channel_ = 0;
};

}  // namespace jtapi
