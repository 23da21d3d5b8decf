// Pull-message extension: a poll loop owns one SOAP context and pull URL across its polls.
#include <cstdlib>
#include <cstring>

#include "onvif_client/nvc_internal.h"

// ctx and url are set only on success; each failure frees what was made so far and leaves them
// untouched. The URL is built from subscription_addr, while the event service address is merely
// checked for presence.
int NVC_Event_PullMsg_CreateSoap(void *handle, struct soap *&ctx, char *&url) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->events || strnlen(dev->capa->events->XAddr, 256) < 2) {
    NVC_INVALID(dev);
    return -1;
  }
  char *u = static_cast<char *>(calloc(1, 256));
  if (!u) return -1;
  if (!GetEndPointStr(dev->subscription_addr, u, dev, 0)) {
    free(u);
    return -1;
  }
  struct soap *s = creat_soap(dev, 0);
  if (!s) {
    free(u);
    return -1;
  }
  ctx = s;
  url = u;
  return 0;
}

int NVC_Event_PullMsg_Method(void *handle, struct soap *ctx, char *url, int timeout_ms, int message_limit,
                             NVC_PullMsgCallback cb, void *user) {
  NVC_ENTER(handle, ctx, url);
  // What the last poll left in the context (reply objects, the device's header) goes first.
  soap_destroy(ctx);
  // soap_destroy comes before soap_end, as gSOAP requires. The header lived in the memory freed
  // here, so its pointer is cleared before the next call can use it.
  soap_end(ctx);
  ctx->header = nullptr;
  nvc::set_pull_timeout(ctx, timeout_ms);
  char to[256];
  nvc::copy(to, dev->subscription_addr);
  _tev__PullMessages req;
  req.Timeout = timeout_ms;
  req.MessageLimit = message_limit;
  _tev__PullMessagesResponse rsp;
  int r = nvc::run_wsa_call(dev, ctx, NVC_SRC_EXTEND, __func__, to, nvc::kActPullMessages, true,
                            [&](struct soap *s) { soap_call___tev__PullMessages(s, url, nullptr, &req, rsp); });
  if (r) {
    // Two null pointers tell the callback that the poll failed; the return value carries the code.
    if (cb) cb(nullptr, nullptr, user);
    return r;
  }
  if (cb) nvc::for_each_notification(rsp, [&](const char *topic, const char *message) { cb(topic, message, user); });
  return 0;
}

int NVC_Event_PullMsg_DestroySoap(struct soap *&ctx, char *&url) {
  // Both references are nulled, so the poll loop keeps no pointer to freed memory.
  free(url);
  url = nullptr;
  destroy_soap(ctx);
  ctx = nullptr;
  return 0;
}
