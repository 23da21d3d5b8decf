#include "SearchMethods.h"

#include "JTOnvif.h"

#include "MultiSearch.h"

namespace {

void* multiStart(const char* request, SearchMethods::MultiCallback cb, void* user)
{
    return jt_start_multi_search(request, cb, user);
}

int multiStop(void* handle)
{
    return jt_stop_multi_search(handle);
}

bool sdkSearch(const JTNetSearchDevParam* param)
{
    // A request that left through no interface is a failed search, not an empty table.
    return JTNetSearchDevEx(param) == 1;
}

void* onvifSearch(JTNetSearchDevParam* param)
{
    return RURarizIearchDevStart(param);
}

void onvifStop(void** handle)
{
    RURarizIearchDevStop(handle);
}

}  // namespace

SearchMethods SearchMethods::real()
{
    return SearchMethods{&multiStart, &multiStop, &sdkSearch, &onvifSearch, &onvifStop};
}

SearchMethods& SearchMethods::current()
{
    static SearchMethods methods = real();
    return methods;
}
