// The device side of the web API's key exchange: the salt, iteration count and X25519 key that
// "/API/Maintenance/TransKey/Get" hands out, the check of the PBKDF2 proof a secured request
// carries ("base_secondary_authentication") and the opening of a protected field
// ("base_enc_password"). Written from the wire description, not from the client's code.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace devsim {

// JSON text on one line, as the device writes its bodies.
std::string compact(const Json::Value& v);

class WebApiKeys {
public:
    WebApiKeys();

    void set_salt(std::string bytes) { salt_ = std::move(bytes); }
    void set_iterations(int n) { iterations_ = n; }
    const std::string& salt() const { return salt_; }
    int iterations() const { return iterations_; }
    const std::array<uint8_t, 32>& public_key() const { return pub_; }

    // The reply to a key request body; each call hands out new sequence numbers.
    std::string answer(const std::string& request_body);

    enum class Verdict { none, ok, bad_proof, bad_seq, bad_field };
    // Checks the protections a request's "data" carries; `secret` receives an opened field.
    Verdict check(const Json::Value& data, const std::string& password, std::string* secret) const;

    static std::string base64(const std::string& bytes);
    static std::optional<std::string> unbase64(const std::string& text);

private:
    std::optional<std::string> open_field(const Json::Value& field) const;

    std::string salt_;
    int iterations_ = 1000;
    std::array<uint8_t, 32> priv_{}, pub_{};
    int salt_seq_ = 0, key_seq_ = 0;
    int next_seq_ = 100;
};

}  // namespace devsim
