/*
 * Builds the field list of an e-mail settings record from a start offset and a text width, so
 * records with other text sizes can share it.
 */
#include "NetEmail.h"

namespace jtparam {

layout NetEmail::fields(uint32_t base, uint16_t width)
{
    layout l;
    const char* const texts[] = {"SMTP", "SendEmail", "SendEmailPW", "RecvEmail_0", "RecvEmail_1", "RecvEmail_2"};
    for (size_t i = 0; i < 6; ++i) {
        const uint32_t off = base + static_cast<uint32_t>(i) * width;
        l.push_back(i == 2 ? secret_text(texts[i], off, width) : text(texts[i], off, width));
    }
    const uint32_t n = base + 6u * width;
    l.push_back(num("Port", n, ftype::u32));
    l.push_back(num("EmailSwitch", n + 4, ftype::u8));
    l.push_back(num("SSLSwitch", n + 5, ftype::u8));
    l.push_back(num("intervaltime", n + 6, ftype::u8));
    l.push_back(text("username", n + 8, width));
    return l;
}

// Six 36-byte texts from 4 end at 220; username starts at 228 and ends at 264, the record size.
NetEmail::NetEmail() : RecordPage(514, 264, fields(4, 36)) {}

}  // namespace jtparam
