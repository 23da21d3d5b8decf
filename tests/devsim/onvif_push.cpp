// Pushed notifications of the simulated ONVIF device.
#include "onvif_push.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace devsim {

namespace {

// Posts one request from the device's own address and waits until the consumer has closed.
bool post(const std::string &bind_ip, const std::string &consumer, const std::string &body) {
  char host[64] = {0};
  int port = 0;
  char path[128] = {0};
  if (sscanf(consumer.c_str(), "http://%63[0-9.]:%d%127s", host, &port, path) < 2 || port <= 0 || port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds the recv below to five seconds, so a consumer that keeps the connection open cannot
  // hold the caller for ever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, bind_ip.c_str(), &me.sin_addr);
  inet_pton(AF_INET, host, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The port in `me` stays 0, so the kernel picks a free one and only the source address is fixed.
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
  if (ok) {
    const std::string req = "POST " + std::string(path[0] ? path : "/") + " HTTP/1.1\r\nHost: " + host + ":" +
                            std::to_string(port) + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE could
    // end the whole process.
    ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    char c;
    // The consumer answers nothing and closes once it has the request.
    if (ok) ok = recv(fd, &c, 1, 0) <= 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int push_events(OnvifDevice &d, const std::string &prefix) {
  struct Job {
    int sub;
    std::string consumer;
    std::vector<OnvifEvent> events;
  };
  std::vector<Job> jobs;
  {
    // The events are copied into jobs under the lock and posted after it is released, so a slow
    // consumer does not keep others from the device's mutex.
    std::lock_guard<std::mutex> lock(d.mutex());
    const auto &events = d.events_locked();
    for (auto &s : d.subscriptions_locked()) {
      if (s.pull || s.ended || s.consumer.empty()) continue;
      Job j{s.id, s.consumer, {}};
      for (size_t i = s.cursor; i < events.size(); ++i) j.events.push_back(events[i]);
      // The cursor moves before anything is sent, so an event whose POST fails is not tried again
      // by a later call. With cursor 2 and 5 events, the job takes events 2, 3 and 4 and the
      // cursor becomes 5.
      s.cursor = events.size();
      jobs.push_back(std::move(j));
    }
  }
  int sent = 0;
  for (const Job &j : jobs)
    for (const OnvifEvent &e : j.events)
      if (post(d.config().bind_ip, j.consumer, notify_body(e, prefix))) ++sent;
  return sent;
}

std::string notify_body(const OnvifEvent &e, const std::string &prefix) {
  // "wsnt" gives the element prefix "wsnt:" and the declaration "xmlns:wsnt"; an empty prefix
  // gives bare element names under a plain "xmlns". Topic and message are inserted as they are, so
  // they must already be valid XML content.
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
      // Expiry is applied here, before the filter below, so a subscription whose time has come
      // gets nothing from this push onwards.
      if (!s.ended && now >= s.expires) s.ended = true;
      if (!s.pull && !s.ended && !s.consumer.empty()) consumers.push_back(s.consumer);
    }
  }
  const std::string body = notify_body(e, cfg_.notify_prefix);
  // Sent outside the lock, with failures ignored. The subscriptions' cursors are not touched, so
  // this does not count as delivery of a scripted event.
  for (const auto &c : consumers) post(cfg_.bind_ip, c, body);
}

}  // namespace devsim
