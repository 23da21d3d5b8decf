// Trust on first use for devices: the SHA-256 of a device certificate's public key is kept per
// device in one pin file for every module. A device is known by its identity (device id, MAC or
// serial) where the caller knows it, else by host and port: several devices behind one address
// (a tunnel's loopback ports, port forwards) keep a pin each. The first TLS connection to a
// device pins its key; every later one must present the same key.
#pragma once

#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace wznet {

// The reason a connection refused for a device key other than the pinned one reports, with its
// close status, to the user and the log (never the key itself).
inline constexpr char kPeerKeyChanged[] = "peer_key_changed";
// The reason a connection to a device seen for the first time reports when its key could not be
// kept in the pin file (the file cannot be written): nothing is known against the device.
inline constexpr char kPinNotStored[] = "pin_not_stored";

// kPeerKeyChanged or kPinNotStored when the text is one of them, else null.
const char* pin_refusal(std::string_view text);

// Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty on failure.
std::string spki_sha256_hex(X509* cert);

// The key a device's pin is kept under: "id:<identity>" when the identity is usable text (no
// blanks or control characters), else "<host>:<port>" ("[<v6>]:<port>" for IPv6).
std::string tls_pin_key(const std::string& host, uint16_t port, const std::string& identity = {});

class tls_pin_store {
public:
    enum class verdict { unknown, match, mismatch };

    static tls_pin_store& instance();

    // The pin file: set from the settings; by default "JTNet.pins" beside "JTNet.ini".
    void set_path(const std::string& path);
    std::string path();

    // Pin files of older versions keyed a pin by the address alone. Such a pin still guards every
    // "<host>:<port>" key of its address that has no pin of its own; a match copies it to that
    // key.
    // Compares a peer's key with the pin of its key (unknown when none is stored).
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
    std::map<std::string, std::string>::const_iterator find_locked(const std::string& device) const;

    std::mutex mutex_;
    std::string path_;
    bool loaded_ = false;
    std::map<std::string, std::string> pins_;
};

}  // namespace wznet
