// The user page (parameter 505) of a private-protocol device: a 48-byte head and 272-byte user
// entries in a ParamStore; a set of the page changes the password the device's next login takes,
// read from the first entry as the device's form has it (the long form's 32-byte field at 80, or
// the short form's 8-byte field at 8).
#pragma once

#include "MediaSessionDevice.h"
#include "ParamStore.h"

#include <string>

namespace devsim {

constexpr uint16_t kUserPage = 505;
constexpr size_t kUserHeadSize = 48;
constexpr size_t kUserEntrySize = 272;

// One user entry with its name and password in both forms' fields.
std::vector<uint8_t> user_entry(const std::string& user, const std::string& password);

// Stores the page (one entry per user name; the first is `dev`'s own user) and serves its sets.
void serve_user_page(MediaSessionDevice& dev, ParamStore& params, bool long_form,
                     const std::vector<std::string>& users);

}  // namespace devsim
