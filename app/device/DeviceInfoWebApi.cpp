// DeviceInfo: the web API's target, key-exchange protections and the parameter-query callbacks.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "Base64.h"
#include "DeviceInfoUtil.h"
#include "WebApiSession.h"

// Copies the connection data out of the record, so a worker that holds the target does not go back
// to the record's strings. The stop token travels with it, which lets long steps such as the
// upgrade's notice a Stop.
WebApiTarget DeviceInfo::webApiTarget() const
{
    WebApiTarget t;
    t.ip = fixedText(searchRsp.ip).toStdString();
    t.port = searchRsp.webPort;
    t.https = webHttps;
    t.cookie = webCookie.toStdString();
    t.token = webToken.toStdString();
    t.stop = operationStop();
    return t;
}

// On failure out is left empty, so a proof from an earlier call cannot be taken for a new one.
bool DeviceInfo::pbkdf2Encode(const std::string& salt, std::string& out, int iterations) const
{
    out.clear();
    auto proof = webapi::pbkdf2Proof(DevicePassword::loginBytes(password), salt, iterations);
    if (!proof)
        return false;
    out = std::move(*proof);
    return true;
}

// Seals the new password (activatePassword), not the login one. Returns 0 with both outputs set,
// or -1 with both empty, either because the password has a character newBytes refuses or because
// sealing failed.
int DeviceInfo::accessString(const std::string& deviceKey, std::string& ownKey, std::string& cipher) const
{
    ownKey.clear();
    cipher.clear();
    const auto plaintext = DevicePassword::newBytes(activatePassword);
    if (!plaintext)
        return -1;
    auto field = webapi::sealField(deviceKey, plaintext->toStdString());
    if (!field)
        return -1;
    ownKey = std::move(field->ownKey);
    cipher = std::move(field->cipher);
    return 0;
}

// A negative length has to be stopped here, as the cast to size_t would make it huge.
std::string DeviceInfo::base64Encode(const char* bytes, int length)
{
    if (!bytes || length < 0)
        return {};
    return multicast::base64Encode(std::string(bytes, static_cast<size_t>(length)));
}

// Text that does not decode gives an empty string, the same as empty input, so callers cannot tell
// the two apart.
std::string DeviceInfo::base64Decode(const char* text, int length)
{
    if (!text || length < 0)
        return {};
    return multicast::base64Decode(std::string(text, static_cast<size_t>(length)), static_cast<size_t>(length))
        .value_or(std::string());
}

namespace {

constexpr int kUserHeadSize = 48;
constexpr int kUserItemSize = 272;

// The SDK calls these on its I/O thread while the worker that made the query waits for it; the
// worker reads the lists only after the query has returned.
QByteArray copyRecord(const void* record, int size)
{
    // This QByteArray constructor copies the bytes, so the list does not depend on the SDK's
    // buffer after the callback returns.
    return QByteArray(static_cast<const char*>(record), size);
}

}  // namespace

void userParamHeadCallback(const void* record, void* user)
{
    if (record && user)
        static_cast<DeviceInfo*>(user)->userParamHead = copyRecord(record, kUserHeadSize);
}

// Each call adds one record, whereas the head callback replaces the previous head.
void userParamItemCallback(const void* record, void* user)
{
    if (record && user)
        static_cast<DeviceInfo*>(user)->userRecords.append(copyRecord(record, kUserItemSize));
}
