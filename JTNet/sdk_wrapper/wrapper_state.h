// Whether the API has been ended: after jt_sdk_wrapper_uninit no connection starts again.
#pragma once

namespace jtapi {

void mark_initialised();
void mark_uninitialised();
bool ended();

}  // namespace jtapi
