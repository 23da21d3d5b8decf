// The API's own log line: formatted only while a hook is registered, and handed to that hook only.
#pragma once

#include "jt_sdk_wrapper.h"

namespace jtapi {

void set_log_hook(jt_log_callback hook);
bool log_hook_set();

// "[YYYY-MM-DD hh:mm:ss] " and the message, cut to 255 characters.
void write_api_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace jtapi
