// Snapshot addresses (media and media2) and the firmware upload address of the simulated ONVIF
// device; the transfers themselves go to OnvifHttpFiles.
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::dev_of;
using devsim::OnvifDevice;
using devsim::OnvifTransferState;

namespace devsim {

// Hands out a copy made under mu_, so a handler keeps one consistent state even if set_transfer
// replaces it meanwhile.
OnvifTransferState OnvifDevice::transfer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transfer_;
}

void OnvifDevice::set_transfer(const OnvifTransferState &t) {
  std::lock_guard<std::mutex> lock(mu_);
  transfer_ = t;
}

}  // namespace devsim

namespace {

// A configured snapshot_uri wins; when it is empty the address is built from advertise_ip. That
// fallback names no port, so a client uses the HTTP default, 80.
std::string snapshot_uri(OnvifDevice *d) {
  const OnvifTransferState t = d->transfer();
  return t.snapshot_uri.empty() ? "http://" + d->config().advertise_ip + "/snapshot.jpg" : t.snapshot_uri;
}

}  // namespace

int __trt__GetSnapshotUri(struct soap *soap, _trt__GetSnapshotUri *req, _trt__GetSnapshotUriResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetSnapshotUri");
  OnvifDevice *d = dev_of(soap);
  d->note("trt:GetSnapshotUri/ProfileToken", req->ProfileToken);
  // The response holds MediaUri by pointer. Allocating it through the soap context leaves its
  // release to that context, so nothing here deletes it.
  r.MediaUri = soap_new_tt__MediaUri(soap);
  r.MediaUri->Uri = snapshot_uri(d);
  r.MediaUri->Timeout = 0;
  return SOAP_OK;
}

int __tr2__GetSnapshotUri(struct soap *soap, _tr2__GetSnapshotUri *req, _tr2__GetSnapshotUriResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetSnapshotUri");
  OnvifDevice *d = dev_of(soap);
  d->note("tr2:GetSnapshotUri/ProfileToken", req->ProfileToken);
  // The media2 response carries the address as a plain string, with no MediaUri object or timeout.
  r.Uri = snapshot_uri(d);
  return SOAP_OK;
}

int __tds__StartFirmwareUpgrade(struct soap *soap, _tds__StartFirmwareUpgrade *, _tds__StartFirmwareUpgradeResponse &r) {
  DEVSIM_AUTH(soap, "StartFirmwareUpgrade");
  // One copy serves all three fields, so the address and both times belong to the same state.
  const OnvifTransferState t = dev_of(soap)->transfer();
  r.UploadUri = t.upload_uri;
  r.UploadDelay = t.upload_delay_ms;
  r.ExpectedDownTime = t.down_time_ms;
  return SOAP_OK;
}
