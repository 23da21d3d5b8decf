// The device family's default password rule, as every device of the family holds it on each road
// that sets a password (activation, the web API's account set, the private road's user page) and
// publishes it under "/API/AccountRules/Get". The tool checks against it where a device cannot be
// asked (a device waiting for its first password); devsim's devices hold it. Plain C++ so that
// both use this one definition.
#pragma once

struct FamilyPasswordRule {
    static constexpr int kMinLength = 8;
    static constexpr int kMaxLength = 16;
    // Of the four kinds: capitals, small letters, digits and the other characters below.
    static constexpr int kKindsNeeded = 2;
    static constexpr bool kNotSameAsUser = true;
    // The only characters besides ASCII letters and digits a device takes.
    static constexpr const char* kOthers = "!@#$%^&*";
};
