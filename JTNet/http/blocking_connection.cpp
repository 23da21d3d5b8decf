/*
 * Runs one HTTP request to its answer on the calling thread, over the connection kept from the
 * last exchange when that is still usable. exchange() picks between it and open(), then loops:
 * each turn sends the request once, and a 401 or a resend starts another turn. The sound_ flag
 * ties the methods together: it falls as a write starts and rises when a whole answer is in, and
 * it decides both reuse and whether close() may speak to the peer. Every failure returns with the
 * socket closed.
 */
#include "blocking_connection.h"

#include "host_lookup.h"

#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace wz {

template <class ReqBody, class ResBody>
blocking_connection<ReqBody, ResBody>::blocking_connection(client_type& client)
    : client_(client), socket_(client.ioc_.get_executor(), client.wake_)
{
}

template <class ReqBody, class ResBody>
blocking_connection<ReqBody, ResBody>::~blocking_connection()
{
    close();
}

template <class ReqBody, class ResBody>
void blocking_connection<ReqBody, ResBody>::close()
{
    if (tls_ && sound_ && socket_.is_open()) {
        // A deadline already passed: the close_notify goes out, nobody waits for the answer.
        socket_.expires_at(deadline_socket::clock::now());
        boost::system::error_code ignored;
        // send() tries the write before it looks at the deadline while receive() looks first, so
        // the alert goes out and the read for the peer's own ends at once with an ignored timeout.
        tls_->shutdown(ignored);
    }
    drop();
}

// Ends the connection without a word to the peer. endpoints_ stays, so that reopening needs no new
// lookup; buffer_ is emptied, because leftover bytes would be parsed as the start of the next
// connection's answer.
template <class ReqBody, class ResBody>
void blocking_connection<ReqBody, ResBody>::drop()
{
    sound_ = false;
    tls_.reset();
    peer_check_.reset();
    socket_.close();
    buffer_.clear();
}

template <class ReqBody, class ResBody>
typename blocking_connection<ReqBody, ResBody>::outcome blocking_connection<ReqBody, ResBody>::fail(
    http_err first, boost::system::error_code second)
{
    drop();
    // A stop outranks the error it caused: a read ended by the wake-up arrives here as read_err
    // with operation_aborted and leaves as app_stopped.
    if (!running())
        return stopped();
    return outcome{first, second};
}

template <class ReqBody, class ResBody>
typename blocking_connection<ReqBody, ResBody>::outcome blocking_connection<ReqBody, ResBody>::stopped()
{
    drop();
    return outcome{http_err::app_stopped, {}};
}

template <class ReqBody, class ResBody>
idle_state blocking_connection<ReqBody, ResBody>::idle()
{
    // Unread bytes can sit in the socket, in the TLS layer or in buffer_, where an earlier read
    // put what came after its answer, so the probe is given all three.
    return probe_idle(socket_.native_handle(), tls_ ? tls_->native_handle() : nullptr, buffer_.size());
}

template <class ReqBody, class ResBody>
bool blocking_connection<ReqBody, ResBody>::may_retry(const client_info& info, const boost::system::error_code& ec) const
{
    // retried_ limits this to one resend per exchange. A timeout or a wake-up does not show that
    // the device closed the idle connection, so neither qualifies.
    return reused_ && !retried_ && info.resend_on_close && !socket_.timed_out() && ec != boost::asio::error::operation_aborted;
}

