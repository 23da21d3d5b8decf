/*
 * Builds the fixed-layout login message and the optional relay prefix as byte vectors, leaving the
 * sending to the caller. Both start zero-filled, which supplies the padding and the closing NULs.
 */
#include "login_request.h"

#include "MsgCodec.h"
#include "MsgHeadWrap.h"
#include "le_bytes.h"

#include <cstring>

namespace wznet {

uint16_t login_main_of_variant(int variant)
{
    // The table starts at variant 1: variant 3 reads index 2 and gives 619, while 0 or 17 gives
    // the plain 31.
    return variant >= 1 && variant <= 16 ? kLoginMainByVariant[variant - 1] : kMainLoginRequest;
}

std::optional<std::vector<uint8_t>> make_login_request(uint32_t value, int variant, uint8_t byte,
                                                       const std::string& user,
                                                       const std::string& password, bool long_form)
{
    // A text of 36 bytes is refused too, since the field must keep a NUL; 35 is the longest that
    // fits.
    if (user.size() >= kLoginTextField || password.size() >= kLoginTextField)
        return std::nullopt;
    std::vector<uint8_t> out(long_form ? kLoginLongSize : kLoginShortSize, 0);
    MsgHeadWrap h;
    h.main = login_main_of_variant(variant);
    h.size = static_cast<uint32_t>(out.size() - kMsgHeadSize);
    h.encode(out.data());
    std::memcpy(out.data() + 16, user.data(), user.size());
    std::memcpy(out.data() + 52, password.data(), password.size());
    store_le32(out.data() + 88, value);
    // The byte takes the top eight bits: byte 1 with variant 2 gives 0x01000007.
    store_le32(out.data() + 92, (uint32_t{byte} << 24) | (variant == 2 ? 7u : 5u));
    if (long_form) {
        uint8_t* cap = out.data() + kLoginShortSize;
        store_le32(cap, kCapabilityBlockSize);
        std::memcpy(cap + 4, "KOPR", 4);
        store_le32(cap + 8, 7);
    }
    return out;
}

std::vector<uint8_t> make_relay_prefix(bool relay, const std::string& text)
{
    if (!relay)
        return {};
    const std::string t = text.empty() ? "empty" : text.substr(0, 255);
    std::vector<uint8_t> out(12 + t.size() + 1, 0);
    std::memcpy(out.data(), "WZP2PMSG", 8);
    // The length counts the NUL: "empty" gives 6, and 18 bytes altogether.
    store_le32(out.data() + 8, static_cast<uint32_t>(t.size() + 1));
    std::memcpy(out.data() + 12, t.data(), t.size());
    return out;
}

}  // namespace wznet
