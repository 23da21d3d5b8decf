/*
 * Remembers one public key hash per device in a map backed by a text file, which is read on first
 * need and rewritten whole after a change. Lookups try the device's own key first and then its
 * bare address, so a pin stored by address alone still counts. One mutex covers the path, the map
 * and the file access; the methods ending in _locked expect it to be held.
 */
#include "tls_pin_store.h"

#include "hl/file/aside_file.h"
#include "sdk_paths.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace wznet {

namespace {

// Accepts 1 to max visible ASCII characters, or only lower-case hex digits. A blank or line break
// inside a key would split its line in the pin file into other fields.
bool valid_key_text(const std::string& s, size_t max, bool hex_only)
{
    if (s.empty() || s.size() > max)
        return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (hex_only ? !hex : (c <= 0x20 || c >= 0x7f))
            return false;
    }
    return true;
}

// The address of a "<host>:<port>" key, or empty for other keys.
std::string host_of_key(const std::string& key)
{
    const size_t colon = key.rfind(':');
    // The id: test matters for an all-digit identity: id:1234 would otherwise read as host id with
    // port 1234.
    if (colon == std::string::npos || colon + 1 >= key.size() || key.compare(0, 3, "id:") == 0)
        return {};
    for (size_t i = colon + 1; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9')
            return {};
    // For [fe80::1]:443 the brackets come off and fe80::1 is returned; for a bare fe80::1 the part
    // before the last colon is fe80:, which still holds a colon, so the result is empty.
    std::string host = key.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    // An unbracketed IPv6 address is an address-only key itself.
    return host.find(':') == std::string::npos ? host : std::string();
}

}  // namespace

const char* pin_refusal(std::string_view text)
{
    // Returns the constant itself, not the memory behind text, so the result stays valid after
    // text is gone.
    if (text == kPeerKeyChanged)
        return kPeerKeyChanged;
    return text == kPinNotStored ? kPinNotStored : nullptr;
}

std::string tls_pin_key(const std::string& host, uint16_t port, const std::string& identity)
{
    if (valid_key_text(identity, 200, false))
        return "id:" + identity;
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string spki_sha256_hex(X509* cert)
{
    if (!cert)
        return {};
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer, so hold must release it with
    // OPENSSL_free.
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0)
        return {};
    std::unique_ptr<unsigned char, void (*)(void*)> hold(der, [](void* p) { OPENSSL_free(p); });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: 0xa7 becomes a7, and the 32 bytes give the 64 digits that pin requires.
        out += digits[md[i] >> 4];
        out += digits[md[i] & 0x0f];
    }
    return out;
}

tls_pin_store& tls_pin_store::instance()
{
    static tls_pin_store store;
    return store;
}

void tls_pin_store::set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    loaded_ = false;
    pins_.clear();
}

std::string tls_pin_store::path()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty())
        path_ = get_ios_home_path() + "/JTNet.pins";
    return path_;
}

// One line per device: "<key> <sha256 hex>". Lines that are not of that form are skipped.
void tls_pin_store::load_locked()
{
    if (loaded_)
        return;
    if (path_.empty())
        path_ = get_ios_home_path() + "/JTNet.pins";
    pins_.clear();
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line) && pins_.size() < 100000) {
        std::istringstream fields(line);
        std::string device, key;
        if (fields >> device >> key && valid_key_text(device, 255, false) && valid_key_text(key, 64, true) &&
            key.size() == 64)
            pins_.emplace(device, key);
    }
    // Set even when the file could not be opened: a missing file counts as an empty store.
    loaded_ = true;
}

// Written aside and renamed once synced, so neither a crash nor a full disk leaves half a file,
// and two processes saving at once never share a temporary file.
bool tls_pin_store::save_locked()
{
    std::string text;
    for (const auto& [device, key] : pins_)
        text.append(device).append(1, ' ').append(key).append(1, '\n');
    return hl::aside_file::replace(path_, text.data(), text.size());
}

std::map<std::string, std::string>::const_iterator tls_pin_store::find_locked(const std::string& device) const
{
    auto it = pins_.find(device);
    if (it != pins_.end())
        return it;
    const std::string host = host_of_key(device);
    return host.empty() ? pins_.end() : pins_.find(host);
}

tls_pin_store::verdict tls_pin_store::check(const std::string& device, const std::string& spki_hex)
{
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    auto it = find_locked(device);
    if (it == pins_.end())
        return verdict::unknown;
    if (it->second != spki_hex)
        return verdict::mismatch;
    if (it->first != device && valid_key_text(device, 255, false)) {
        // An address-only pin of an older file that this device matches becomes its own.
        pins_.emplace(device, spki_hex);
        if (!save_locked())
            pins_.erase(device);
    }
    return verdict::match;
}

bool tls_pin_store::pin(const std::string& device, const std::string& spki_hex)
{
    if (!valid_key_text(device, 255, false) || spki_hex.size() != 64 || !valid_key_text(spki_hex, 64, true))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    auto it = find_locked(device);
    if (it != pins_.end() && it->second != spki_hex)
        return false;
    // A differing pin was refused above, so a failed insert means the same key is already stored.
    if (!pins_.emplace(device, spki_hex).second)
        return true;
    if (save_locked())
        return true;
    // Otherwise check would answer match until the process ends for a pin that was never written.
    pins_.erase(device);
    return false;
}

bool tls_pin_store::forget(const std::string& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    if (pins_.erase(device) == 0)
        return true;
    return save_locked();
}

std::optional<std::string> tls_pin_store::pinned(const std::string& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    auto it = find_locked(device);
    if (it == pins_.end())
        return std::nullopt;
    // A copy, as the map may change once the lock is gone.
    return it->second;
}

}  // namespace wznet
