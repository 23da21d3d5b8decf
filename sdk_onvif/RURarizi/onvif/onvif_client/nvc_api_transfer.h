// Flat API of the ONVIF client library, part four: snapshot fetch and firmware upload over plain
// HTTP(S). Included by nvc_api.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NVC_Dev_s;

using NVC_Bytes = std::shared_ptr<std::vector<uint8_t>>;

// Largest snapshot taken; a longer body fails the fetch.
constexpr size_t kNvcSnapshotLimit = 16u << 20;

struct Snap_Shot_s {
  int8_t stream_index;  // profile index
  uint32_t timeout;     // whole transfer, seconds; 0: no limit
  NVC_Bytes data;       // the snapshot after a successful call
};

struct snapshotInfo {
  char ip[256];
  char uri[256];
  char path[256];
  uint32_t timeout;
  int32_t port;
  NVC_Bytes data;
  uint8_t https;
  std::string ca_file;
};

struct WZ_FirmwareUpgrade_s {
  std::string file;      // in: local firmware file; out: the upload address
  uint32_t timeout;      // in: whole transfer, seconds; out: upload delay, milliseconds
  std::string response;  // out: the device's answer to the upload, then the expected down time (ms)
};

// 0 when a snapshot (an HTTP 2xx body of at least one byte) was received, else -1.
int NVC_GetSnapShot(void *dev, Snap_Shot_s *shot);
// 0 after the device gave an upload address and the image was accepted (HTTP 2xx); -1 when the
// upload failed (the record still holds the address, delay and down time); -1 for bad arguments;
// otherwise the SOAP error.
int NVC_StartFirmwareUpgrade_Operation(void *dev, WZ_FirmwareUpgrade_s *up);
void ONVIF_ProcessSnapShotHttpMsg(snapshotInfo *req, void *dev);
// 0 when the image was sent whole and the device answered 2xx, -1 otherwise.
int ONVIF_ProcessStartFirmwareUpgradeHttpMsg(void *dev, WZ_FirmwareUpgrade_s *up, const char *upload_uri);
// Parses a snapshot address (hl/url.h) into the request (https flag, IPv4 host, port, path with
// query); -1 when it is not an http(s) URL whose host is an IPv4 literal.
int nvc_parse_snapshot_uri(snapshotInfo *req);
