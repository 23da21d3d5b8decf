// The two tasks on a device's intelligent-analysis channels: `human_face_alarm_report` receives
// the device's snapshot reports through the device SDK's alarm-request worker and decodes the
// binary face and object report into JSON; `human_face_remote_param` carries JSON parameter
// requests and answers over the alarm-parameter worker.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"

#include <cstdint>

class human_face_alarm_report : public base_instance {
public:
    static constexpr int kKind = 2;
    human_face_alarm_report(CWZDevice* device, const std::string& log_name, void* connection);
    ~human_face_alarm_report() override;

    // 0, or -1 when the device SDK refuses the worker.
    int start(const human_face_alarm_report_param& param);
    void stop() override;

    // Device SDK callbacks; the user pointer is the task.
    static void WZNetAlarmRequestInfoDataCallbackFun(const void* data, uint32_t length, const void* head, void* user);
    static void WZNetAlarmRequestStatusCallbackFun(int32_t value, void* user);

private:
    void on_data(const void* data, uint32_t length, const uint8_t* head);

    void* connection_;
    void* sdk_handle_ = nullptr;
    jt_face_report_data_callback data_callback_ = nullptr;
    jt_json_callback status_callback_ = nullptr;
    void* user_ = nullptr;
};

class human_face_remote_param : public base_instance {
public:
    static constexpr int kKind = 3;
    human_face_remote_param(CWZDevice* device, const std::string& log_name, void* connection);
    ~human_face_remote_param() override;

    int start(const human_face_param& param);
    void stop() override;
    // Sends one JSON request while the channel is open; 0 in every case.
    int send(const char* json, int length);

    static void WZNetAlarmParamInfoDataCallbackFun(const void* json, uint32_t length, void* user);
    static void WZNetAlarmRequestStatusCallbackFun(int32_t value, void* user);

private:
    void* connection_;
    void* sdk_handle_ = nullptr;
    jt_face_param_data_callback data_callback_ = nullptr;
    jt_json_callback status_callback_ = nullptr;
    void* user_ = nullptr;
};

// The status text of a worker status value (1 "success", 2 "fail"); empty for any other.
std::string face_task_status_json(int32_t value);
