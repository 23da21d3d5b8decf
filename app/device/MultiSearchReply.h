#pragma once

#include "JTNet.h"

#include <QByteArray>

// One device of a multicast search result (a JSON object) as the SDK's 632-byte search reply.
class MultiSearchReply {
public:
    // Fills out (zeroed first) from the JSON text; false when the text is not a JSON object.
    // A missing key reads as 0, empty or false; a text longer than its field is cut.
    static bool parse(const char* json, SearchDevRsp* out);
    // The search request for an edition: delay, timeout and, for some editions, the
    // manufacturer list with "must understand".
    static QByteArray searchRequest(int edition, bool plain);
    // The one-byte search variant of the SDK and ONVIF search request.
    static int8_t oemType(int edition);
};
