#include "tls_pin_store.h"

#include "sdk_paths.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace wznet {

namespace {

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

}  // namespace

std::string spki_sha256_hex(X509* cert)
{
    if (!cert)
        return {};
    unsigned char* der = nullptr;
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

// One line per device: "<address> <sha256 hex>". Lines that are not of that form are skipped.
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
    loaded_ = true;
}

// Written to a new file that then replaces the old one, so a crash never leaves half a file.
bool tls_pin_store::save_locked()
{
    const std::string tmp = path_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return false;
        for (const auto& [device, key] : pins_)
            out << device << ' ' << key << '\n';
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path_.c_str()) == 0;
}

tls_pin_store::verdict tls_pin_store::check(const std::string& device, const std::string& spki_hex)
{
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    auto it = pins_.find(device);
    if (it == pins_.end())
        return verdict::unknown;
    return it->second == spki_hex ? verdict::match : verdict::mismatch;
}

bool tls_pin_store::pin(const std::string& device, const std::string& spki_hex)
{
    if (!valid_key_text(device, 255, false) || spki_hex.size() != 64 || !valid_key_text(spki_hex, 64, true))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
    auto it = pins_.find(device);
    if (it != pins_.end())
        return it->second == spki_hex;
    pins_.emplace(device, spki_hex);
    if (save_locked())
        return true;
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
    auto it = pins_.find(device);
    if (it == pins_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace wznet
