// The pushed-event server: devsim's notifications reach the callback once each and in order,
// whatever namespace prefix the device uses; senders without a subscription, oversized and
// malformed requests are dropped; connections are capped and idle ones closed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_server.h"
#include "onvif_push.h"
#include "onvif_test_util.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;

namespace {

// Collects what the server delivers. The callback writes while the test reads, so mu guards both
// vectors; msgs[i] and peers[i] belong to the same delivery.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> msgs;
  std::vector<std::string> peers;
  // Waits for at least n messages and gives false after ten seconds. Messages that came before the
  // call count too, since the predicate is tested first. Surplus messages do not fail it, so a
  // test for exact delivery must also check the size.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return msgs.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return msgs.size();
  }
};

// Copies the message by its length, so the stored text does not depend on the server's buffer
// after the callback returns. user must point to an Inbox that outlives the server.
void on_msg(const char *msg, int len, const char *ip, int port, void *user) {
  auto *in = static_cast<Inbox *>(user);
  std::lock_guard<std::mutex> lock(in->mu);
  in->msgs.emplace_back(msg, static_cast<size_t>(len));
  in->peers.push_back(std::string(ip) + ":" + std::to_string(port));
  in->cv.notify_all();
}

// Returns a connected loopback socket that the caller closes, or -1.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Eight seconds is longer than the server's five-second idle limit, so a blocking read can still
  // witness that close instead of timing out first.
  timeval tv{8, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the server closed the connection (end of stream or reset) within the receive time-out.
bool closed_by_peer(int fd) {
  char c;
  // Blocks until data, a close or the time-out. A received byte or a time-out both count as not
  // closed.
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Starts a server on a free loopback port and waits until it accepts.
int start_server(Inbox *in) {
  const int port = onvif_test::closed_port();
  // The start returns before the port is necessarily listening, hence the probing loop below: it
  // connects every few milliseconds, for up to five seconds, and drops the first connection that
  // succeeds.
  EXPECT_EQ(NVC_Rec_AlarmMsg_ThreadBody(on_msg, in, static_cast<unsigned short>(port), "127.0.0.1"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the server never listened";
  return port;
}

std::string request(const std::string &body, const std::string &cl_line) {
  return "POST /onvif_notify_server HTTP/1.1\r\nHost: x\r\n" + cl_line + "\r\n\r\n" + body;
}

TEST(OnvifPushServer, FramingAndNotificationTests) {
  const std::string note =
      "<a:Notify xmlns:a=\"http://docs.oasis-open.org/wsn/b-2\"><a:NotificationMessage/></a:Notify>";
  struct Case {
    std::string text;
    int frame;
  };
  // A frame result of 0 means complete, 1 means more bytes are needed and -1 means refuse. The
  // header name matches in any case and extra blanks are skipped. Ten bytes of a longer body need
  // more, but a body longer than declared is refused, as are a zero or missing length and 10241.
  // Headers without their closing blank line are merely incomplete.
  const std::vector<Case> cases = {
      {request(note, "Content-Length: " + std::to_string(note.size())), 0},
      {request(note, "content-length:  " + std::to_string(note.size())), 0},
      {request(note.substr(0, 10), "Content-Length: " + std::to_string(note.size())), 1},
      {request(note, "Content-Length: 5"), -1},
      {request("", "Content-Length: 0"), -1},
      {request(note, "X-Other: 1"), -1},
      {request(note, "Content-Length: 10241"), -1},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(event_server::frame_request(c.text.c_str(), c.text.size()), c.frame) << c.text;

  // The element counts when its prefix, or the default namespace, is bound to the notification
  // namespace. A foreign namespace, plain text holding the same words, or a longer name such as
  // NotificationMessages does not.
  EXPECT_TRUE(event_server::carries_notification(note.c_str()));
  EXPECT_TRUE(event_server::carries_notification(
      "<Notify xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><NotificationMessage></NotificationMessage></Notify>"));
  EXPECT_FALSE(event_server::carries_notification("<a:Notify xmlns:a=\"urn:other\"><a:NotificationMessage/></a:Notify>"));
  EXPECT_FALSE(event_server::carries_notification("text NotificationMessage xmlns=\"http://docs.oasis-open.org/wsn/b-2\""));
  EXPECT_FALSE(event_server::carries_notification(
      "<a:NotificationMessages xmlns:a=\"http://docs.oasis-open.org/wsn/b-2\"/>"));
}

TEST(OnvifPushServer, SubscribedDeviceNotificationsArriveOnceInOrder) {
  Inbox in;
  const int port = start_server(&in);
  OnvifDeviceConfig cfg;
  cfg.push_on_event = false;  // this test pushes explicitly
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  auto h = onvif_test::open_on(d);
  ASSERT_NE(h->dev, nullptr);
  // A device without a subscription is not heard.
  d.script_event({"tns1:VideoSource/MotionAlarm", "<tt:Message><tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/></tt:Data></tt:Message>"});
  EXPECT_EQ(devsim::push_events(d), 0) << "no subscription yet";
  WZNet_EvnetInfo_s info{60, "127.0.0.1", static_cast<uint32_t>(port)};
  ASSERT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), 0);
  d.script_event({"tns1:VideoSource/MotionAlarm", "<tt:Message><tt:Data><tt:SimpleItem Name=\"State\" Value=\"false\"/></tt:Data></tt:Message>"});
  d.script_event({"tns1:Device/Trigger/DigitalInput", "<tt:Message>3</tt:Message>"});
  // Three events have been scripted by now, but the first came before the subscription, so two are
  // sent.
  ASSERT_EQ(devsim::push_events(d, "wsnt"), 2) << "events from before the subscription are not sent";
  ASSERT_TRUE(in.wait_for(2));
  d.script_event({"tns1:A/B", "<tt:Message>4</tt:Message>"});
  // The same kind of event under another prefix, and next with an empty prefix; both must be
  // recognised.
  ASSERT_EQ(devsim::push_events(d, "n0"), 1);
  d.script_event({"tns1:A/C", "<tt:Message>5</tt:Message>"});
  ASSERT_EQ(devsim::push_events(d, ""), 1);
  ASSERT_TRUE(in.wait_for(4));
  {
    std::lock_guard<std::mutex> lock(in.mu);
    // wait_for is satisfied by four or more, so the exact size is what shows that nothing was
    // delivered twice.
    ASSERT_EQ(in.msgs.size(), 4u);
    // One distinguishing piece of text per event, in the order they were scripted.
    const char *order[] = {"Value=\"false\"", ">3<", ">4<", ">5<"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NE(in.msgs[i].find(order[i]), std::string::npos) << i;
      // rfind with position 0 tests for a prefix. The callback receives the whole HTTP request,
      // starting at its request line, not just the body. For the peer the address alone is
      // compared, as the sending port varies.
      EXPECT_EQ(in.msgs[i].rfind("POST /onvif_notify_server HTTP/1.1\r\n", 0), 0u);
      EXPECT_EQ(in.peers[i].rfind("127.0.0.1:", 0), 0u);
    }
  }
  // After unsubscribing the device is no longer heard.
  ASSERT_EQ(NVC_Event_UnSubscribe(h->dev), 0);
  ASSERT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), 0);
  ASSERT_EQ(NVC_Event_UnSubscribe(h->dev), 0);
  d.script_event({"tns1:A/D", "<tt:Message>6</tt:Message>"});
  EXPECT_EQ(devsim::push_events(d), 0) << "the device ended its subscriptions";
  // The server holds a pointer to in, so it is stopped before in goes out of scope.
  EXPECT_EQ(NVC_Stop_AlarmMsg("127.0.0.1", static_cast<unsigned short>(port)), 0);
  EXPECT_EQ(in.size(), 4u);
}

TEST(OnvifPushServer, StrayOversizedAndIdleConnectionsAreClosed) {
  Inbox in;
  const int port = start_server(&in);
  // Opened first so that its idle time runs while the other cases are tried; it also occupies one
  // of the connection slots counted below.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  const auto idle_since = std::chrono::steady_clock::now();

  // A notification from an address that holds no subscription: closed, no callback.
  const std::string note =
      "<a:Notify xmlns:a=\"http://docs.oasis-open.org/wsn/b-2\"><a:NotificationMessage/></a:Notify>";
  int fd = connect_to(port);
  const std::string stray = request(note, "Content-Length: " + std::to_string(note.size()));
  // MSG_NOSIGNAL makes a write to a connection the server has already closed return an error
  // instead of raising SIGPIPE, which would end the test program.
  ASSERT_EQ(send(fd, stray.data(), stray.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stray.size()));
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);

  // A body above the cap: closed before it is read.
  event_server::add_sender("127.0.0.1");
  fd = connect_to(port);
  // The sender is registered now, so the refusal is due to size. The body sent is short: the
  // declared 20000 is enough to be turned away.
  const std::string big = request(note, "Content-Length: 20000");
  ASSERT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
  // A request that fills the buffer without completing.
  fd = connect_to(port);
  // The declared 10240 is still within the limit, unlike 10241, but the body is one byte short, so
  // the request stays incomplete while headers and body together use up the buffer.
  std::string full = request(std::string(10239, 'x'), "Content-Length: 10240");
  send(fd, full.data(), full.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);

  // At most kMaxConnections at a time (the idle one counts): the next is closed at once.
  std::vector<int> held;
  // Starts at 1 because the idle connection already holds a slot.
  for (int i = 1; i < event_server::kMaxConnections; ++i) held.push_back(connect_to(port));
  // The server takes them in order; once it holds them all, one more is turned away.
  int extra = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    // A connect can succeed before the server has dealt with the earlier connections, so one
    // attempt proves little. Each try waits 300 ms for a close instead of the usual eight seconds,
    // then gives way to the next.
    extra = connect_to(port);
    timeval tv{0, 300000};
    setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    refused = closed_by_peer(extra);
    close(extra);
  }
  EXPECT_TRUE(refused);
  for (int h : held) close(h);

  // The idle connection is closed after its five seconds.
  EXPECT_TRUE(closed_by_peer(idle));
  const auto lived = std::chrono::steady_clock::now() - idle_since;
  // The clock was read after the connect, so the server may have begun counting slightly earlier;
  // the 200 ms allow for that.
  EXPECT_GE(lived, std::chrono::seconds(event_server::kLifeSeconds) - std::chrono::milliseconds(200));
  close(idle);
  // The sender list lives outside this test, so the entry is taken out again to keep the address
  // unknown to later ones.
  event_server::remove_sender("127.0.0.1");
  EXPECT_EQ(in.size(), 0u);
  EXPECT_EQ(NVC_Stop_AlarmMsg("127.0.0.1", static_cast<unsigned short>(port)), 0);
  // The first stop removed the server, so a second finds none and gives -1.
  EXPECT_EQ(NVC_Stop_AlarmMsg("127.0.0.1", static_cast<unsigned short>(port)), -1);
}

