// The HTTP client task of the JSON device API: one HTTP(S) request through the device SDK's HTTP
// client, its result handed to the client as the device SDK's JSON text. No device object.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"

struct JTNetHttpClientResult;

class wz_wrapper_http_client : public base_instance {
public:
    static constexpr int kKind = 14;
    wz_wrapper_http_client();
    ~wz_wrapper_http_client() override;

    // 0, -1 when the device SDK refuses the request, -3 for bad JSON.
    int start(const http_client_param& param);
    void stop() override;

    static void WZNetHttpClientCallbackFunction(JTNetHttpClientResult* report);

private:
    void* request_ = nullptr;
    jt_json_callback callback_ = nullptr;
    void* user_ = nullptr;
};
