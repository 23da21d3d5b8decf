// The client library's own receiver of pushed ONVIF notifications: a TCP listener that takes the
// HTTP POSTs a device sends to the consumer address of a push subscription, frames each request by
// its Content-Length and hands one that carries a notification to the caller's callback. It runs
// on an I/O thread of its own; connections are capped, bounded in time and in size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvc_api.h"

struct threadpar {
  void *user;
  NVC_AlarmMsgCallback callback;
};

namespace event_server {

struct event_server_tag {};

constexpr size_t kBufferSize = 10240;  // at most kBufferSize - 1 bytes of one request
constexpr int kMaxConnections = 16;    // further connections are closed at once
constexpr int kLifeSeconds = 5;        // a connection's whole life
constexpr int kRetrySeconds = 10;      // a failed start is retried after this

// The framing of one request in `buf` (`len` bytes, terminated): 0 complete, 1 more needed,
// -1 refused (no Content-Length, a value outside 1 to kBufferSize, more body than announced).
int frame_request(const char *buf, size_t len);
// True when the request holds a wsnt:NotificationMessage element, whatever prefix (or default
// namespace) the sender gave the WS-BaseNotification namespace.
bool carries_notification(const char *text);

// Device addresses that hold a push subscription: a notification from any other sender is
// dropped. Subscriptions add their device's address, unsubscribing removes it (counted).
void add_sender(const char *ip);
void remove_sender(const char *ip);
bool is_sender(const char *ip);

}  // namespace event_server

int NVC_Rec_AlarmMsg_ThreadBody(NVC_AlarmMsgCallback callback, void *user, unsigned short port, const char *ip);
int recvAlarmMsg(threadpar *par, const char *ip, unsigned short port);
// Stops the server listening on ip:port (closes it and its connections; no callback after the
// call returns, and the port is free). -1 when there is none. From inside a callback of the layer
// (this server's or another's) it waits for nothing: no callback begins after it, and the server
// closes on its thread right after.
int NVC_Stop_AlarmMsg(const char *ip, unsigned short port);
