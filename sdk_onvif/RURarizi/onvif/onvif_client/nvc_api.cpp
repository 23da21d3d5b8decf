// Device handle: open (with the capability query as login check) and close.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "hl/handle_table.h"
#include "event_server.h"
#include "nvc_internal.h"

namespace {

hl::handle_table<NVC_Dev_s> &handles() { return hl::handle_table<NVC_Dev_s>::instance(); }

void free_capa(NVC_Capa_s *capa) {
  if (!capa) return;
  if (capa->device) {
    nvc_free_chn_profiles(capa->device->chn_profiles, capa->device->chn_num);
    nvc_free_chn_profiles(capa->device->chn_profiles_new, capa->device->chn_num);
  }
  if (capa->search) {
    free(capa->search->recordings);
    free(capa->search->replay_uris);
  }
  free(capa->analytics);
  free(capa->device);
  free(capa->events);
  free(capa->imaging);
  free(capa->media);
  free(capa->ptz);
  free(capa->media2);
  free(capa->search);
  free(capa);
}

void print_banner() {
  fprintf(stderr, "\n\n");
  fprintf(stderr, "- ++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ -\n");
  fprintf(stderr, "- ************************************************************ -\n");
  fprintf(stderr, "- ***** ONVIF client Compile Date:%s,Time:%s ***** -\n", __DATE__, __TIME__);
  fprintf(stderr, "- ************************************************************ -\n");
  fprintf(stderr, "- ++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ -\n\n");
}

// The handle is the object's address, which the allocator may hand out again. The addresses of
// the latest closed handles are remembered and a new handle never takes one, so a copy a caller
// kept past the close is refused rather than reaching the next device.
constexpr size_t kRememberedCloses = 1024;
std::mutex g_closed_lock;
std::deque<const void *> g_closed;

bool recently_closed(const void *address) {
  std::lock_guard<std::mutex> lock(g_closed_lock);
  return std::find(g_closed.begin(), g_closed.end(), address) != g_closed.end();
}

// Frees the handle and everything it owns; runs when the last holder of a closed handle lets go.
void free_dev(NVC_Dev_s *dev) {
  if (!dev) return;
  free_capa(dev->capa);
  dev->capa = nullptr;
  nvc::free_profiles(dev);
  for (int i = 0; i < dev->aux_num && i < 64; ++i) free(dev->aux_cmds[i]);
  if (dev->push_sender) event_server::remove_sender(dev->ip);
  {
    std::lock_guard<std::mutex> lock(g_closed_lock);
    g_closed.push_back(dev);
    if (g_closed.size() > kRememberedCloses) g_closed.pop_front();
  }
  delete dev;
}

// A zero-filled handle at an address no recent handle had.
std::unique_ptr<NVC_Dev_s> new_dev() {
  std::vector<std::unique_ptr<NVC_Dev_s>> refused;
  auto dev = std::make_unique<NVC_Dev_s>();
  while (recently_closed(dev.get()) && refused.size() < kRememberedCloses) {
    refused.push_back(std::move(dev));
    dev = std::make_unique<NVC_Dev_s>();
  }
  return dev;
}

}  // namespace

std::shared_ptr<NVC_Dev_s> nvc::hold(const void *handle) { return handles().find(handle); }

void nvc_free_chn_profiles(NVC_ChnProfiles_s *lists, int count) {
  if (!lists) return;
  for (int i = 0; i < count; ++i) free(lists[i].records);
  free(lists);
}

void nvc::free_profiles(NVC_Dev_s *dev) {
  if (!dev->profile_tn) return;
  for (uint32_t i = 0; i < dev->profile_num; ++i) {
    for (void *p : dev->profile_tn[i].owned1) free(p);
    for (void *p : dev->profile_tn[i].owned2) free(p);
  }
  free(dev->profile_tn);
  dev->profile_tn = nullptr;
}

NVC_Dev_s *nvc_dev_open(const WZNet_Onvif_t *in, WZNet_RetVal_t *ret) {
  print_banner();
  if (!in || !ret) {
    printf("<%s>:(%d),open faile \n", __func__, __LINE__);
    return nullptr;
  }
  std::shared_ptr<NVC_Dev_s> owner;
  try {
    owner.reset(new_dev().release(), free_dev);
    owner->verify_arg = std::make_shared<hl::app_verify_arg>();
    owner->verify_arg->key_hash = in->key_hash;
    owner->verify_arg->on_key_hash = in->on_key_hash;
    owner->verify_arg->on_verify = in->on_verify;
    owner->mask_tokens.assign(4, std::string());
  } catch (...) {
    return nullptr;
  }
  NVC_Dev_s *dev = owner.get();
  dev->cancel = in->cancel;
  dev->allow_http = in->allow_http;
  nvc::copy(dev->cafile, in->cafile);
  dev->capa = static_cast<NVC_Capa_s *>(calloc(1, sizeof(NVC_Capa_s)));
  if (!dev->capa) return nullptr;
  nvc::copy(dev->ip, in->ip);
  dev->http_port = in->http_port;
  dev->https_port = in->https_port;
  dev->https = in->https;
  if (in->user[0]) nvc::copy(dev->user, in->user);
  if (in->password[0]) nvc::copy(dev->password, in->password);
  dev->timeout = in->timeout;
  nvc::copy(dev->service_path, in->service_path);

  NVC_Capa_s *c = dev->capa;
  c->analytics = static_cast<NVC_AnalyticsCapa_s *>(calloc(1, sizeof(NVC_AnalyticsCapa_s)));
  c->device = static_cast<NVC_DeviceCapa_s *>(calloc(1, sizeof(NVC_DeviceCapa_s)));
  c->events = static_cast<NVC_EventsCapa_s *>(calloc(1, sizeof(NVC_EventsCapa_s)));
  c->imaging = static_cast<char *>(calloc(1, 256));
  c->media = static_cast<NVC_MediaCapa_s *>(calloc(1, sizeof(NVC_MediaCapa_s)));
  c->ptz = static_cast<NVC_PTZCapa_s *>(calloc(1, sizeof(NVC_PTZCapa_s)));
  c->media2 = static_cast<char *>(calloc(1, 260));
  c->search = static_cast<NVC_SearchCapa_s *>(calloc(1, sizeof(NVC_SearchCapa_s)));
  if (!c->analytics || !c->device || !c->events || !c->imaging || !c->media || !c->ptz || !c->media2 ||
      !c->search)
    return nullptr;
  dev->record_search_active = 0;

  // Registered before the first member runs: every member looks its handle up.
  try {
    handles().add_at_address(std::move(owner));
  } catch (...) {
    return nullptr;
  }
  int r = NVC_Get_Capabilities(dev);
  if (r != 0) {
    printf("[%s][%s][%d]--->>> NVC_Get_capabilities failed!\n, ret: %d\n", NVC_SRC_API, __func__, __LINE__, r);
    handles().take(dev);
    ret->code = r;
    return nullptr;
  }
  return dev;
}

int nvc_dev_close(void *handle) {
  if (!handle) return 0;
  // A stale, copied or twice-closed handle is refused, not freed again. A member still running
  // on the handle holds it: the handle is freed when that member returns.
  return handles().take(handle) ? 0 : -1;
}

NVC_Dev_s *nvc_dev_adopt(NVC_Dev_s *dev) {
  if (!dev) return nullptr;
  try {
    handles().add_at_address(std::shared_ptr<NVC_Dev_s>(dev, free_dev));
  } catch (...) {
    free_dev(dev);
    return nullptr;
  }
  return dev;
}
