// Requests per second over one kept connection: the SDK's HTTP client beside a libcurl program
// (one easy handle reused, so its connection stays open), the same requests to the same server.
//
// GETs of a file from lighttpd: the SDK client chained on its I/O thread (each result starts the
// next, as the SDK's own pollers use it), a caller thread that waits for each result of
// async_post on the handle it returns (the waiting thread runs the exchange itself) or, the
// handle released, on a promise its callback sets on the I/O thread (the releasing thread writes
// the request on the kept connection, the I/O thread reads the answer and calls back), and a
// caller thread that waits on post, whose exchange runs on that thread.
//
// POSTs of a few hundred bytes of JSON, as the SDK's callers send them, to a small keep-alive
// responder (lighttpd closes the connection after a POST to a file): a caller thread that waits
// for each result of async_post, with the SDK log on (JTNetInit with a log file and the HTTP
// switch on, the module lines also on standard output, sent to a file here) and off. On a loaded
// machine single runs swing widely: "post-rounds" alternates the three for many rounds and
// prints median ratios and the voluntary context switches per request (each one a thread that
// blocked and had to be woken, the cost that separates a caller waiting on async_post from
// libcurl's single thread). Prints figures only.
#include "JTNet.h"
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "net_log.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Every C++ allocation of the process is counted, so the chained and blocking runs can print the
// client's allocations per request (the benchmark loop itself allocates nothing per request in
// those two).
namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

int kRequests = 5000;  // "post-rounds N M" sets M

using Client = wz::http_client<wz::http::empty_body, wz::http::string_body>;

double g_chained_allocations = 0;
// Callbacks of the last waiting run that ran on the caller's thread (requests it ran itself).
int g_on_caller = 0;
double g_blocking_allocations = 0;

std::shared_ptr<Client> make_client(uint16_t port)
{
    auto client = std::make_shared<Client>("bench");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    client->set_login_param(std::move(p));
    return client;
}

wz::client_info request()
{
    wz::client_info info;
    info.target = "/open/index.txt";
    return info;
}

// Requests per second of kRequests calls of `once` after one untimed call (the connect, which
// the libcurl loop's first request also pays once).
template <typename Once>
double timed_rate(Once&& once, const char* what)
{
    once();
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ok != kRequests)
        std::printf("%s: only %d of %d requests succeeded\n", what, ok, kRequests);
    return kRequests / s;
}

// A caller thread that waits for each result of async_post before it sends the next request:
// on the handle async_post returns (the waiting thread runs the exchange itself), or, the handle
// released to the I/O thread, on a promise of its own that the callback there sets.
double sdk_waiting_rate(uint16_t port, bool on_handle = true)
{
    auto client = make_client(port);
    const auto caller = std::this_thread::get_id();
    g_on_caller = 0;
    const auto once = [&] {
        bool ok = false;
        std::promise<bool> done;
        auto f = done.get_future();
        auto handle = client->async_post(request(), [&](boost::system::error_code ec, boost::system::error_code,
                                                             const wz::http::response<wz::http::string_body>& res) {
            ok = !ec && res.result_int() == 200;
            g_on_caller += std::this_thread::get_id() == caller ? 1 : 0;
            if (!on_handle)
                done.set_value(ok);
        });
        if (!on_handle) {
            handle.release();
            return f.get();
        }
        handle.wait();
        return ok;
    };
    const double rate = timed_rate(once, on_handle ? "sdk (waiting caller)" : "sdk (waiting on a promise)");
    client->stop("bench", false);
    return rate;
}

// A caller thread that waits on post: the exchange runs on this thread.
double sdk_blocking_rate(uint16_t port)
{
    auto client = make_client(port);
    bool good = false;
    Client::callback_type on_result = [&good](boost::system::error_code ec, boost::system::error_code,
                                              const wz::http::response<wz::http::string_body>& res) {
        good = !ec && res.result_int() == 200 && res.body() == "hello\n";
    };
    wz::client_info info = request();
    const auto once = [&] {
        good = false;
        wz::client_info copy;
        copy.target = info.target;  // short enough for the string's own buffer: no allocation
        auto cb = on_result;
        client->post(std::move(copy), std::move(cb));
        return good;
    };
    once();
    const uint64_t a0 = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_blocking_allocations = double(g_allocations.load() - a0) / kRequests;
    client->stop("bench", false);
    if (ok != kRequests)
        std::printf("sdk (post on the caller's thread): only %d of %d requests succeeded\n", ok, kRequests);
    return kRequests / s;
}

