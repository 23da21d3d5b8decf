/*
 * Starts real HTTP servers as child processes for the tests, and provides the temporary folders,
 * log readers and certificates they need. A test creates a TempDir, passes it to start_lighttpd or
 * start_apache, which write a site and a configuration into it, and can then watch the server's
 * log there through count_lines or wait_lines. The scripted fault server takes no folder; it
 * reports its own port through a pipe. Children are created through fork_exec, which ties their
 * life to the thread that started them. Failures come back as values (false, port 0, an error
 * text), so callers have to check them.
 */
#include "http_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef HTTP_TEST_CERT_DIR
#error "HTTP_TEST_CERT_DIR must name a folder of the build tree for the test certificates"
#endif
#ifndef HTTP_FAULT_SERVER
#error "HTTP_FAULT_SERVER must name tests/JTNet/scripts/http_fault_server.py"
#endif

namespace httptest {

namespace {

// The result points into the strings of `args`, so `args` must outlive it and stay unmodified
// until execvp has run.
std::vector<char*> c_argv(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (auto& a : args)
        out.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    out.push_back(nullptr);
    return out;
}

const char* kIndex = "hello\n";
// Echoes the request body. It reads exactly CONTENT_LENGTH bytes, because a CGI script can't count
// on end of file after the body; an unset length counts as 0. The doubled backslashes leave the
// escapes for the shell's printf to expand.
const char* kEchoCgi =
    "#!/bin/sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "head -c \"${CONTENT_LENGTH:-0}\"\n";

bool write_site(const TempDir& dir, const std::vector<std::string>& folders)
{
    // mkdir fails on an existing folder, so a TempDir can hold one site only: a second call on it
    // returns false. After the first failure the `ok &&` chain skips the remaining steps.
    bool ok = mkdir(dir.file("www").c_str(), 0755) == 0;
    for (const auto& f : folders) {
        ok = ok && mkdir(dir.file("www/" + f).c_str(), 0755) == 0;
        ok = ok && dir.write("www/" + f + "/index.txt", kIndex) && dir.write("www/" + f + "/echo.cgi", kEchoCgi, 0755);
    }
    return ok;
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the six X in place. If it fails, path_ stays empty and the destructor has
    // nothing to remove.
    char tmpl[] = "/tmp/jthttpXXXXXX";
    if (mkdtemp(tmpl)) {
        path_ = tmpl;
        chmod(path_.c_str(), 0755);  // apache's children run as www-data
    }
}

TempDir::~TempDir()
{
    // The prefix check guards the recursive delete: nothing outside this class's own name pattern
    // can reach `rm -rf`.
    if (!path_.empty() && path_.rfind("/tmp/jthttp", 0) == 0)
        sh("rm -rf '" + path_ + "'");
}

bool TempDir::write(const std::string& name, const std::string& text, int mode) const
{
    const std::string p = file(name);
    {
        std::ofstream out(p, std::ios::trunc | std::ios::binary);
        out << text;
        if (!out)
            return false;
    }
    // Set explicitly, because the mode of a newly created file depends on the umask, and a file
    // that already existed would keep its old one. The CGI scripts need their execute bits.
    return chmod(p.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool sh(const std::string& command)
{
    const int rc = std::system(command.c_str());
    // True only for a normal exit with status 0. A shell that could not be started or was killed
    // by a signal counts as failure.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts matching lines, not matches: a line holding `needle` twice adds 1. A missing file gives
// 0, so polling may begin before the server has created its log.
int count_lines(const std::string& path, const std::string& needle)
{
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

// Returns the last count, which is below `want` after a timeout and may be above it if several
// lines arrived between two polls. Callers compare the result themselves.
int wait_lines(const std::string& path, const std::string& needle, int want, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = count_lines(path, needle);
    while (n < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = count_lines(path, needle);
    }
    return n;
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back. The port is
// released before returning, so the number is a candidate and not a reservation. Returns 0 on
// failure.
uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool wait_listening(uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each attempt uses a new socket, and the successful one is a real connection that the server
    // sees open and close without a request.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Child dies with this thread; out_fd (if >= 0) becomes its standard output and error.
static netbed::Process fork_exec(const std::vector<std::string>& argv_in, int out_fd, bool with_stderr, const std::string& cwd)
{
    // The argument array is built before the fork: in a child of a multi-threaded process,
    // allocating memory could block on a lock that another thread held.
    std::vector<std::string> args = argv_in;
    auto argv = c_argv(args);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come. The
        // changed parent id reveals that case, and the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        if (out_fd >= 0) {
            // The copies made by dup2 don't inherit close-on-exec, so they survive execvp while
            // the original descriptor closes.
            dup2(out_fd, 1);
            if (with_stderr)
                dup2(out_fd, 2);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    return netbed::Process(pid > 0 ? pid : -1);
}

netbed::Process spawn(const std::vector<std::string>& argv, const std::string& out_file, const std::string& cwd)
{
    // Output is appended, so several runs may share one file. With no file name, or if opening
    // fails, fd is -1 and the child keeps the test's own output.
    const int fd = out_file.empty() ? -1 : open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    netbed::Process p = fork_exec(argv, fd, true, cwd);
    if (fd >= 0)
        close(fd);
    return p;
}

Peer start_fault_server(const std::string& mode, const std::string& log, const std::string& cert,
                        const std::string& key)
{
    Peer peer;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        peer.error = "pipe";
        return peer;
    }
    std::vector<std::string> args = {"/usr/bin/python3", HTTP_FAULT_SERVER, mode, log};
    if (!cert.empty()) {
        args.push_back(cert);
        args.push_back(key);
    }
    // Standard error stays out of the pipe, so a warning from the script can't be mistaken for the
    // port line.
    peer.process = fork_exec(args, fds[1], false, {});
    // The parent must drop its write end; otherwise read would never report end of file when the
    // child exits early.
    close(fds[1]);
    // The first line is the port it listens on.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line may arrive in pieces: "41" and then "873\n" are joined to port 41873. The 100 ms
    // poll lets the deadline be checked even when the child stays silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[64];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // An empty or non-numeric line converts to 0 and so ends in the error branch.
    const int port = std::atoi(line.c_str());
    if (port > 0 && port < 65536)
        peer.port = static_cast<uint16_t>(port);
    else
        peer.error = "fault server did not start";
    return peer;
}

Peer start_lighttpd(const TempDir& dir)
{
    // "open" has no entry in auth.require below, so it is served without a login; the other three
    // folders each demand their own scheme.
    if (!write_site(dir, {"basic", "md5", "sha256", "open"}) || !dir.write("users", "alice:s3cret\n"))
        return Peer{netbed::Process(), 0, "cannot write the site"};
    return start_on_free_port(
        [&](uint16_t port) {
            const std::string conf =
                "server.document-root = \"" + dir.file("www") + "\"\n" +
                "server.port = " + std::to_string(port) + "\n" +
                "server.bind = \"127.0.0.1\"\n"
                "server.max-keep-alive-requests = 100000\n"
                "server.max-keep-alive-idle = 60\n"
                "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_accesslog\", \"mod_cgi\")\n"
                "server.errorlog = \"" + dir.file("error.log") + "\"\n" +
                "accesslog.filename = \"" + dir.file("access.log") + "\"\n" +
                "cgi.assign = (\".cgi\" => \"\")\n"
                "auth.backend = \"plain\"\n"
                "auth.backend.plain.userfile = \"" + dir.file("users") + "\"\n" +
                "auth.require = (\n"
                "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"r\", \"require\" => \"valid-user\"),\n"
                "  \"/md5/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5\", \"realm\" => \"r\", \"require\" => \"valid-user\"),\n"
                "  \"/sha256/\" => (\"method\" => \"digest\", \"algorithm\" => \"SHA-256\", \"realm\" => \"r\", \"require\" => \"valid-user\"))\n";
            // An empty argument list tells the caller that the configuration could not be written.
            if (!dir.write("lighttpd.conf", conf))
                return std::vector<std::string>{};
            // -D keeps lighttpd in the foreground, so the process that was started is the server
            // itself and not a launcher that exits.
            return std::vector<std::string>{"lighttpd", "-D", "-f", dir.file("lighttpd.conf")};
        },
        dir.file("lighttpd.out"));
}

Peer start_apache(const TempDir& dir)
{
    if (!write_site(dir, {"dig"}))
        return Peer{netbed::Process(), 0, "cannot write the site"};
    // htdigest's line: user, realm, MD5 of "user:realm:password".
    if (!dir.write("digest.users", "alice:r:" + std::string("812d68aea6a4b5f955b7d413cddffbe9") + "\n"))
        return Peer{netbed::Process(), 0, "cannot write the user file"};
    const std::string m = "/usr/lib/apache2/modules/";
    const bool root = geteuid() == 0;
    return start_on_free_port(
        [&](uint16_t port) {
            std::string conf = "ServerRoot \"" + dir.path() + "\"\nServerName localhost\n" +
                               "Listen 127.0.0.1:" + std::to_string(port) + "\n";
            // Each name expands to one line; "mime" gives "LoadModule mime_module
            // /usr/lib/apache2/modules/mod_mime.so".
            for (const char* mod : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                                    "auth_digest", "mime", "cgi"})
                conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
            conf += "TypesConfig /dev/null\n";
            // Only root can switch to another user. Otherwise the server keeps the identity of the
            // test.
            if (root)
                conf += "User www-data\nGroup www-data\n";
            conf += "PidFile " + dir.file("apache.pid") + "\nDefaultRuntimeDir " + dir.path() + "\n" +
                    "ErrorLog " + dir.file("error.log") + "\n" +
                    "LogFormat \"%h \\\"%r\\\" %>s\" simple\nCustomLog " + dir.file("access.log") + " simple\n" +
                    "KeepAlive On\nMaxKeepAliveRequests 0\n" +
                    "DocumentRoot " + dir.file("www") + "\n<Directory " + dir.file("www/dig") + ">\n" +
                    "  Options +ExecCGI\n  AddHandler cgi-script .cgi\n  AuthType Digest\n  AuthName \"r\"\n"
                    "  AuthDigestProvider file\n  AuthUserFile " + dir.file("digest.users") + "\n" +
                    "  AuthDigestQop auth\n  AuthDigestNcCheck On\n  Require valid-user\n</Directory>\n";
            if (!dir.write("apache.conf", conf))
                return std::vector<std::string>{};
            // -X runs apache as a single process in the foreground, so ending that process ends
            // the server.
            return std::vector<std::string>{"apache2", "-X", "-f", dir.file("apache.conf")};
        },
        dir.file("apache.out"));
}

// Made once per build tree and shared by the test processes (each test runs in a process of its
// own): a lock serialises the first ones, a stamp file marks a complete set.
const Certs& certs()
{
    // The static initialiser runs once per process even with several threads; the file lock covers
    // other processes.
    static Certs c = [] {
        Certs k;
        const std::string d = HTTP_TEST_CERT_DIR;
        mkdir(d.c_str(), 0755);
        const int lock = open((d + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            return k;
        struct stat st {};
        // Read only after taking the lock, so a process that waited finds the stamp of the one
        // before it. Certificates last 30 days and are renewed after 20, which leaves a reused set
        // at least about 10 days.
        const bool fresh = stat((d + "/ready").c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 20 * 86400;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const auto self_signed = [&](const std::string& name) {
            return sh("openssl req -x509" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                      ".pem -days 30 -subj /CN=device -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
        };
        const auto signed_by_ca = [&](const std::string& name, const std::string& host) {
            return sh("openssl req" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                      ".csr -subj /CN=" + host + " 2>/dev/null") &&
                   sh("printf 'subjectAltName=DNS:" + host + "\\n' > " + d + "/" + name + ".ext") &&
                   sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -CAcreateserial -days 30 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
                      ".pem 2>/dev/null");
        };
        k.ok = fresh;
        if (!fresh) {
            // The old stamp goes first and the new one is written last, so an interrupted run
            // leaves no stamp and the next process starts again.
            unlink((d + "/ready").c_str());
            // "device" and "other" differ in key but share subject and address. The CA must exist
            // before the two certificates it signs; "wrong" has a valid chain but a name that
            // doesn't match localhost.
            k.ok = self_signed("device") && self_signed("other") &&
                   sh("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                      "/ca.pem -days 30 -subj /CN=Test-CA 2>/dev/null") &&
                   signed_by_ca("named", "localhost") && signed_by_ca("wrong", "elsewhere.invalid") &&
                   sh("touch " + d + "/ready");
        }
        flock(lock, LOCK_UN);
        close(lock);
        // The paths are filled in even when generation failed, so `ok` has to be checked before
        // using them.
        k.device_cert = d + "/device.pem";
        k.device_key = d + "/device.key";
        k.other_cert = d + "/other.pem";
        k.other_key = d + "/other.key";
        k.ca_cert = d + "/ca.pem";
        k.named_cert = d + "/named.pem";
        k.named_key = d + "/named.key";
        k.wrong_name_cert = d + "/wrong.pem";
        k.wrong_name_key = d + "/wrong.key";
        return k;
    }();
    return c;
}

}  // namespace httptest
