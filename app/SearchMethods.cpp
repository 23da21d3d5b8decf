/*
 * Binds the search methods to their library calls through one table of function pointers. Without
 * JT_HAVE_MULTICAST the multicast start gives null and its stop gives -1.
 */
#include "SearchMethods.h"

#include "JTOnvif.h"

#ifdef JT_HAVE_MULTICAST
#include "MultiSearch.h"
#endif

namespace {

#ifdef JT_HAVE_MULTICAST
void* multiStart(const char* request, SearchMethods::MultiCallback cb, void* user)
{
    return jt_start_multi_search(request, cb, user);
}

int multiStop(void* handle)
{
    return jt_stop_multi_search(handle);
}
#else
void* multiStart(const char*, SearchMethods::MultiCallback, void*)
{
    return nullptr;
}

int multiStop(void*)
{
    return -1;
}
#endif

bool sdkSearch(const JTNetSearchDevParam* param)
{
    // No result is taken from this call, so true says only that it was made.
    JTNetSearchDev(param);
    return true;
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
    // Built on the first call and returned by reference, so an entry replaced by one caller
    // applies to later ones.
    static SearchMethods methods = real();
    return methods;
}
