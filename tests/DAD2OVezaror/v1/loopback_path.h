#pragma once
// A relay path for tests that reaches "the device" over a plain TCP connection on loopback: it
// reports success once connected, carries one application connection's bytes both ways (the
// frames' 5-byte heads taken off), and pauses reading while the application side is full.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <memory>
#include <string>

#include "v1/common/path_mng.h"

namespace p2p_test {

class loopback_turn : public wz_p2p_v1::session_turn_mng {
 public:
  loopback_turn(wz_p2p_v1::io_context &c, const std::string &did, std::weak_ptr<wz_p2p_v1::client_base> owner,
                uint32_t id, const std::string &protocol, boost::asio::ip::tcp::endpoint target)
      : session_turn_mng(c, did, std::move(owner), id, protocol), socket_(c.ctx), pause_(c.ctx), target_(target) {}

  std::string get_uuid() override { return "loopback"; }
  void send_end(uint32_t, const std::string &) override {}
  void start_business(const std::string &, const wz_p2p_v1::task_info &task) override {
    client_ = task.net;
    if (!client_)
      return;
    std::string head;
    send_frame(client_->steal_first_cached_msg(head));
    read_device();
  }
  void send_frame(wz_p2p_v1::buffer_queue frames) override {
    for (auto &f : frames) {
      if (f.readable_bytes() > 5)
        out_.emplace_back(reinterpret_cast<const char *>(f.peek()) + 5, f.readable_bytes() - 5);
    }
    write_device();
  }

 protected:
  void start_in_loop() override {
    auto self = std::static_pointer_cast<loopback_turn>(shared_from_this());
    socket_.async_connect(target_, [self](const boost::system::error_code &ec) {
      if (!self->running_)
        return;
      wz_p2p_v1::notify_status_info i;
      i.is_turn = true;
      i.status = ec ? wz_p2p_v1::notify_fail : wz_p2p_v1::notify_success;
      i.support_protocol = 1;  // the device speaks http
      i.find_protocol = 1;
      (void)self->notify_status(i);
    });
  }
  void stop_in_loop() override {
    boost::system::error_code ec;
    socket_.close(ec);
    pause_.cancel();
    client_.reset();  // the connection holds this path too
  }
  int handle_net_status(uint32_t) override { return 0; }

 private:
  void write_device() {
    if (writing_ || out_.empty() || !running_)
      return;
    writing_ = true;
    auto self = std::static_pointer_cast<loopback_turn>(shared_from_this());
    boost::asio::async_write(socket_, boost::asio::buffer(out_.front()), [self](const boost::system::error_code &ec, size_t) {
      self->writing_ = false;
      if (ec || !self->running_)
        return;
      self->out_.pop_front();
      self->write_device();
    });
  }
  void read_device() {
    if (!running_ || !client_)
      return;
    auto self = std::static_pointer_cast<loopback_turn>(shared_from_this());
    if (!client_->send_window_open()) {
      pause_.expires_after(std::chrono::milliseconds(10));
      pause_.async_wait([self](const boost::system::error_code &ec) {
        if (!ec)
          self->read_device();
      });
      return;
    }
    socket_.async_read_some(boost::asio::buffer(in_), [self](const boost::system::error_code &ec, size_t n) {
      if (!self->running_ || !self->client_)
        return;
      if (ec) {
        // The device closed: the application's connection ends once its data are written.
        self->client_->unbind_p2p();
        return;
      }
      wz_p2p_v1::buffer b;
      (void)b.append(self->in_, n);
      self->client_->send_in_loop(std::move(b));
      self->read_device();
    });
  }

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer pause_;
  boost::asio::ip::tcp::endpoint target_;
  std::shared_ptr<wz_p2p_v1::app_connection> client_;
  std::deque<std::string> out_;
  bool writing_ = false;
  char in_[16384];
};

}  // namespace p2p_test
