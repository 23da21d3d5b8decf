#include "SearchMethods.h"

#include "MultiSearch.h"

namespace {

// The SDK's broadcast search and the ONVIF facade have not landed their search bodies yet; when
// they do, these call JTNetSearchDev and RURarizIearchDevStart / RURarizIearchDevStop.
bool sdkSearch(const JTNetSearchDevParam*)
{
    return false;
}

void* onvifSearch(JTNetSearchDevParam*)
{
    return nullptr;
}

void onvifStop(void** handle)
{
    if (handle)
        *handle = nullptr;
}

}  // namespace

SearchMethods SearchMethods::real()
{
    return SearchMethods{&jt_start_multi_search, &jt_stop_multi_search, &sdkSearch, &onvifSearch, &onvifStop};
}

SearchMethods& SearchMethods::current()
{
    static SearchMethods methods = real();
    return methods;
}