template <class ReqBody, class ResBody>
typename blocking_connection<ReqBody, ResBody>::outcome blocking_connection<ReqBody, ResBody>::open(const client_info& info)
{
    drop();
    if (!running())
        return stopped();
    boost::system::error_code ec;
    if (endpoints_.empty()) {
        client_.log_step(info, "async_resolve");  // the step name the log has always shown
        // A stop's wake-up ends the wait for a lookup as it ends every other wait here.
        endpoints_ = lookup_host(client_.host_, client_.port_, client_.wake_, ec);
        if (ec) {
            endpoints_.clear();
            return fail(http_err::resolve_err, ec);
        }
        // Recorded only after a successful lookup; exchange() compares them with the client's
        // current target to tell whether endpoints_ still applies.
        resolved_host_ = client_.host_;
        resolved_port_ = client_.port_;
    } else {
        client_.log_step(info, "connect_socket");
    }
    // The connect limit also covers the relay prefix and the TLS handshake.
    socket_.expires_after(std::chrono::seconds(http_detail::effective_timeout(info.connect_timeout, 5)));
    socket_.connect(endpoints_, ec);
    if (ec)
        return fail(socket_.timed_out() ? http_err::connect_timeout : http_err::connect_err, ec);
    // The prefix goes out on the bare socket, ahead of any TLS bytes.
    if (client_.relay() && !info.target.empty()) {
        const std::string dbg(info.dbg_msg, strnlen(info.dbg_msg, 255));
        prefix_ = http_detail::relay_prefix(info.target, dbg);
        boost::asio::write(socket_, boost::asio::buffer(prefix_), ec);
        if (ec)
            return fail(http_err::write_err, ec);
    }
    https_ = info.https;
    if (https_) {
        tls_.emplace(socket_, ssl_context_g());
        // A device's pin is kept per address and port, as on the asynchronous road.
        const bool port_ok = client_.port_ > 0 && client_.port_ <= 0xFFFF;
        // A port that does not fit 16 bits gets an empty key: 65537 would be cut to 1 by the cast
        // and share the pin of port 1.
        peer_check_ = wznet::prepare_tls_peer(
            *tls_, client_.host_,
            port_ok ? wznet::tls_pin_key(client_.host_, static_cast<uint16_t>(client_.port_)) : std::string());
        tls_->handshake(boost::asio::ssl::stream_base::client, ec);
        // Looked at before ec, so that a changed key is reported as such even when the handshake
        // failed too.
        if (peer_check_->pin_mismatch)
            return fail(http_err::peer_key_changed, ec);
        if (ec)
            return fail(http_err::handshake_err, ec);
        if (!peer_check_->commit())
            return fail(http_detail::peer_refusal(*peer_check_), {});
    }
    head_.ready = false;
    sound_ = true;
    // Runs on the posting thread for each connection opened, so an exchange that has to reopen
    // calls it again.
    if (client_.on_connected_)
        client_.on_connected_();
    return {};
}

