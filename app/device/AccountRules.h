// The password rules a device publishes under "/API/AccountRules/Get" and the check of a new
// password against them. Results: 79 accepted, else the text number of the reason (250 to 258);
// 202 (rules not readable) belongs to the caller.
#pragma once

#include <QString>

#include <string>

struct AccountRules {
    enum Result {
        Accepted = 79,
        RulesUnreadable = 202,
        SameAsUser = 250,
        TooShort = 251,
        TooLong = 252,
        LowerNotAllowed = 253,
        UpperNotAllowed = 254,
        DigitNotAllowed = 255,
        SpecialNotAllowed = 256,
        SpecialOutsideSet = 257,
        TooFewClasses = 258,
    };

    long long minLength = 8;
    long long maxLength = 16;
    bool notSameUsername = false;
    long long classesNeeded = 2;
    bool upper = false, lower = false, digit = false, special = false;
    QString specialSet;

    // The device family's default rule (FamilyPasswordRule.h, which devsim's devices hold too):
    // it holds where a device cannot be asked, before its first password.
    static AccountRules family();

    // The rules of a reply body; nullopt-like false when it is not a JSON object. Missing or null
    // members keep their defaults; members of the wrong type count as missing.
    [[nodiscard]] bool parse(const std::string& body);
    // Checks the password's characters, as DevicePassword carries them; a character it cannot
    // carry is refused by the caller before this check.
    int check(const QString& password, const QString& userName) const;
};
