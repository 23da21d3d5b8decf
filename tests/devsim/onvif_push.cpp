// Pushed notifications of the simulated ONVIF device: one HTTP POST of a WS-BaseNotification
// Notify to each live push subscriber's consumer address (loopback or the bed's own addresses).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "onvif_device.h"

namespace devsim {
namespace {

// host and port of "http://host:port/path"; false for anything else.
bool consumer_address(const std::string &url, sockaddr_in &sa, std::string &path) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t host_at = scheme.size();
  const size_t colon = url.find(':', host_at);
  const size_t slash = url.find('/', host_at);
  if (colon == std::string::npos || slash == std::string::npos || colon > slash) return false;
  const std::string host = url.substr(host_at, colon - host_at);
  const int port = atoi(url.substr(colon + 1, slash - colon - 1).c_str());
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  path = url.substr(slash);
  return port > 0 && port < 65536 && inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

void post(const std::string &bind_ip, const std::string &url, const std::string &body) {
  sockaddr_in to;
  std::string path;
  if (!consumer_address(url, to, path)) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // From the device's own address, so the listener knows the sender.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind_ip.c_str(), &from.sin_addr) == 1)
    bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) +
                            "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
      const ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // The listener closes after one request; wait for that so the order of posts is kept.
    char scratch[256];
    while (recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
  }
  close(fd);
}

}  // namespace

std::string notify_body(const OnvifEvent &e, const std::string &prefix) {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" " +
         decl + "=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" " +
         "xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><env:Body><" + p + "Notify><" + p + "NotificationMessage><" + p +
         "Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">" + e.topic + "</" + p + "Topic><" +
         p + "Message>" + e.message + "</" + p + "Message></" + p + "NotificationMessage></" + p + "Notify></env:Body></env:Envelope>";
}

void OnvifDevice::push(const OnvifEvent &e) {
  std::vector<std::string> consumers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const time_t now = time(nullptr);
    for (auto &s : subs_) {
      if (!s.ended && now >= s.expires) s.ended = true;
      if (!s.pull && !s.ended && !s.consumer.empty()) consumers.push_back(s.consumer);
    }
  }
  const std::string body = notify_body(e, cfg_.notify_prefix);
  for (const auto &c : consumers) post(cfg_.bind_ip, c, body);
}

}  // namespace devsim
