// Trust on first use for devices: the SHA-256 of a device certificate's public key (its
// SubjectPublicKeyInfo) is kept per device address in one pin file. The first TLS connection to
// an address pins its key; every later one must present the same key.
#pragma once

#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wznet {

// Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string spki_sha256_hex(X509* cert);

class tls_pin_store {
public:
    enum class verdict { unknown, match, mismatch };

    static tls_pin_store& instance();

    // The pin file: set from the settings; by default "JTNet.pins" beside "JTNet.ini".
    void set_path(const std::string& path);
    std::string path();

    // Compares a peer's key with the pin of its address (unknown when none is stored).
    verdict check(const std::string& device, const std::string& spki_hex);
    // Stores the pin of an address that has none; false when the file cannot be written or a
    // different pin is stored already (a pin is never replaced silently).
    bool pin(const std::string& device, const std::string& spki_hex);
    // Drops a device's pin (the user accepted a new key); false when the file cannot be written.
    bool forget(const std::string& device);
    std::optional<std::string> pinned(const std::string& device);

private:
    tls_pin_store() = default;
    void load_locked();
    bool save_locked();

    std::mutex mutex_;
    std::string path_;
    bool loaded_ = false;
    std::map<std::string, std::string> pins_;
};

}  // namespace wznet
