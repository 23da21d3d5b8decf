// What the blocking socket needs of the connection it belongs to for a login.
#pragma once

#include <string>

namespace wznet {

class SyncLoginSource {
 public:
  virtual ~SyncLoginSource() = default;
  virtual std::string login_user() const = 0;
  virtual std::string login_password() const = 0;
  // The protection mode the connection remembers from its own login (read under its lock).
  virtual int remembered_protection_mode() const = 0;
};

}  // namespace wznet
