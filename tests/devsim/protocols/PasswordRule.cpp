/*
 * Builds the limits for a device password from the options, judges passwords against them and
 * reports the same limits as JSON, so what a client reads matches what allows enforces.
 */
#include "PasswordRule.h"

#include "../Options.h"

#include <algorithm>

namespace devsim {

PasswordRule PasswordRule::fromOptions(const Options& options)
{
    PasswordRule r;
    r.minLength =
        static_cast<size_t>(std::max(1L, options.settingInt("device.password_min", FamilyPasswordRule::kMinLength)));
    // A minimum set above the default maximum lifts the maximum with it: 20 over 16 leaves exactly
    // 20 as the accepted length.
    r.maxLength = std::max(r.minLength, r.maxLength);
    // No password could meet more than four kinds, as allows knows just four, hence the upper
    // clamp.
    r.kindsNeeded = static_cast<int>(
        std::clamp(options.settingInt("device.password_kinds", FamilyPasswordRule::kKindsNeeded), 1L, 4L));
    return r;
}

bool PasswordRule::allows(const std::string& password, const std::string& user) const
{
    if (password.size() < minLength || password.size() > maxLength ||
        (FamilyPasswordRule::kNotSameAsUser && password == user))
        return false;
    bool upper = false, lower = false, digit = false, other = false;
    for (const char c : password) {
        if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else if (others.find(c) != std::string::npos)
            other = true;
        else
            return false;
    }
    // With two kinds needed, abc12345 passes and abcdefgh fails.
    return int(upper) + int(lower) + int(digit) + int(other) >= kindsNeeded;
}

std::string PasswordRule::accountRulesJson() const
{
    const std::string notSameUser = FamilyPasswordRule::kNotSameAsUser ? "true" : "false";
    return R"({"result":"success","data":{"password":{"min_length":)" + std::to_string(minLength) +
           R"(,"max_length":)" + std::to_string(maxLength) + R"(,"not_same_username":)" + notSameUser +
           R"(,"character_combinations_num":)" + std::to_string(kindsNeeded) +
           R"(,"character_combinations":["ALPHA","alpha","digit","special"],"special":")" + others + R"("}}})";
}

}  // namespace devsim