// The server's callback stops its server, alone or while another thread stops it at the same
// moment: both stops return, no callback begins once one has returned, and the port is free for a
// new server.
TEST(OnvifPushServer, StopFromItsCallbackOrBesideItReturnsAndNothingFollows) {
  OnvifDeviceConfig cfg;
  cfg.push_on_event = false;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  auto h = onvif_test::open_on(d);
  ASSERT_NE(h->dev, nullptr);
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "and beside it" : "alone");
    // State shared by the callback, the second stopping thread and the test, guarded by mu. cued
    // is set once a callback has begun and stopped once a stop has returned; late counts callbacks
    // that begin after that.
    struct Watch {
      std::mutex mu;
      std::condition_variable cv;
      int port = 0;
      bool cued = false, stopped = false;
      int stops = 0, calls = 0, late = 0;
      void stop_here() {
        // Either 0 or -1 will do, because the other stop may have removed the server first. The
        // stop runs without holding mu: callbacks take that lock, so a stop waiting for one of
        // them would hang.
        EXPECT_GE(NVC_Stop_AlarmMsg("127.0.0.1", static_cast<unsigned short>(port)), -1);
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
        ++stops;
        cv.notify_all();
      }
      static void on_msg(const char *, int, const char *, int, void *user) {
        auto *w = static_cast<Watch *>(user);
        bool first = false;
        {
          std::lock_guard<std::mutex> lock(w->mu);
          w->late += w->stopped;
          // The post-increment makes this true for the first callback alone, so the callback side
          // stops the server once however many events arrive.
          first = w->calls++ == 0;
          w->cued = true;
          w->cv.notify_all();
        }
        if (first) w->stop_here();
      }
    } w;
    w.port = onvif_test::closed_port();
    ASSERT_EQ(NVC_Rec_AlarmMsg_ThreadBody(&Watch::on_msg, &w, static_cast<unsigned short>(w.port), "127.0.0.1"), 0);
    std::thread other;
    if (beside) other = std::thread([&] {
      {
        std::unique_lock<std::mutex> lock(w.mu);
        // Waits for the first callback so that both stops fall together. Giving up after 20
        // seconds keeps the join below from hanging when no callback comes.
        if (!w.cv.wait_for(lock, std::chrono::seconds(20), [&] { return w.cued; })) return;
      }
      w.stop_here();
    });
    WZNet_EvnetInfo_s info{60, "127.0.0.1", static_cast<uint32_t>(w.port)};
    // The server listens once its start has run on its thread: subscribed and pushed to until heard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool heard = false;
    // Events pushed before the server listens are lost, so each pass subscribes and pushes again,
    // then waits 200 ms for the first callback.
    while (!heard && std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), 0);
      d.script_event({"tns1:A/B", "<tt:Message>1</tt:Message>"});
      d.script_event({"tns1:A/C", "<tt:Message>2</tt:Message>"});
      devsim::push_events(d, "wsnt");
      std::unique_lock<std::mutex> lock(w.mu);
      heard = w.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return w.cued; });
    }
    ASSERT_TRUE(heard);
    {
      std::unique_lock<std::mutex> lock(w.mu);
      // Two stops are expected with the second thread, one without. This is an EXPECT so that a
      // failure still reaches the join.
      EXPECT_TRUE(w.cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.stops == (beside ? 2 : 1); }))
          << "a stop never returned";
    }
    if (other.joinable()) other.join();
    // One more event after both stops; a callback for it would be counted in late.
    d.script_event({"tns1:A/D", "<tt:Message>3</tt:Message>"});
    devsim::push_events(d, "wsnt");
    // The port is free: a new server takes it and hears the device.
    Inbox in;
    // on_msg is the Inbox callback at namespace scope here, not Watch's member of the same name.
    ASSERT_EQ(NVC_Rec_AlarmMsg_ThreadBody(on_msg, &in, static_cast<unsigned short>(w.port), "127.0.0.1"), 0);
    bool again = false;
    // Up to 50 tries of 200 ms, about ten seconds, because this server too may not be listening
    // when the first events are pushed.
    for (int i = 0; i < 50 && !again; ++i) {
      d.script_event({"tns1:A/E", "<tt:Message>4</tt:Message>"});
      devsim::push_events(d, "wsnt");
      std::unique_lock<std::mutex> lock(in.mu);
      again = in.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !in.msgs.empty(); });
    }
    EXPECT_TRUE(again) << "the port was not free";
    EXPECT_EQ(NVC_Stop_AlarmMsg("127.0.0.1", static_cast<unsigned short>(w.port)), 0);
    // Ends the subscriptions so that the second round starts with none left on the shared device.
    ASSERT_EQ(NVC_Event_UnSubscribe(h->dev), 0);
    std::lock_guard<std::mutex> lock(w.mu);
    EXPECT_EQ(w.late, 0) << "callbacks after a stop returned";
  }
}

}  // namespace