// Each result starts the next request on the client's own I/O thread.
struct Chain {
    std::shared_ptr<Client> client;
    int left = 0;
    int ok = 0;
    std::promise<void> done;

    void next()
    {
        if (left-- == 0)
            return done.set_value();
        client->async_post(request(), [this](boost::system::error_code ec, boost::system::error_code,
                                             const wz::http::response<wz::http::string_body>& res) {
            ok += !ec && res.result_int() == 200 ? 1 : 0;
            next();
        });
    }
};

double sdk_chained_rate(uint16_t port)
{
    Chain chain;
    chain.client = make_client(port);
    chain.left = 1;
    chain.next();
    chain.done.get_future().wait();  // connected
    Chain timed;
    timed.client = chain.client;
    timed.left = kRequests;
    auto f = timed.done.get_future();
    const uint64_t a0 = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    timed.next();
    f.wait();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_chained_allocations = double(g_allocations.load() - a0) / kRequests;
    timed.client->stop("bench", false);
    if (timed.ok != kRequests)
        std::printf("sdk (chained): only %d of %d requests succeeded\n", timed.ok, kRequests);
    return kRequests / s;
}

size_t keep_body(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One easy handle for GETs of `url` (the answer kept in `body`), with `headers` when given.
void set_up_easy(CURL* curl, const std::string& url, curl_slist* headers, std::string& body)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

// The libcurl program: one easy handle, so libcurl keeps its connection between requests. GETs
// of `path`, or POSTs of `post` as JSON when given; each answer must be `expect`.
double libcurl_rate(uint16_t port, const std::string& path, const std::string* post, const std::string& expect)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string body;
    curl_slist* headers = post ? curl_slist_append(nullptr, "Content-Type: application/json") : nullptr;
    set_up_easy(curl, url, headers, body);
    const auto once = [&] {
        body.clear();
        if (post) {
            // Set for each request, as a caller with a new body would.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
        }
        long code = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 && body == expect;
    };
    once();
    long connects = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (ok != kRequests || connects != 0)
        std::printf("libcurl: %d of %d requests succeeded, %ld new connections\n", ok, kRequests, connects);
    return kRequests / s;
}

// libcurl's multi handle driven on a thread of its own, the peer of async_post released: the caller
// hands each GET over (the multi thread adds the one easy handle, so the connection stays in the
// multi handle's cache) and sleeps on a condition variable until the multi thread has read the
// answer. Two hand-offs between threads per request, as the I/O thread's road has; neither
// thread spins (the multi thread sleeps in curl_multi_poll, woken by curl_multi_wakeup). Here the
// hand-over wakes the multi thread before the request leaves; the SDK's releasing thread writes
// the request first, so the I/O thread wakes while the server works.
class CurlMultiPeer {
public:
    CurlMultiPeer(uint16_t port, const std::string& path, std::string expect)
        : url_("http://127.0.0.1:" + std::to_string(port) + path), expect_(std::move(expect)),
          multi_(curl_multi_init()), easy_(curl_easy_init())
    {
        if (!multi_ || !easy_)
            return;
        set_up_easy(easy_, url_, nullptr, body_);
        thread_ = std::thread([this] { run(); });
    }
    ~CurlMultiPeer()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        if (multi_)
            curl_multi_wakeup(multi_);
        if (thread_.joinable())
            thread_.join();
        if (easy_)
            curl_easy_cleanup(easy_);
        if (multi_)
            curl_multi_cleanup(multi_);
    }
    CurlMultiPeer(const CurlMultiPeer&) = delete;
    CurlMultiPeer& operator=(const CurlMultiPeer&) = delete;

    // One GET: handed to the multi thread, waited for here.
    bool once()
    {
        if (!thread_.joinable())
            return false;
        std::unique_lock<std::mutex> lock(mu_);
        asked_ = true;
        done_ = false;
        lock.unlock();
        curl_multi_wakeup(multi_);
        lock.lock();
        cv_.wait(lock, [this] { return done_; });
        return ok_;
    }

    long connects()
    {
        long n = 0;
        curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &n);
        return n;
    }

