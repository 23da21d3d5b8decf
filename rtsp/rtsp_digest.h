// Digest answers of the RTSP client. The answered challenges live in one table for the whole
// process, keyed by server and nonce, so the nonce count runs on across requests and sessions.
#pragma once

#include "hl/http_digest.h"

#include <functional>
#include <string>

namespace rtsp::client {

// Writes the Authorization value into authorization (empty when no answer can be given).
// chosen: the challenge to take up, or null to answer from the state digest_key names.
void digest_authorization(const hl::http_auth::digest_challenge* chosen, const std::string& user,
                          const std::string& password, const std::string& host, const std::string& uri,
                          const std::string& method, std::string& authorization, std::string& digest_key);

// Drops a session's entry once the session has ended.
void forget_digest_state(const std::string& digest_key);

// Where client nonces come from (the system's generator unless replaced); tests pin it to
// check published answers. An empty nonce counts as a generator failure.
void set_cnonce_source(std::function<std::string()> source);

}  // namespace rtsp::client
