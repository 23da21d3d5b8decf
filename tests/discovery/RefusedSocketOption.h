// Plays a kernel that lacks one socket option: while an instance lives, setsockopt of that level
// and name fails with ENOPROTOOPT anywhere in this process; every other option goes through.
//
//   RefusedSocketOption noStamps(SOL_SOCKET, SO_TIMESTAMPNS);
//   ... run a search ...
//   EXPECT_GT(noStamps.refusals(), 0u);  // the search did ask for it
//
// The program that links this file replaces setsockopt: the product libraries are linked in
// statically, so their calls land here, and the refused ones never reach the kernel.
#pragma once

#include <cstddef>

namespace discovery_test {

class RefusedSocketOption {
 public:
  RefusedSocketOption(int level, int name);
  ~RefusedSocketOption();
  RefusedSocketOption(const RefusedSocketOption&) = delete;
  RefusedSocketOption& operator=(const RefusedSocketOption&) = delete;

  // Calls refused since this instance was made.
  size_t refusals() const;
};

}  // namespace discovery_test