private:
    void run()
    {
        for (;;) {
            bool start = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (quit_)
                    break;
                start = asked_;
                asked_ = false;
            }
            if (start) {
                body_.clear();
                curl_multi_add_handle(multi_, easy_);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                long code = 0;
                const bool ok = m->data.result == CURLE_OK &&
                                curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
                                body_ == expect_;
                curl_multi_remove_handle(multi_, easy_);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    ok_ = ok;
                    done_ = true;
                }
                cv_.notify_one();
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    std::string url_;
    std::string expect_;
    std::string body_;
    CURLM* multi_;
    CURL* easy_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool asked_ = false;
    bool done_ = false;
    bool ok_ = false;
    bool quit_ = false;
};

// GETs of `path` through the multi peer; each answer must be `expect`.
double libcurl_multi_rate(uint16_t port, const std::string& path, const std::string& expect)
{
    CurlMultiPeer peer(port, path, expect);
    const double rate = timed_rate([&] { return peer.once(); }, "libcurl multi");
    if (peer.connects() != 0)
        std::printf("libcurl multi: %ld new connections\n", peer.connects());
    return rate;
}

// A keep-alive HTTP/1.1 responder on 127.0.0.1: each connection on a thread of its own reads
// requests (head, then Content-Length bytes of body) and answers each with 200 and kAnswer.
class Responder {
public:
    Responder()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Responder()
    {
        if (listener_ >= 0)
            shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : fds_)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : sessions_)
            t.join();
        for (int fd : fds_)
            close(fd);
        if (listener_ >= 0)
            close(listener_);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    uint16_t port() const { return port_; }

    static constexpr const char* kAnswer =
        R"({"result":"success","data":{"channel":1,"mode":"auto","brightness":50,"contrast":50,)"
        R"("saturation":50,"sharpness":50,"hue":50,"mirror":false,"flip":false,"rotate":0,)"
        R"("corridor":false,"wdr":{"enable":false,"level":50},"dnr":{"mode":"auto","level":50}}})";

private:
    void accept_loop()
    {
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
            sessions_.emplace_back([fd] { serve(fd); });
        }
    }

    static void serve(int fd)
    {
        const std::string body = kAnswer;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string in;
        char buf[16384];
        for (;;) {
            const size_t head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                for (size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2)) {
                    static const char kName[] = "content-length:";
                    if (strncasecmp(in.c_str() + at + 2, kName, sizeof kName - 1) == 0)
                        length = std::strtoul(in.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
                }
                if (in.size() >= head_end + 4 + length) {
                    in.erase(0, head_end + 4 + length);
                    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
                        return;
                    continue;
                }
            }
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
};

// A JSON body of a few hundred bytes, as the SDK's callers post them.
const std::string& post_body()
{
    static const std::string body =
        R"({"version":"1.0","data":{"channel":1,"mode":"auto","brightness":50,"contrast":50,"saturation":50,)"
        R"("sharpness":50,"hue":50,"mirror":false,"flip":false,"rotate":0,"corridor":false,)"
        R"("wdr":{"enable":false,"level":50},"dnr":{"mode":"auto","level":50},"exposure":{"mode":"auto",)"
        R"("shutter":"1/25","gain":50},"white_balance":{"mode":"auto","red":50,"blue":50}}})";
    return body;
}

const char* const kPostPath = "/API/Image/Setting/Set";

using PostClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

// A caller thread that posts a JSON body through async_post and waits for each result on the
// handle async_post returns.
double sdk_post_waiting_rate(uint16_t port)
{
    auto client = std::make_shared<PostClient>("bench");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    client->set_login_param(std::move(p));
    const auto once = [&] {
        wz::client_info info;
        info.target = kPostPath;
        info.body = post_body();
        bool ok = false;
        client->async_post(std::move(info), [&ok](boost::system::error_code ec, boost::system::error_code,
                                                  const wz::http::response<wz::http::string_body>& res) {
            ok = !ec && res.result_int() == 200 && res.body() == Responder::kAnswer;
        }).wait();
        return ok;
    };
    const double rate = timed_rate(once, "sdk (POST, waiting caller)");
    client->stop("bench", false);
    return rate;
}

