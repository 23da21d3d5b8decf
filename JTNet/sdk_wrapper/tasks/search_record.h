// The record search task: a month search (the days of a month on which channels recorded) or a
// day search (the records of one channel in a time range, kept in the channel's cache under their
// record indexes), each result handed to the caller as one JSON text.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"
#include "record_info.h"

#include <json/json.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace jtapi {

// The 256-bit channel set of a month search's "channel" text: empty or "all" is every channel,
// otherwise numbers separated by single spaces (an empty or non-numeric piece is channel 0).
// Nothing for a number outside 0..255.
std::optional<std::array<uint32_t, 8>> month_channel_mask(const std::string& text);
// The last day of a month of the Gregorian calendar; 0 for a month outside 1..12.
int last_day_of_month(int year, int month);
// The JSON of one day-search item of format 3, 4 or 5 with its record index.
Json::Value detail_json(int format, const uint8_t* item, uint32_t index, const std::string* record_type_array);

class search_record : public base_instance {
public:
    search_record(CWZDevice* device, void* connection, const std::string& log_name,
                  std::shared_ptr<record_search_state> records);
    ~search_record() override;

    // `new_detail`: the device's new-detail capability (format 4 without "count").
    int start(const char* json, jt_json_callback month_callback, jt_json_callback day_callback, void* user,
              bool new_detail);
    void stop() override;
    void shut() override;

    struct sink;

private:
    template <typename Call>
    int launch(std::shared_ptr<sink> s, Call&& call, bool month);

    void* connection_;
    bool month_search_ = false;
    void* search_ = nullptr;
    void* sink_handle_ = nullptr;
    std::shared_ptr<sink> sink_;
    uint32_t channel_ = 0;
    std::shared_ptr<record_search_state> records_;
    std::string record_type_array_;
};

}  // namespace jtapi
