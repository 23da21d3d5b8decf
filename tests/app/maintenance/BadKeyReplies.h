// Key-exchange replies ("/API/Maintenance/TransKey/Get") that must end a secured request before
// it is sent, each as devsim answers it: status and body. Every one says "result":"success", so
// an operation that read the key reply as the request's answer would report success.
#pragma once

#include <QByteArray>

#include <string>
#include <vector>

namespace badkeys {

struct Reply {
    const char* name;
    int status;
    std::string body;
};

// A key reply in the device's form: a salt of `saltBytes`, the PBKDF2 count, and a device key of
// `keyBytes` (0: none).
inline std::string keyReply(int saltBytes, long long iterations, int keyBytes)
{
    const std::string salt = QByteArray(saltBytes, 's').toBase64().toStdString();
    std::string body = R"({"result":"success","data":{"Key_lists":[{"key":")" + salt +
                       R"(","iter":)" + std::to_string(iterations) + R"(,"seq":1})";
    if (keyBytes > 0)
        body += R"(,{"key":"0)" + QByteArray(keyBytes, 'k').toBase64().toStdString() + R"(","seq":2})";
    return body + "]}}";
}

inline std::vector<Reply> replies()
{
    return {
        {"salt of 48 bytes", 200, keyReply(48, 1000, 32)},
        {"HTTP 500 saying success", 500, keyReply(16, 1000, 32)},
        {"members missing", 200, R"({"result":"success","data":{"Key_lists":[{"key":"c2FsdA=="}]}})"},
        {"device key of 16 bytes", 200, keyReply(16, 1000, 16)},
        {"no iterations", 200, keyReply(16, 0, 32)},
        {"ten million iterations", 200, keyReply(16, 10000000, 32)},
    };
}

}  // namespace badkeys