// The SDK's HTTP log switch on for one scope, with standard output (which every module line also
// reaches) sent to a file meanwhile, as a program run with its output in a file has it.
class SdkLogOn {
public:
    explicit SdkLogOn(const std::string& console)
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        gEnableHttpStatus = true;
    }
    ~SdkLogOn()
    {
        gEnableHttpStatus = false;
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    SdkLogOn(const SdkLogOn&) = delete;
    SdkLogOn& operator=(const SdkLogOn&) = delete;

private:
    int saved_ = -1;
};

// The SDK started as a program starts it: the log record with a log file and the HTTP switch,
// then JTNetInit. The switch stays off until a measure turns it on.
void start_sdk(const httptest::TempDir& dir)
{
    JTNetLogParam log{};
    std::snprintf(log.log_path, sizeof log.log_path, "%s", dir.file("sdk.log").c_str());
    log.enable_http_status = 1;
    JTNetInitLog(&log);
    JTNetInit();
    gEnableHttpStatus = false;
}

// Voluntary context switches of the whole process (every thread: the caller, the SDK's, the
// responder's) per request while `measure` runs: each is a thread that blocked and had to be
// woken.
template <typename Measure>
double switches_per_request(Measure&& measure, double& rate)
{
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    rate = measure();
    getrusage(RUSAGE_SELF, &after);
    return double(after.ru_nvcsw - before.ru_nvcsw) / kRequests;
}

// POSTs only, `rounds` rounds: each round measures libcurl, async_post with the log on and with it
// off, in an order that turns each round, and prints the round's ratios; then the median ratios.
void post_rounds(int rounds, uint16_t port, const std::function<double()>& logged)
{
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::vector<double> on, off, sw_curl, sw_on, sw_off;
    for (int round = 0; round < rounds; ++round) {
        double curl = 0, log_on = 0, log_off = 0;
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
            case 0:
                sw_curl.push_back(switches_per_request(
                    [&] { return libcurl_rate(port, kPostPath, &post_body(), Responder::kAnswer); }, curl));
                break;
            case 1: sw_on.push_back(switches_per_request(logged, log_on)); break;
            default: sw_off.push_back(switches_per_request([&] { return sdk_post_waiting_rate(port); }, log_off)); break;
            }
        }
        on.push_back(log_on / curl);
        off.push_back(log_off / curl);
        std::printf("round %d: libcurl %.0f req/s, log on %.0f (%.2f), log off %.0f (%.2f); "
                    "switches per request: libcurl %.1f, log on %.1f, log off %.1f\n",
                    round + 1, curl, log_on, on.back(), log_off, off.back(), sw_curl.back(), sw_on.back(),
                    sw_off.back());
    }
    std::printf("%d rounds of %d POSTs: median ratio to libcurl, log on %.2f (%.2f-%.2f), log off %.2f (%.2f-%.2f); "
                "median switches per request: libcurl %.1f, log on %.1f, log off %.1f\n",
                rounds, kRequests, median(on), *std::min_element(on.begin(), on.end()),
                *std::max_element(on.begin(), on.end()), median(off), *std::min_element(off.begin(), off.end()),
                *std::max_element(off.begin(), off.end()), median(sw_curl), median(sw_on), median(sw_off));
}

// nproc busy loops in child processes for one scope, as `while :; do :; done` in a shell would be.
class BusyLoops {
public:
    BusyLoops()
    {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (volatile unsigned long x = 0;; x = x + 1) {
                }
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

double load_average()
{
    double one = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &one) != 1)
            one = 0;
        std::fclose(f);
    }
    return one;
}

