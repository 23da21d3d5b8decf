// A TCP socket for an exchange that runs on the caller's own thread: plain POSIX calls with one
// deadline for all of them, and a wake-up another thread can give to end a wait at once. It reads
// and writes as a synchronous Asio stream, so the HTTP library (and a TLS stream over it) parse
// and write exactly as on the asynchronous road, without an I/O thread. It is no Asio socket on
// purpose: that would register the descriptor with the I/O context's epoll, whose thread would
// then wake for every reply read here.
//
// Reads poll only when the last read left the socket empty: a reply that arrives whole costs one
// poll and one recv; a write is tried first and polls only when the send buffer is full. The
// deadline and the wake-up are looked at before every read, whatever the socket holds: a peer
// that sends faster than it is read never leaves the socket empty.
#pragma once

#include "wake_signal.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace wz {

// Waits for events on fd until the deadline (max: none). False, ec set, on the deadline (the HTTP
// library's "timeout", timed_out set), on a wake-up (operation_aborted) or on a poll error.
bool wait_or_wake(int fd, short events, const wake_signal& wake, std::chrono::steady_clock::time_point deadline,
                  bool& timed_out, boost::system::error_code& ec);

class deadline_socket {
public:
    using clock = std::chrono::steady_clock;
    // A TLS stream over this socket asks its lowest layer for an executor (for its asynchronous
    // operations, which are never used here).
    using executor_type = boost::asio::io_context::executor_type;
    using lowest_layer_type = deadline_socket;

    deadline_socket(executor_type ex, const wake_signal& wake) : ex_(ex), wake_(wake) {}
    ~deadline_socket() { close(); }
    deadline_socket(const deadline_socket&) = delete;
    deadline_socket& operator=(const deadline_socket&) = delete;

    executor_type get_executor() const { return ex_; }
    lowest_layer_type& lowest_layer() { return *this; }

    // Every later wait ends at this time with the HTTP library's "timeout" error; a wake-up ends
    // it with operation_aborted.
    void expires_after(std::chrono::seconds s) { expires_at(clock::now() + s); }
    void expires_at(clock::time_point t)
    {
        deadline_ = t;
        timed_out_ = false;
    }
    bool timed_out() const { return timed_out_; }
    // True, ec set, once the deadline has passed (the library's "timeout") or the wake-up was given
    // (operation_aborted); no system call.
    bool expired(boost::system::error_code& ec);

    // Tries the endpoints in order until one connects; the error of the last attempt otherwise.
    void connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, boost::system::error_code& ec);
    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    void close();

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        return receive(gather(buffers), ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec)
    {
        return send(gather(buffers), ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers)
    {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    struct span {
        const void* data;
        std::size_t size;
    };
    static constexpr std::size_t kMaxSpans = 16;
    struct spans {
        span s[kMaxSpans];
        std::size_t n = 0;
    };

    template <class BufferSequence>
    static spans gather(const BufferSequence& buffers)
    {
        spans out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && out.n < kMaxSpans; ++it) {
            const auto b = *it;
            if (b.size() > 0)
                out.s[out.n++] = span{b.data(), b.size()};
        }
        return out;
    }

    std::size_t receive(const spans& in, boost::system::error_code& ec);
    std::size_t send(const spans& out, boost::system::error_code& ec);
    // Waits for events on the socket; false (ec set) on the deadline, a wake-up or a poll error.
    bool wait(short events, boost::system::error_code& ec);

    executor_type ex_;
    const wake_signal& wake_;
    int fd_ = -1;
    clock::time_point deadline_ = clock::time_point::max();
    bool timed_out_ = false;
    bool drained_ = true;  // the last read left nothing behind: poll before the next
};

}  // namespace wz
