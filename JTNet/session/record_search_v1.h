// Record search by month and by day: over the device's HTTP API on a thread of its own, or,
// for a connection on the private media protocol, through its timed requests.
#pragma once

#include "JTNet.h"
#include "jt_http_client.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace wznet {

class DevConnection;

class WZRecordSearchV1Handle {
public:
    using client_type = wz::http_client<wz::http::string_body, wz::http::string_body>;

    explicit WZRecordSearchV1Handle(std::shared_ptr<DevConnection> owner);

    static std::shared_ptr<WZRecordSearchV1Handle> start_month(const std::shared_ptr<DevConnection>& conn,
                                                               const JTNetQueryRecordFileByMonthParam& req);
    static std::shared_ptr<WZRecordSearchV1Handle> start_day(const std::shared_ptr<DevConnection>& conn,
                                                             const JTNetQueryRecordFileByDayParam& req);
    // Ends the search: its last callback has run when this returns.
    void stop();

    void search_month(JTNetQueryRecordFileByMonthParam req);
    void search_day(JTNetQueryRecordFileByDayParam req, std::string record_type_array);
    bool HttpAPIRequest(wz::client_info&& info, std::string& answer, wz::http::status& status);

private:
    bool media_ = false;
    uint32_t task_id_ = 0;
    std::shared_ptr<DevConnection> owner_;
    std::shared_ptr<client_type> client_;
    std::future<void> result_;
    std::mutex stop_mutex_;  // orders a stop against the hand-over of the request to the client
    bool stopped_ = false;
};

// Fills time from a "MM/DD/YYYY" date and an "hh:mm:ss" time text; fields that do not read
// stay 0.
void parse_date_time(JTNetRecordTime& time, const std::string& date, const std::string& clock);

}  // namespace wznet
