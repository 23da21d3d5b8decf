// The record download task: one record of the last day search (by its record index), or a time
// range with such a record as template, downloaded by the device SDK's worker into a record file;
// the worker's status codes come back as JSON and every frame is offered to the caller first.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"
#include "record_info.h"

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>

namespace jtapi {

// {"status": text, "percent": value} of one worker status code.
Json::Value download_status_json(uint32_t code, uint32_t value);

// What a download request names: the record found in the channel's cache and, for a download by
// time, the template changed by the request and the expected bytes of the range. Nothing when the
// request is not JSON, has no "channel", names a channel without cache or an index the cache does
// not hold, or changes the template in a way the record cannot carry.
struct download_plan {
    found_record record;
    uint64_t total_size = 0;
};
std::optional<download_plan> find_download_record(record_search_state& records, const char* json, bool by_time);

class download_record : public base_instance {
public:
    download_record(CWZDevice* device, void* connection, const std::string& log_name);
    ~download_record() override;

    int start(const download_plan& plan, const char* json, jt_json_callback status, void* user, bool by_time,
              jt_download_data_callback data);
    void stop() override;
    void shut() override;
    int pause();
    int resume();

    struct sink;

private:
    void* handle();

    void* connection_;
    void* handle_ = nullptr;
    void* sink_handle_ = nullptr;
    std::shared_ptr<sink> sink_;
    int32_t channel_ = 0;
};

}  // namespace jtapi
