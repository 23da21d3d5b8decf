// A name service module for tests, libnss_jttest.so.2: a source of the hosts database besides
// files and dns, as mdns4 or wins are. It answers the names of the file that JT_NSS_HOSTS names:
//   ADDRESS NAME          an IPv4 or IPv6 address of NAME (several lines for several)
//   hold NAME RELEASE     a lookup of NAME waits until the file RELEASE exists (at most 60 s)
// and appends to the file JT_NSS_LOG names "held NAME" when a lookup starts to wait, and "asked
// NAME FAMILY" when it answers.
//
// Built with JT_NSS_MDNS_MINIMAL it is libnss_mdns4_minimal.so.2 instead, taking that module's
// place for a hosts line that names it: it answers only names of the mDNS domain "local" (and says
// it is unavailable for any other, so that the next source is asked), from the same file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

constexpr int kMostAddresses = 8;

void note(const char* what, const char* name, int af)
{
    const char* path = std::getenv("JT_NSS_LOG");
    if (!path)
        return;
    char line[512];
    const int n = af ? std::snprintf(line, sizeof line, "%s %s %d\n", what, name, af)
                     : std::snprintf(line, sizeof line, "%s %s\n", what, name);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || n <= 0)
        return;
    (void)!::write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    ::close(fd);
}

void wait_for(const char* path)
{
    struct stat st;
    const timespec step{0, 5 * 1000 * 1000};
    for (int i = 0; i < 60 * 200 && ::stat(path, &st) != 0; ++i)
        ::nanosleep(&step, nullptr);
}

// The addresses of name in family af from the hosts file; -1 when the name is not there at all.
int find(const char* name, int af, unsigned char (*out)[16])
{
    const char* path = std::getenv("JT_NSS_HOSTS");
    FILE* f = path ? std::fopen(path, "re") : nullptr;
    if (!f)
        return -1;
    int known = -1, n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char first[256], second[256], third[256];
        const int fields = std::sscanf(line, "%255s %255s %255s", first, second, third);
        if (fields == 3 && std::strcmp(first, "hold") == 0 && strcasecmp(second, name) == 0) {
            note("held", name, 0);
            wait_for(third);
            known = known < 0 ? 0 : known;
            continue;
        }
        if (fields < 2 || strcasecmp(second, name) != 0)
            continue;
        known = 0;
        if (n < kMostAddresses && ::inet_pton(af, first, out[n]) == 1)
            ++n;
    }
    std::fclose(f);
    return known < 0 ? -1 : n;
}

[[maybe_unused]] bool local_domain(const char* name)
{
    size_t n = std::strlen(name);
    if (n > 0 && name[n - 1] == '.')
        --n;
    return n > 6 && strncasecmp(name + n - 6, ".local", 6) == 0;
}

}  // namespace

#ifdef JT_NSS_MDNS_MINIMAL
#define JT_NSS_ENTRY(what) _nss_mdns4_minimal_##what
#else
#define JT_NSS_ENTRY(what) _nss_jttest_##what
#endif

extern "C" enum nss_status JT_NSS_ENTRY(gethostbyname2_r)(const char* name, int af, struct hostent* result,
                                                           char* buffer, size_t buflen, int* errnop, int* h_errnop)
{
#ifdef JT_NSS_MDNS_MINIMAL
    if (!local_domain(name)) {
        *errnop = EINVAL;
        *h_errnop = NO_RECOVERY;
        return NSS_STATUS_UNAVAIL;
    }
#endif
    if (af != AF_INET && af != AF_INET6) {
        *errnop = EAFNOSUPPORT;
        *h_errnop = NO_DATA;
        return NSS_STATUS_UNAVAIL;
    }
    unsigned char found[kMostAddresses][16];
    const int n = find(name, af, found);
    if (n <= 0) {
        *errnop = ENOENT;
        *h_errnop = n < 0 ? HOST_NOT_FOUND : NO_DATA;
        return NSS_STATUS_NOTFOUND;
    }
    note("asked", name, af);
    const size_t len = af == AF_INET ? 4 : 16;
    const size_t name_len = std::strlen(name) + 1;
    // Pointers first, aligned; then the addresses and the name.
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const size_t pad = (alignof(char*) - start % alignof(char*)) % alignof(char*);
    const size_t pointers = (static_cast<size_t>(n) + 2) * sizeof(char*);
    if (buflen < pad + pointers + static_cast<size_t>(n) * len + name_len) {
        *errnop = ERANGE;
        *h_errnop = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    char** list = reinterpret_cast<char**>(buffer + pad);
    char* bytes = buffer + pad + pointers;
    for (int i = 0; i < n; ++i) {
        std::memcpy(bytes + i * len, found[i], len);
        list[i] = bytes + i * len;
    }
    list[n] = nullptr;
    list[n + 1] = nullptr;  // the aliases: none
    char* copy = bytes + n * len;
    std::memcpy(copy, name, name_len);
    result->h_name = copy;
    result->h_aliases = list + n + 1;
    result->h_addrtype = af;
    result->h_length = static_cast<int>(len);
    result->h_addr_list = list;
    return NSS_STATUS_SUCCESS;
}

extern "C" enum nss_status JT_NSS_ENTRY(gethostbyname_r)(const char* name, struct hostent* result, char* buffer,
                                                          size_t buflen, int* errnop, int* h_errnop)
{
    return JT_NSS_ENTRY(gethostbyname2_r)(name, AF_INET, result, buffer, buflen, errnop, h_errnop);
}
