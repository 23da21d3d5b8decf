// Independent HTTP peers for the HTTP client tests and benchmark, all on 127.0.0.1 with ports
// picked at run time: lighttpd (Basic, Digest MD5, Digest SHA-256), apache2 -X (Digest MD5,
// qop=auth), a TLS server, and a scripted Python server for faults. Each lives in a temporary
// folder of its own that goes away with it.
#pragma once

#include "NetBed.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace httptest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool write(const std::string& name, const std::string& text, int mode = 0644) const;

private:
    std::string path_;
};

// Runs a shell command; true on exit code 0.
bool sh(const std::string& command);
std::string read_file(const std::string& path);
// Lines of path that contain needle.
int count_lines(const std::string& path, const std::string& needle);
// lighttpd writes its access log on its own once-a-second tick, later still on a loaded machine.
constexpr std::chrono::seconds kAccessLogWait{20};

// Waits until count_lines reaches want (logs may be written a little after the answer).
int wait_lines(const std::string& path, const std::string& needle, int want,
               std::chrono::milliseconds timeout = kAccessLogWait);

uint16_t free_port();
bool wait_listening(uint16_t port, std::chrono::milliseconds timeout);
netbed::Process spawn(const std::vector<std::string>& argv, const std::string& out_file = {},
                      const std::string& cwd = {});

struct Peer {
    netbed::Process process;
    uint16_t port = 0;
    std::string error;
    bool ok() const { return port != 0; }
};

// Starts a server on a port picked here; tries a few ports in case another process takes one
// between the pick and the bind.
template <typename MakeArgs>
Peer start_on_free_port(MakeArgs make_args, const std::string& out_file)
{
    Peer peer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint16_t port = free_port();
        std::vector<std::string> argv = make_args(port);
        if (argv.empty()) {
            peer.error = "cannot write the configuration";
            return peer;
        }
        netbed::Process p = spawn(argv, out_file);
        if (p.pid() <= 0)
            continue;
        if (wait_listening(port, std::chrono::seconds(20))) {
            peer.process = std::move(p);
            peer.port = port;
            return peer;
        }
        p.stop();
    }
    peer.error = "server did not start: " + read_file(out_file);
    return peer;
}

// The Python fault server in one of its modes; log receives its request lines.
Peer start_fault_server(const std::string& mode, const std::string& log, const std::string& cert = {},
                        const std::string& key = {});

// lighttpd serving dir/www: /basic/, /md5/ and /sha256/ need user "alice" with password
// "s3cret"; /open/ needs nothing. Every folder holds index.txt ("hello\n") and echo.cgi (answers
// the POST body). Requests are logged to dir/access.log.
Peer start_lighttpd(const TempDir& dir);
// apache2 -X serving /dig/ with Digest MD5, qop=auth, same user and files; dir/access.log.
Peer start_apache(const TempDir& dir);

// Self-signed certificate for 127.0.0.1 (and a second key pair); a CA with server certificates
// for "localhost" and for "elsewhere.invalid". Made with the openssl command, once per build tree.
struct Certs {
    std::string device_cert, device_key, other_cert, other_key;
    std::string ca_cert, named_cert, named_key, wrong_name_cert, wrong_name_key;
    bool ok = false;
};
const Certs& certs();

}  // namespace httptest
