/*
 * Holds the rules for a new password, taken from built-in constants or from a device's JSON reply,
 * and judges a password against them. check() reads nothing but the fields that family() or
 * parse() filled, and stops at the first rule broken. It tests the user name first, then the
 * length, then each character, and last the number of character classes.
 */
#include "AccountRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "FamilyPasswordRule.h"

#include <algorithm>
#include <limits>

AccountRules AccountRules::family()
{
    AccountRules r;
    r.minLength = FamilyPasswordRule::kMinLength;
    r.maxLength = FamilyPasswordRule::kMaxLength;
    r.classesNeeded = FamilyPasswordRule::kKindsNeeded;
    r.notSameUsername = FamilyPasswordRule::kNotSameAsUser;
    r.upper = r.lower = r.digit = r.special = true;
    r.specialSet = QString::fromLatin1(FamilyPasswordRule::kOthers);
    return r;
}

bool AccountRules::parse(const std::string& body)
{
    QJsonParseError error{};
    // The fields are reset only once the body has proved to be a JSON object, so a failed parse
    // leaves the earlier rules in force.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *this = AccountRules();
    const QJsonObject pw = doc.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("password")).toObject();
    const auto integer = [&pw](const char* name, long long& out) {
        const QJsonValue v = pw.value(QLatin1String(name));
        // Bounded before the conversion: a number past the integer's range (1e300 as "no limit")
        // has no value as one, and would turn every check around.
        constexpr double kBound = std::numeric_limits<int>::max();
        // A value that is not a number leaves the default in place; 1e300 becomes 2147483647, and
        // 8.9 is cut to 8.
        if (v.isDouble())
            out = static_cast<long long>(std::clamp(v.toDouble(), -kBound, kBound));
    };
    integer("min_length", minLength);
    integer("max_length", maxLength);
    integer("character_combinations_num", classesNeeded);
    const QJsonValue same = pw.value(QStringLiteral("not_same_username"));
    if (same.isBool())
        notSameUsername = same.toBool();
    for (const QJsonValue& c : pw.value(QStringLiteral("character_combinations")).toArray()) {
        const QString name = c.toString();
        if (name == QLatin1String("ALPHA"))
            upper = true;
        else if (name == QLatin1String("alpha"))
            lower = true;
        else if (name == QLatin1String("digit"))
            digit = true;
        else if (name == QLatin1String("special"))
            special = true;
    }
    // Without this string specialSet stays empty, and check() then answers SpecialOutsideSet for
    // every special character, even when the class is allowed.
    const QJsonValue set = pw.value(QStringLiteral("special"));
    if (set.isString())
        specialSet = set.toString();
    return true;
}

int AccountRules::check(const QString& password, const QString& userName) const
{
    if (notSameUsername && password == userName)
        return SameAsUser;
    const long long length = password.size();
    if (length < minLength)
        return TooShort;
    if (length > maxLength)
        return TooLong;
    bool seenLower = false, seenUpper = false, seenDigit = false, seenSpecial = false;
    // Character by character, never through a conversion that turns what it cannot hold into "?".
    for (const QChar ch : password) {
        // Anything outside the ASCII letters and digits, such as a space or an accented letter,
        // falls to the special branch and must be in specialSet.
        const char16_t b = ch.unicode();
        if (b >= 'a' && b <= 'z') {
            if (!lower)
                return LowerNotAllowed;
            seenLower = true;
        } else if (b >= 'A' && b <= 'Z') {
            if (!upper)
                return UpperNotAllowed;
            seenUpper = true;
        } else if (b >= '0' && b <= '9') {
            if (!digit)
                return DigitNotAllowed;
            seenDigit = true;
        } else {
            if (!special)
                return SpecialNotAllowed;
            if (!specialSet.contains(ch))
                return SpecialOutsideSet;
            seenSpecial = true;
        }
    }
    // Counts classes, not characters: "abcd1234" has two, so it passes when two are needed and
    // gives TooFewClasses when three are.
    const int seen = int(seenLower) + int(seenUpper) + int(seenDigit) + int(seenSpecial);
    return seen < classesNeeded ? TooFewClasses : Accepted;
}
