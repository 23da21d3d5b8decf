#include "SearchMethods.h"

// The SDK's broadcast search and the ONVIF facade have not landed their search bodies yet; when
// they do, these call JTNetSearchDev and RURarizIearchDevStart / RURarizIearchDevStop.
namespace SearchMethods {

bool startSdkSearch(const JTNetSearchDevParam*)
{
    return false;
}

void* startOnvifSearch(JTNetSearchDevParam*)
{
    return nullptr;
}

void stopOnvifSearch(void** handle)
{
    if (handle)
        *handle = nullptr;
}

}  // namespace SearchMethods
