// Multicast discovery: search, activate and update the devices of the LAN with JSON requests.
// Each start returns a handle (null when the request is refused); every non-null handle must be
// stopped exactly once. Results arrive through the callback on the run's own thread: one JSON
// text per device, then one call with a null pointer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MultiHandle;
typedef void (*MultiResultCallback)(const char* json, void* user);

MultiHandle MultiSearchDevice(const char* request, MultiResultCallback cb, void* user);
MultiHandle MultiActivateDevice(const char* request, MultiResultCallback cb, void* user);
MultiHandle MultiUpdateDevice(const char* request, MultiResultCallback cb, void* user);
// 0 after stopping and freeing (the variable is set to null); -1 for a null or unknown handle,
// or when called from the handle's own callback.
int StopMultiSearchDevice(MultiHandle* handle);
int StopMultiActivateDevice(MultiHandle* handle);
int StopMultiUpdateDevice(MultiHandle* handle);

MultiHandle start_multi_search_device(const char* request, MultiResultCallback cb, void* user);
MultiHandle start_multi_activate_device(const char* request, MultiResultCallback cb, void* user);
MultiHandle start_multi_update_device(const char* request, MultiResultCallback cb, void* user);
int stop_multi_search_device(MultiHandle* handle);
int stop_multi_activate_device(MultiHandle* handle);
int stop_multi_update_device(MultiHandle* handle);

// The JSON device API's forwarders. The stops take the handle by value; the caller's copy is
// not cleared and must not be used again.
MultiHandle jt_start_multi_search(const char* request, MultiResultCallback cb, void* user);
MultiHandle jt_start_multi_activate(const char* request, MultiResultCallback cb, void* user);
MultiHandle jt_start_multi_update(const char* request, MultiResultCallback cb, void* user);
int jt_stop_multi_search(MultiHandle handle);
int jt_stop_multi_activate(MultiHandle handle);
int jt_stop_multi_update(MultiHandle handle);

#ifdef __cplusplus
}
#endif
