// Device handle: open (with the capability query as login check) and close.
#include <cstdlib>
#include <cstring>
#include <new>

#include "nvc_internal.h"

namespace {

void free_capa(NVC_Capa_s *capa) {
  if (!capa) return;
  if (capa->device) {
    nvc_free_chn_profiles(capa->device->chn_profiles, capa->device->chn_num);
    nvc_free_chn_profiles(capa->device->chn_profiles_new, capa->device->chn_num);
  }
  if (capa->search) {
    for (void *p : capa->search->owned) free(p);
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

}  // namespace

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
  auto *dev = new (std::nothrow) NVC_Dev_s();
  if (!dev) return nullptr;
  try {
    dev->verify_arg = std::make_shared<hl::app_verify_arg>();
    dev->verify_arg->key_hash = in->key_hash;
    dev->verify_arg->on_key_hash = in->on_key_hash;
    dev->verify_arg->on_verify = in->on_verify;
    dev->mask_tokens.assign(4, std::string());
  } catch (...) {
    delete dev;
    return nullptr;
  }
  dev->allow_http = in->allow_http;
  nvc::copy(dev->cafile, in->cafile);
  dev->capa = static_cast<NVC_Capa_s *>(calloc(1, sizeof(NVC_Capa_s)));
  if (!dev->capa) {
    delete dev;
    return nullptr;
  }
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
      !c->search) {
    nvc_dev_close(dev);
    return nullptr;
  }
  dev->record_search_active = 0;

  int r = NVC_Get_Capabilities(dev);
  if (r != 0) {
    printf("[%s][%s][%d]--->>> NVC_Get_capabilities failed!\n, ret: %d\n", NVC_SRC_API, __func__, __LINE__, r);
    nvc_dev_close(dev);
    ret->code = r;
    return nullptr;
  }
  return dev;
}

int nvc_dev_close(void *handle) {
  auto *dev = static_cast<NVC_Dev_s *>(handle);
  if (!dev) return 0;
  free_capa(dev->capa);
  dev->capa = nullptr;
  nvc::free_profiles(dev);
  for (int i = 0; i < dev->aux_num && i < 64; ++i) free(dev->aux_cmds[i]);
  delete dev;
  return 0;
}
