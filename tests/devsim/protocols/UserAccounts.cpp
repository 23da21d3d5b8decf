/*
 * Builds the user page, puts it in the ParamStore and registers a callback that turns a newly
 * stored page back into the device's login password.
 */
#include "UserAccounts.h"

#include <le_bytes.h>

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

// Empty when the entry ends before the field does; a completely filled field needs no NUL.
std::string field(const std::vector<uint8_t>& entry, size_t at, size_t width)
{
    if (entry.size() < at + width)
        return {};
    const char* p = reinterpret_cast<const char*>(entry.data() + at);
    return std::string(p, strnlen(p, width));
}

// Cuts text longer than the field. The rest of the field keeps the zeros user_entry filled in.
void put(std::vector<uint8_t>& entry, size_t at, size_t width, const std::string& text)
{
    std::memcpy(entry.data() + at, text.data(), std::min(width, text.size()));
}

}  // namespace

std::vector<uint8_t> user_entry(const std::string& user, const std::string& password)
{
    std::vector<uint8_t> e(kUserEntrySize, 0);
    wznet::store_le32(e.data(), kUserEntrySize);
    put(e, 8, 8, password);
    put(e, 16, 8, password);
    put(e, 24, 10, user);
    put(e, 80, 32, password);
    put(e, 112, 32, user);
    return e;
}

void serve_user_page(MediaSessionDevice& dev, ParamStore& params, bool long_form, const std::vector<std::string>& users)
{
    StoredPage page;
    page.head.assign(kUserHeadSize, 0);
    wznet::store_le32(page.head.data(), kUserHeadSize);
    wznet::store_le32(page.head.data() + 4, static_cast<uint32_t>(users.size()));
    for (const auto& u : users)
        page.records.push_back(user_entry(u, dev.password()));
    params.put(kUserPage, page);
    // Held weakly, so the callback in the store does not keep the device alive.
    std::weak_ptr<MediaSessionDevice> weak = dev.shared_from_this();
    params.on_stored(kUserPage, [weak, long_form](const StoredPage& stored) {
        auto d = weak.lock();
        if (!d || stored.records.empty())
            return;
        const auto& first = stored.records.front();
        const std::string pw = long_form ? field(first, 80, 32) : field(first, 8, 8);
        // An empty password field leaves the old password in force.
        if (!pw.empty())
            d->set_password(pw);
    });
}

}  // namespace devsim