// GETs from lighttpd, `rounds` rounds on the machine as it is and then as many beside nproc busy
// loops: each round measures libcurl's easy handle, async_post waited on its handle, async_post
// released and waited on a promise of the caller's own, post, and libcurl's multi handle on a
// thread of its own, in an order that turns each round. Prints each round, then the median rate of
// each and the medians of the two ratios that compare like with like: the waited road to the easy
// handle (no hand-off) and the released road to the multi peer (two hand-offs), with the load
// average seen.
void quiet_and_loaded(int rounds, uint16_t port)
{
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    constexpr int kMeasures = 5;
    enum { easy, handle, released, post, multi };
    const char* const names[kMeasures] = {"libcurl, one easy handle", "async_post, waits on its handle",
                                          "async_post released, waits on a promise", "post on the caller's thread",
                                          "libcurl multi on its own thread"};
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::unique_ptr<BusyLoops> busy;
        if (loaded)
            busy = std::make_unique<BusyLoops>();
        std::vector<double> rate[kMeasures], waited_to_easy, released_to_multi;
        double load_seen = 0;
        for (int round = 0; round < rounds; ++round) {
            double r[kMeasures] = {};
            for (int k = 0; k < kMeasures; ++k) {
                const int which = (round + k) % kMeasures;
                r[which] = which == easy       ? libcurl_rate(port, "/open/index.txt", nullptr, "hello\n")
                           : which == handle   ? sdk_waiting_rate(port, true)
                           : which == released ? sdk_waiting_rate(port, false)
                           : which == post     ? sdk_blocking_rate(port)
                                               : libcurl_multi_rate(port, "/open/index.txt", "hello\n");
            }
            load_seen = std::max(load_seen, load_average());
            for (int k = 0; k < kMeasures; ++k)
                rate[k].push_back(r[k]);
            waited_to_easy.push_back(r[easy] > 0 ? r[handle] / r[easy] : 0);
            released_to_multi.push_back(r[multi] > 0 ? r[released] / r[multi] : 0);
            std::printf("%s round %d (load %.1f): easy %.0f, handle %.0f (%.2f of easy), post %.0f, "
                        "multi %.0f, released %.0f (%.2f of multi) req/s\n",
                        loaded ? "loaded" : "quiet", round + 1, load_average(), r[easy], r[handle],
                        waited_to_easy.back(), r[post], r[multi], r[released], released_to_multi.back());
            std::fflush(stdout);
        }
        std::printf("%s (%s, load average up to %.1f), %d rounds of %d GETs, medians:\n",
                    loaded ? "loaded" : "quiet", loaded ? (std::to_string(busy->count()) + " busy loops").c_str() : "no busy loops",
                    load_seen, rounds, kRequests);
        for (int k = 0; k < kMeasures; ++k)
            std::printf("  %-42s %7.0f req/s\n", names[k], median(rate[k]));
        const auto span = [](const std::vector<double>& v) {
            return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        };
        std::printf("  waited road / easy handle    %.2f (rounds %.2f-%.2f)\n", median(waited_to_easy),
                    span(waited_to_easy).first, span(waited_to_easy).second);
        std::printf("  released road / multi peer   %.2f (rounds %.2f-%.2f)\n", median(released_to_multi),
                    span(released_to_multi).first, span(released_to_multi).second);
        std::fflush(stdout);
    }
}

}  // namespace

