// The device family's password rule, as a device enforces it on every road that sets a password
// (the multicast activation, the web API's account set, the private road's user page): 8 to 16
// characters, at least two kinds of upper case, lower case, digits and the device's other
// characters, not the user name. Settings: device.password_min and device.password_kinds relax
// or tighten the length and the kinds for every device.
#pragma once

#include <cstddef>
#include <string>

namespace devsim {

struct Options;

struct PasswordRule {
    size_t minLength = 8;
    size_t maxLength = 16;
    int kindsNeeded = 2;
    std::string others = "!@#$%^&*";  // the characters besides letters and digits it takes

    static PasswordRule fromOptions(const Options& options);
    bool allows(const std::string& password, const std::string& user) const;
    // The answer to "/API/AccountRules/Get".
    std::string accountRulesJson() const;
};

}  // namespace devsim
