// The value of one character of standard base64 (RFC 4648 alphabet), for the decoders of the
// system; each keeps its own rules for padding and for what stops it.
#pragma once

namespace hl {

// 0 to 63, or -1 for a character outside the alphabet ("=" included).
constexpr int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace hl
