// Whether a kept connection may carry the next request. An answer must be the answer to the
// request just written: a byte that is there before the request goes out (left over behind the
// last answer, or sent while the connection was idle) would be read as its answer, so such a
// connection, like one whose peer has closed it, is not used again (RFC 9112, 6.3 and 9.3).
#pragma once

#include <cstddef>

typedef struct ssl_st SSL;

namespace wz {

enum class idle_state {
    clean,   // nothing waiting: the request may go out on it
    bytes,   // something waiting to be read
    closed,  // the peer has ended it (or reset it)
};

// fd: the connection's socket; tls: its TLS session, or null in clear text; buffered: what the
// last read left in the connection's read buffer.
idle_state probe_idle(int fd, SSL* tls, std::size_t buffered);

}  // namespace wz
