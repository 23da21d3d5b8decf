// libFuzzer target: the HTTP client's answer reader, differentially. After the header, the I/O
// thread's road first parses what the header's read left in the buffer (take_buffered) and reads
// on only when the answer is not whole; the library's own read takes it all. Both run over the
// same device bytes, handed out in reads of the same size (byte 0 of the input), and must end
// alike: the same error, and for a whole answer the same status, fields and body.
#include "http/response_limits.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace http = boost::beast::http;
using Reader = wz::http_detail::limited_response<http::string_body>;

// A synchronous stream over fixed bytes, at most `step` of them per read.
class ByteStream {
public:
    ByteStream(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        ec = {};
        if (at_ == size_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        const size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_ + at_, std::min(step_, size_ - at_)));
        at_ += n;
        return n;
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t step_;
    size_t at_ = 0;
};

struct Outcome {
    boost::system::error_code ec;
    bool done = false;
    unsigned status = 0;
    std::string head;
    std::string body;
};

Outcome read_answer(const uint8_t* data, size_t size, size_t step, bool buffered_first)
{
    ByteStream stream(data, size, step);
    boost::beast::flat_buffer buffer;
    Reader reader;
    auto& parser = reader.start();
    Outcome out;
    http::read_header(stream, buffer, parser, out.ec);
    reader.check_length(out.ec);
    if (!out.ec && !parser.is_done() && !(buffered_first && reader.take_buffered(buffer, out.ec)))
        http::read(stream, buffer, parser, out.ec);
    out.done = parser.is_done();
    if (!out.ec && out.done) {
        auto res = reader.release();
        out.status = res.result_int();
        for (const auto& f : res)
            out.head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        out.body = res.body();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = 1 + data[0] % 64 * 37;  // 1 to 2,332 bytes per read
    const Outcome library = read_answer(data + 1, size - 1, step, false);
    const Outcome road = read_answer(data + 1, size - 1, step, true);
    if (library.ec != road.ec || library.done != road.done || library.status != road.status ||
        library.head != road.head || library.body != road.body)
        std::abort();
    return 0;
}
