// The map from page id to page object behind jt_query_param and jt_set_param. Built on first use;
// released by the end of the API, and built again by the next call after a new start. A call
// holds the map it found, so a release during the call frees nothing under it.
#pragma once

#include "CParamBase.h"

#include <map>
#include <memory>

namespace jtparam {

using page_map = std::map<int, std::unique_ptr<CParamBase>>;

class ParamPageMap {
public:
    static std::shared_ptr<const page_map> get();
    static void release();
    // Whether a map is built now (for tests of the release).
    static bool built();
};

// The dispatch of the two flat calls onto a page, with their result codes.
int query_param(void* device_handle, const char* json, char* out, int out_size);
int set_param(void* device_handle, const char* json, const char* data);

}  // namespace jtparam
