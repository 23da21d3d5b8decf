/*
 * Looks for unread input from the nearest layer outwards: read buffer, then TLS, then the socket,
 * stopping at the first finding.
 */
#include "idle_probe.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <sys/socket.h>

namespace wz {

idle_state probe_idle(int fd, SSL* tls, std::size_t buffered)
{
    if (buffered > 0)
        return idle_state::bytes;
    // Records the TLS layer has taken in but not handed on yet.
    if (tls && (SSL_has_pending(tls) || BIO_ctrl_pending(SSL_get_rbio(tls)) > 0))
        return idle_state::bytes;
    if (fd < 0)
        return idle_state::closed;
    char c;
    for (;;) {
        // Peeking consumes nothing; under TLS it sees raw records, so even an unread session
        // ticket counts as bytes.
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return idle_state::bytes;
        if (n == 0)
            return idle_state::closed;
        if (errno == EINTR)
            continue;
        // An open, silent socket gives EAGAIN; other errors, such as ECONNRESET, count as closed.
        return errno == EAGAIN || errno == EWOULDBLOCK ? idle_state::clean : idle_state::closed;
    }
}

}  // namespace wz
