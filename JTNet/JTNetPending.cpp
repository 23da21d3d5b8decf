// Entry points whose objects (P2P tunnel adapters, the interface search tools) are built elsewhere: declared and routed,
// they return their documented failure value until those objects exist. Also the entry points
// that do nothing by design.
#include "JTNet.h"


// P2P
int JTNetRegisterP2PProcessCallback(void*, void*) { return -1; }
int JTNetStartP2PTunnel(void*) { return 0; }
void JTNetStopP2PTunnel(void*) {}
void JTNetP2PEnterBackgroundDestroy(int) {}
void JTNetInitQM2PPath(const char*) {}

// Entry points that do nothing
void JTNetHttpReqDev(void*) {}
void JTNetHttpReqDevStop(void*) {}
void JTNetStopDownloadRecord(void**) {}
void JTNetReposRecordData(void*) {}
void JTNetReplayRecordData(void*) {}
void JTNetReqRecordPlayCtrol(void*) {}
void JTNetAlarmSubscribe(void*) {}
void JTNetStopCaptureIFrame(void**) {}
void JTNetReposIFrameData(void*) {}
void JTNetReplayIFrameData(void*) {}
void JTNetStopDownloadPicture(void**) {}
void JTNetReverseRecordData(void*) {}
int JTNetSetDevInfo(void*, void*) { return 0; }
int JTNetHttpReqDevStart(void*) { return 0; }
int JTNetGetPreviewBitRate(void*) { return 0; }
int JTNetForceIFrame(void*) { return 0; }
int JTNetStartDownloadRecord(void*, void*) { return 0; }
int JTNetStartDownloadRecordEx(void*, void*) { return 0; }
int JTNetExportBackup(void*, void*) { return 0; }
int JTNetRemoteParamImport(void*, void*) { return 0; }
int JTNetStartCaptureIFrame(void*, void*) { return 0; }
int JTNetStartDownloadPictureEx(void*, void*) { return 0; }
int JTNetStartNewDownloadRecordEx(void*, void*) { return 0; }
int JTNetNetworkStatusChanged(int) { return 0; }
int JTNetSetOperatorPlmn(const char*) { return 0; }
int JTNetPausePreview(void*) { return -1; }
int JTNetResumePreview(void*) { return -1; }
int JTNetPauseRecordPlay(void*) { return -1; }
int JTNetResumeRecordPlay(void*) { return -1; }
