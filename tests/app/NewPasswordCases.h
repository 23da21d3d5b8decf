#pragma once
// The new passwords every page that sets one is tried with: one with characters the devices cannot
// keep, one with a Latin-1 letter, a plain one of the family's shortest length and one of its
// longest. A page sends the carried ones in the bytes the login sends (UTF-8), or nothing.

#include <QString>

#include <vector>

namespace newpassword {

struct Case {
    const char* name;
    QString text;
    bool carried;          // every character can go out as a device password
    bool meetsFamilyRule;  // the family's default rule takes it (user "admin")
};

inline std::vector<Case> cases()
{
    return {{"Cyrillic", QString::fromUtf8("\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c" "12"), false, false},
            {"Latin1Letter", QString::fromUtf8("Passw\xc3\xb6rt1"), true, false},
            {"Ascii8", QStringLiteral("Gate2024"), true, true},
            {"Ascii16", QStringLiteral("Gate2024Gate2024"), true, true}};
}

// Other characters than the devices' own "!@#$%^&*": the family's rule refuses them.
inline std::vector<Case> ruleCases()
{
    return {{"Hyphen", QStringLiteral("Gate-2024x"), true, false},
            {"Underscore", QStringLiteral("Gate_2024x"), true, false},
            {"Dot", QStringLiteral("Gate.2024x"), true, false},
            {"Hash", QStringLiteral("Gate#2024x"), true, true}};
}

}  // namespace newpassword
