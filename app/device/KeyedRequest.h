// The key step of a secured web-API request, kept apart from the request that follows so an
// operation can tell a failed key step (its own status) from a refused request.
#pragma once

#include "WebApiSession.h"

#include <QJsonObject>

#include <optional>
#include <string>

// "data" with "base_secondary_authentication" of the login password, or nothing when the key
// request failed, its reply was refused, or the proof could not be made.
inline std::optional<QJsonObject> keyedData(WebApiSession& session, const std::string& password)
{
    WebReply reply;
    const auto keys = session.fetchKeys(false, &reply);
    if (!keys)
        return std::nullopt;
    const auto proof = webapi::pbkdf2Proof(password, keys->salt, keys->iterations);
    if (!proof)
        return std::nullopt;
    QJsonObject data;
    data.insert(QStringLiteral("base_secondary_authentication"), WebApiSession::proofObject(*proof, keys->saltSeq));
    return data;
}
