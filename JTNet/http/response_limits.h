// The reading rules both roads of the HTTP client share: a header of at most 8,192 bytes and a
// body of at most 8 MiB, whatever way its length is told, checked before any of it is taken in;
// interim answers read past within the exchange's limit, and only as many as a server sends.
#pragma once

#include "jt_http_client.h"

#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace wz::http_detail {

// An interim (1xx) answer, which a final answer follows on the same exchange. 101 ends the
// exchange: the connection would speak another protocol from then on.
template <class Body>
bool is_interim(const http::response<Body>& res)
{
    const unsigned status = res.result_int();
    return status >= 100 && status < 200 && res.result() != http::status::switching_protocols;
}

// The interim answers of one exchange. A server sends a few: a 100 Continue, some 103 Early Hints,
// a 102 Processing now and then while it works. A device that streams them would hold the
// exchange's thread for its whole limit: past 64 answers or 64 KiB, plus one answer and one
// header's bytes for each second the exchange has run, the answer is refused (header_limit).
class interim_budget {
public:
    using clock = std::chrono::steady_clock;
    static constexpr int kAnswers = 64;
    static constexpr std::uint64_t kBytes = 64 * 1024;

    explicit interim_budget(clock::time_point start = clock::now()) : start_(start) {}

    // One more interim answer of `bytes`, read at now; false when it is one too many.
    bool admit(std::uint64_t bytes, clock::time_point now)
    {
        const auto seconds = static_cast<std::uint64_t>(
            std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count(), 0));
        ++answers_;
        bytes_ += bytes;
        return answers_ <= kAnswers + seconds && bytes_ <= kBytes + seconds * kHeaderLimit;
    }

private:
    clock::time_point start_;
    std::uint64_t answers_ = 0;
    std::uint64_t bytes_ = 0;
};

template <class ResBody>
class limited_response {
public:
    using parser_type = http::response_parser<ResBody>;

    limited_response()
        : chunk_guard_([this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
              if (size > kBodyLimit || chunk_total_ + size > kBodyLimit)
                  ec = http::error::body_limit;
              else
                  chunk_total_ += size;
          })
    {
    }
    limited_response(const limited_response&) = delete;
    limited_response& operator=(const limited_response&) = delete;

    // A fresh parser for the next answer.
    parser_type& start()
    {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        chunk_total_ = 0;
        parser_->on_chunk_header(chunk_guard_);
        return *parser_;
    }

    parser_type& parser() { return *parser_; }

    // After the header: the library's own body limit lets a Content-Length above it through.
    void check_length(beast::error_code& ec) const
    {
        if (ec)
            return;
        const auto length = parser_->content_length();
        if (length && *length > kBodyLimit)
            ec = http::error::body_limit;
    }

    // Parses what the buffer already holds past the header, as a read of the body first does; true
    // when that ended the answer (ec set when it failed it). The I/O thread's road so spares a
    // turn of its loop for bytes it has read already.
    template <class DynamicBuffer>
    bool take_buffered(DynamicBuffer& buffer, beast::error_code& ec)
    {
        while (!ec && !parser_->is_done() && buffer.size() > 0) {
            const std::size_t used = parser_->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (used == 0)
                break;
        }
        return ec || parser_->is_done();
    }

    http::response<ResBody> release()
    {
        auto res = parser_->release();
        parser_.reset();
        return res;
    }

private:
    std::optional<parser_type> parser_;
    std::uint64_t chunk_total_ = 0;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_guard_;
};

}  // namespace wz::http_detail