// An argument "chained", "waiting", "waiting-promise", "blocking", "libcurl", "libcurl-multi",
// "post-log", "post" or "libcurl-post" runs only that measure, once (for a profiler);
// "post-rounds N M" the POST measures, N rounds of M requests each (9 and 5000 when not given);
// "quiet-and-loaded N M" the GET measures beside libcurl's easy and multi handles, N rounds (5) of
// M requests, without and then beside nproc busy loops.
int main(int argc, char** argv)
{
    httptest::TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    if (!server.ok()) {
        std::printf("lighttpd did not start: %s\n", server.error.c_str());
        return 1;
    }
    Responder responder;
    if (responder.port() == 0) {
        std::printf("the POST responder did not start\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    start_sdk(dir);
    const std::string console = dir.file("console.txt");
    const auto post_logged = [&] {
        SdkLogOn log(console);
        return sdk_post_waiting_rate(responder.port());
    };
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "quiet-and-loaded") {
        if (argc > 3)
            kRequests = std::max(100, std::atoi(argv[3]));
        quiet_and_loaded(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, server.port);
    } else if (only == "post-rounds") {
        if (argc > 3)
            kRequests = std::max(100, std::atoi(argv[3]));
        post_rounds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9, responder.port(), post_logged);
    } else if (!only.empty()) {
        const double r = only == "chained"        ? sdk_chained_rate(server.port)
                         : only == "waiting"      ? sdk_waiting_rate(server.port)
                         : only == "waiting-promise" ? sdk_waiting_rate(server.port, false)
                         : only == "blocking"     ? sdk_blocking_rate(server.port)
                         : only == "post-log"     ? post_logged()
                         : only == "post"         ? sdk_post_waiting_rate(responder.port())
                         : only == "libcurl-post" ? libcurl_rate(responder.port(), kPostPath, &post_body(), Responder::kAnswer)
                         : only == "libcurl-multi" ? libcurl_multi_rate(server.port, "/open/index.txt", "hello\n")
                                                  : libcurl_rate(server.port, "/open/index.txt", nullptr, "hello\n");
        std::printf("%s: %.0f req/s\n", only.c_str(), r);
        if (only == "waiting")
            std::printf("requests the waiting thread ran itself: %d of %d\n", g_on_caller, kRequests + 1);
        if (only == "chained")
            std::printf("sdk chained: %.1f allocations per request\n", g_chained_allocations);
        if (only == "blocking")
            std::printf("sdk post on the caller's thread: %.1f allocations per request\n", g_blocking_allocations);
    } else {
        double best_chained = 0, best_waiting = 0, best_blocking = 0, best_curl = 0;
        double best_post_log = 0, best_post = 0, best_curl_post = 0;
        for (int round = 0; round < 3; ++round) {
            const double a = sdk_chained_rate(server.port);
            const double b = sdk_waiting_rate(server.port);
            const double c = sdk_blocking_rate(server.port);
            const double d = libcurl_rate(server.port, "/open/index.txt", nullptr, "hello\n");
            const double e = post_logged();
            const double f = sdk_post_waiting_rate(responder.port());
            const double g = libcurl_rate(responder.port(), kPostPath, &post_body(), Responder::kAnswer);
            best_chained = std::max(best_chained, a);
            best_waiting = std::max(best_waiting, b);
            best_blocking = std::max(best_blocking, c);
            best_curl = std::max(best_curl, d);
            best_post_log = std::max(best_post_log, e);
            best_post = std::max(best_post, f);
            best_curl_post = std::max(best_curl_post, g);
            std::printf("round %d: GET: sdk chained %.0f req/s, sdk async_post waited %.0f req/s, "
                        "sdk post on the caller's thread %.0f req/s, libcurl %.0f req/s; "
                        "POST: sdk async_post waited, log on %.0f req/s, log off %.0f req/s, libcurl %.0f req/s\n",
                        round + 1, a, b, c, d, e, f, g);
        }
        std::printf("allocations per request: sdk chained %.1f, sdk post on the caller's thread %.1f\n",
                    g_chained_allocations, g_blocking_allocations);
        const auto ratio = [](double x, double curl) { return curl > 0 ? x / curl : 0.0; };
        std::printf("best of 3, %d GETs of a file from lighttpd over one kept connection, libcurl %.0f req/s:\n",
                    kRequests, best_curl);
        std::printf("  sdk chained on its I/O thread      %6.0f req/s  ratio %.2f\n", best_chained,
                    ratio(best_chained, best_curl));
        std::printf("  sdk async_post, caller waits        %6.0f req/s  ratio %.2f\n", best_waiting,
                    ratio(best_waiting, best_curl));
        std::printf("  sdk post on the caller's thread     %6.0f req/s  ratio %.2f\n", best_blocking,
                    ratio(best_blocking, best_curl));
        std::printf("best of 3, %d POSTs of %zu bytes of JSON over one kept connection, libcurl %.0f req/s:\n",
                    kRequests, post_body().size(), best_curl_post);
        std::printf("  sdk async_post, caller waits, SDK log on   %6.0f req/s  ratio %.2f\n", best_post_log,
                    ratio(best_post_log, best_curl_post));
        std::printf("  sdk async_post, caller waits, SDK log off  %6.0f req/s  ratio %.2f\n", best_post,
                    ratio(best_post, best_curl_post));
    }
    JTNetRelease();
    curl_global_cleanup();
    return 0;
}
