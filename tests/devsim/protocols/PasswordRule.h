// The device family's password rule, as a device enforces it on every road that sets a password
// (the multicast activation, the web API's account set, the private road's user page): the
// tool's own definition (FamilyPasswordRule.h), 8 to 16 characters, at least two kinds of upper
// case, lower case, digits and the device's other characters, not the user name. Settings:
// device.password_min and device.password_kinds relax or tighten the length and the kinds for
// every device.
#pragma once

#include "FamilyPasswordRule.h"

#include <cstddef>
#include <string>

namespace devsim {

struct Options;

struct PasswordRule {
    size_t minLength = FamilyPasswordRule::kMinLength;
    size_t maxLength = FamilyPasswordRule::kMaxLength;
    int kindsNeeded = FamilyPasswordRule::kKindsNeeded;
    std::string others = FamilyPasswordRule::kOthers;  // the characters besides letters and digits it takes

    static PasswordRule fromOptions(const Options& options);
    bool allows(const std::string& password, const std::string& user) const;
    // The answer to "/API/AccountRules/Get".
    std::string accountRulesJson() const;
};

}  // namespace devsim
