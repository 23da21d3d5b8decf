// Snapshot addresses and the firmware upload address (imported by onvif.h).

class _trt__GetSnapshotUri {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _trt__GetSnapshotUriResponse {
 public:
  tt__MediaUri *MediaUri 1;
  struct soap *soap;
};

class _tr2__GetSnapshotUri {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tr2__GetSnapshotUriResponse {
 public:
  xsd__anyURI Uri 1;
  struct soap *soap;
};

class _tds__StartFirmwareUpgrade { public: struct soap *soap; };
class _tds__StartFirmwareUpgradeResponse {
 public:
  xsd__anyURI UploadUri 1;
  xsd__duration UploadDelay 1;
  xsd__duration ExpectedDownTime 1;
  struct soap *soap;
};

//gsoap trt service method-action: GetSnapshotUri http://www.onvif.org/ver10/media/wsdl/GetSnapshotUri
int __trt__GetSnapshotUri(_trt__GetSnapshotUri *trt__GetSnapshotUri, _trt__GetSnapshotUriResponse &trt__GetSnapshotUriResponse);
//gsoap tr2 service method-action: GetSnapshotUri http://www.onvif.org/ver20/media/wsdl/GetSnapshotUri
int __tr2__GetSnapshotUri(_tr2__GetSnapshotUri *tr2__GetSnapshotUri, _tr2__GetSnapshotUriResponse &tr2__GetSnapshotUriResponse);
//gsoap tds service method-action: StartFirmwareUpgrade http://www.onvif.org/ver10/device/wsdl/StartFirmwareUpgrade
int __tds__StartFirmwareUpgrade(_tds__StartFirmwareUpgrade *tds__StartFirmwareUpgrade, _tds__StartFirmwareUpgradeResponse &tds__StartFirmwareUpgradeResponse);
