// The playback thumbnails task: one picture per recorded file, fetched by the device SDK's
// thumbnail worker into a folder and reported as JSON; the records come from a day search of the
// task's own or from indexes of an earlier record search. It can also ask the device to delete
// thumbnails (message 426).
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"
#include "record_info.h"

#include <json/json.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jtapi {

constexpr size_t kThumbRecordSize = 76;
constexpr size_t kDeleteElementSize = 148;
constexpr size_t kDeleteRecordAt = 72;
constexpr size_t kThumbInfoRecordAt = 64;   // the record detail inside the worker's report info
constexpr size_t kMaxDeleteElements = 4096;

using thumb_record = std::array<uint8_t, kThumbRecordSize>;

// One element of a delete reply: the device's result and the record it names.
struct delete_result {
    uint32_t result;
    thumb_record record;
};
// The elements of a delete reply; nothing when the element length the reply gives cannot hold an
// element's fields, exceeds the reply, or makes more elements than the cap.
std::optional<std::vector<delete_result>> decode_delete_reply(const uint8_t* data, size_t length);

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