template <class ReqBody, class ResBody>
typename blocking_connection<ReqBody, ResBody>::outcome blocking_connection<ReqBody, ResBody>::exchange(
    const client_info& info, bool new_resolve, const std::atomic<bool>& stop_mark)
{
    stopped_ = &stop_mark;
    // The mark belongs to the caller, so the pointer is cleared on every way out; after that
    // running() looks at the client's own flag alone.
    struct forget {
        const std::atomic<bool>*& mark;
        ~forget() { mark = nullptr; }
    } forget_mark{stopped_};
    auth_answers_ = 0;
    stale_retry_ = false;
    retried_ = false;
    // Aimed elsewhere since the last resolution (set_login_param): nothing kept may be used.
    if (new_resolve || resolved_host_ != client_.host_ || resolved_port_ != client_.port_) {
        close();
        endpoints_.clear();
    }
    reused_ = sound_ && socket_.is_open() && https_ == info.https;
    if (reused_) {
        // Anything waiting on the kept connection would be read as this request's answer: the
        // request goes out on a new one instead.
        const idle_state state = idle();
        // Without leave to resend, a connection found closed is reported as a failed read, and the
        // request is not sent at all.
        if (state == idle_state::closed && !info.resend_on_close) {
            close();
            return outcome{http_err::read_err, boost::asio::error::eof};
        }
        reused_ = state == idle_state::clean;
    }
    if (reused_) {
        client_.log_step(info, "send_request");
    } else {
        // Called before open() because open() only drops: a sound connection still gets its
        // close_notify here.
        close();
        if (auto o = open(info); o.first != http_err::operation_success)
            return o;
    }
    const int exchange_seconds = http_detail::effective_timeout(info.exchange_timeout, 15);
    static const std::string no_body;
    for (;;) {
        if (!running())
            return stopped();
        client_.compose_request(req_, head_, info.target, kHasBody ? info.body : no_body);
        // One limit for the write and the read of an exchange, as on the asynchronous road.
        socket_.expires_after(std::chrono::seconds(exchange_seconds));
        sound_ = false;
        boost::system::error_code ec;
        if (tls_)
            http::write(*tls_, req_, ec);
        else
            http::write(socket_, req_, ec);
        if (ec) {
            if (may_retry(info, ec)) {
                retried_ = true;
                reused_ = false;
                if (auto o = open(info); o.first != http_err::operation_success)
                    return o;
                continue;
            }
            return fail(socket_.timed_out() ? http_err::write_timeout : http_err::write_err, ec);
        }
        // Interim answers are read past: the final one follows within the same limit.
        size_t bytes = 0;
        http_detail::interim_budget interim;
        for (;;) {
            // Looked at before every answer, whatever the socket or the TLS layer holds already: a
            // device that streams interim answers keeps neither the limit nor a stop waiting.
            if (!running())
                return stopped();
            if (socket_.expired(ec))
                break;
            const size_t before = bytes;
            auto& parser = reader_.start();
            // The header is read on its own so that check_length() runs before any of the body is
            // asked for.
            bytes += tls_ ? http::read_header(*tls_, buffer_, parser, ec) : http::read_header(socket_, buffer_, parser, ec);
            reader_.check_length(ec);
            if (!ec && !parser.is_done())
                bytes += tls_ ? http::read(*tls_, buffer_, parser, ec) : http::read(socket_, buffer_, parser, ec);
            if (ec)
                break;
            res_ = reader_.release();
            if (!http_detail::is_interim(res_))
                break;
            // The budget is charged with this answer's bytes alone: if bytes went from 100 to 125,
            // it is asked to admit 25. A refusal ends the exchange as a read error.
            if (!interim.admit(bytes - before, http_detail::interim_budget::clock::now())) {
                ec = http::error::header_limit;
                break;
            }
        }
        if (ec) {
            // Resent only if not one byte of an answer came. bytes also counts interim answers, so
            // once one has been read the request is not repeated.
            if (bytes == 0 && buffer_.size() == 0 && may_retry(info, ec)) {
                retried_ = true;
                reused_ = false;
                if (auto o = open(info); o.first != http_err::operation_success)
                    return o;
                continue;
            }
            return fail(socket_.timed_out() ? http_err::read_timeout : http_err::read_err, ec);
        }
        // The connection has now proved itself, so a later failure in this exchange is no longer
        // taken for a stale one and is not resent.
        reused_ = false;
        sound_ = true;
        const bool keep = res_.keep_alive();
        if (res_.result() == http::status::unauthorized) {
            if (!client_.answer_challenge(res_, https_, auth_answers_, stale_retry_)) {
                close();
                return outcome{http_err::generate_auth_err, {}};
            }
            // The answer goes on the same connection only when nothing waits on it.
            if (!keep || idle() != idle_state::clean) {
                close();
                if (auto o = open(info); o.first != http_err::operation_success)
                    return o;
            }
            continue;
        }
        socket_.expires_at(deadline_socket::clock::time_point::max());
        // Only a 200 with keep-alive leaves the connection open. A 404 also returns
        // operation_success, with the answer in response(), but the next request has to connect
        // again.
        if (!(res_.result() == http::status::ok && keep))
            close();
        return {};
    }
}

// The member definitions are in this source file, so other files can link only the body types
// instantiated here; the extern declarations in the header match them.
template class blocking_connection<http::string_body, http::string_body>;
template class blocking_connection<http::empty_body, http::string_body>;

}  // namespace wz
