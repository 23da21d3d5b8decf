// The numbers of the private protocol: message types (`main`), sub types (`sub`, with the alarm
// report types among them) and the answer codes a device puts in `ack`. Every user of the
// protocol, the SDK and the simulated devices alike, takes them from here. Message numbers and
// answer codes are kept apart on purpose: a few values are both (10000, 10002), with unrelated
// meanings.
#pragma once

#include <cstdint>

namespace wznet {

// ---- Message types (`main`) ------------------------------------------------------------------

// Inner messages of a frame envelope, and the talk channel's heartbeat in both directions.
constexpr uint16_t kMainFrame = 0;
constexpr uint16_t kMainFileEnd = 3;  // end of a record file
constexpr uint16_t kMainTalkHeartbeat = 6;

// UDP search and network modify; the broadcast tool.
constexpr uint16_t kMainSearch = 11;  // search type 0 and every type without a message of its own
constexpr uint16_t kMainModifyOld = 12;  // 116-byte modify record
constexpr uint16_t kMainModify = 13;     // 744-byte modify record
constexpr uint16_t kMainSearchTypeMinus1 = 631;
constexpr uint16_t kMainSearchType1 = 618;
constexpr uint16_t kMainSearchType3 = 620;
constexpr uint16_t kMainSearchType4 = 623;
constexpr uint16_t kMainSearchType6 = 625;
constexpr uint16_t kMainSearchType7 = 628;
constexpr uint16_t kMainSearchType8 = 630;
constexpr uint16_t kMainSearchType11 = 636;
constexpr uint16_t kMainSearchType12 = 639;
constexpr uint16_t kMainSearchType13 = 640;
constexpr uint16_t kMainSearchType14 = 643;
constexpr uint16_t kMainSearchType15 = 644;
constexpr uint16_t kMainSearchType16 = 646;
constexpr uint16_t kMainBroadcastTool = 49153;  // 0xC001

// The search request's type, indexed by search type + 1 (search types -1 to 16).
constexpr uint16_t kSearchMainByType[18] = {
    kMainSearchTypeMinus1, kMainSearch,       kMainSearchType1,  kMainSearch,
    kMainSearchType3,      kMainSearchType4,  kMainSearch,       kMainSearchType6,
    kMainSearchType7,      kMainSearchType8,  kMainSearch,       kMainSearch,
    kMainSearchType11,     kMainSearchType12, kMainSearchType13, kMainSearchType14,
    kMainSearchType15,     kMainSearchType16};

// Login request: one type per login variant (variants 2, 5, 9, 10 and every other number use the
// plain one).
constexpr uint16_t kMainLoginRequest = 31;
constexpr uint16_t kMainLoginVariant1 = 617;
constexpr uint16_t kMainLoginVariant3 = 619;
constexpr uint16_t kMainLoginVariant4 = 622;
constexpr uint16_t kMainLoginVariant6 = 624;
constexpr uint16_t kMainLoginVariant7 = 627;
constexpr uint16_t kMainLoginVariant8 = 629;
constexpr uint16_t kMainLoginVariant11 = 637;
constexpr uint16_t kMainLoginVariant12 = 638;
constexpr uint16_t kMainLoginVariant13 = 641;
constexpr uint16_t kMainLoginVariant14 = 642;
constexpr uint16_t kMainLoginVariant15 = 645;
constexpr uint16_t kMainLoginVariant16 = 647;

// The login request's type, indexed by variant - 1 (variants 1 to 16).
constexpr uint16_t kLoginMainByVariant[16] = {
    kMainLoginVariant1,  kMainLoginRequest,   kMainLoginVariant3,  kMainLoginVariant4,
    kMainLoginRequest,   kMainLoginVariant6,  kMainLoginVariant7,  kMainLoginVariant8,
    kMainLoginRequest,   kMainLoginRequest,   kMainLoginVariant11, kMainLoginVariant12,
    kMainLoginVariant13, kMainLoginVariant14, kMainLoginVariant15, kMainLoginVariant16};

constexpr uint16_t kMainHeartbeat = 32;
constexpr uint16_t kMainTerminalInfo = 439;  // the remote terminal's text, after the login

// Opens a stream of frames: the live preview, and the alarm stream of the AI alarm request.
constexpr uint16_t kMainStreamOpen = 71;

// Timed requests of the media session.
constexpr uint16_t kMainPtzControl = 101;
constexpr uint16_t kMainRecordQuery = 111;     // record and picture query
constexpr uint16_t kMainRecordQueryNew = 112;  // record query of the newer form
constexpr uint16_t kMainParamQuery = 211;
constexpr uint16_t kMainParamSet = 216;
constexpr uint16_t kMainParamQueryDefault = 217;  // the device's default values
constexpr uint16_t kMainJsonParam = 429;          // JSON pass-through of device parameters

// Remote tests whose answers keep coming after the first one (the disk tests report progress).
constexpr uint16_t kMainTestHddFormat = 309;
constexpr uint16_t kMainTestHddFormatEx = 374;
constexpr uint16_t kMainTestRepeated = 331;
// A remote test answered with a bare answer code.
constexpr uint16_t kMainTestAnswerCode = 367;
// Deleting playback thumbnails: one 148-byte element per record, answered element by element.
constexpr uint16_t kMainDeleteThumbnails = 426;

// Every message type whose answer belongs to an asynchronous request only: remote tests, whose
// type the caller chooses; most have no name of their own.
constexpr uint16_t kAsyncAnswerMains[] = {
    301, 302, 303, kMainTestHddFormat, 321, 323, 327, kMainTestRepeated, 333, 336, 337,
    338, 339, 365, 366, kMainTestAnswerCode, 369, kMainTestHddFormatEx, 403, 412, 413, 419, 420,
    421, 422, 425, 426, 427, 436, 438, 626, 710};

// Record playback and download.
constexpr uint16_t kMainPlaybackOpen = 121;
constexpr uint16_t kMainPlaybackData = 122;  // the player asks for more data
constexpr uint16_t kMainPlaybackControl = 124;
constexpr uint16_t kMainDownload = 131;

// Two-way talk.
constexpr uint16_t kMainTalk = 141;
constexpr uint16_t kMainTalkNew = 142;
constexpr uint16_t kMainTalkFullDuplex = 143;
constexpr uint16_t kMainTalkAnalog = 145;

// Pictures.
constexpr uint16_t kMainDevicePicture = 277;
constexpr uint16_t kMainCapture = 306;
constexpr uint16_t kMainTiming = 721;
constexpr uint16_t kMainPlaybackThumbnails = 811;
constexpr uint16_t kMainChannelThumbnails = 812;

// Alarm parameter channel: opened by the request, then JSON texts both ways.
constexpr uint16_t kMainAlarmParamOpen = 282;
constexpr uint16_t kMainAlarmParam = 283;

// Log, parameter export and import.
constexpr uint16_t kMainQueryLog = 328;
constexpr uint16_t kMainIpcSearch = 310;  // the cameras a recorder finds on its network
constexpr uint16_t kMainImportBackup = 414;
constexpr uint16_t kMainExportBackup = 415;

// Remote upgrade, one request type per transfer form.
constexpr uint16_t kMainUpgradeParts = 5139;
constexpr uint16_t kMainUpgradeChannels = 5140;
constexpr uint16_t kMainUpgradePartsV6 = 729;
constexpr uint16_t kMainUpgradeWhole = 730;

// Alarm reports pushed by the device.
constexpr uint16_t kMainAlarmReport = 890;
constexpr uint16_t kMainAlarmReportEx = 891;

// SRP-6a login steps, and the envelope that carries protected messages.
constexpr uint16_t kMainLogin = 10000;
constexpr uint16_t kMainEnvelope = 10003;

// ---- Sub types (`sub`) -----------------------------------------------------------------------

constexpr uint16_t kSubLoginA = 10001;   // SRP-6a step 1: A and the identity; answer B and salt
constexpr uint16_t kSubLoginM1 = 10002;  // SRP-6a step 2: M1; answer M2

constexpr uint16_t kSubBigSecret = 621;  // a sensitive request whose secret part is 512 bytes

constexpr uint16_t kSubPtzAnswer = 52;  // a PTZ answer that carries data for the caller

// Record and picture queries.
constexpr uint16_t kSubRecordFiles = 101;
constexpr uint16_t kSubRecordDays = 102;  // days with recordings
constexpr uint16_t kSubPictureQuery = 104;
constexpr uint16_t kSubPictureDelete = 105;
constexpr uint16_t kSubRecordFilesEx = 106;  // day search of the newer variant

constexpr uint16_t kSubChunkedTest = 723;  // parameter query answered in chunks

// Record playback data requests.
constexpr uint16_t kSubPlaybackResume = 121;
constexpr uint16_t kSubPlaybackPause = 122;

// Remote upgrade transfer.
constexpr uint16_t kSubUpgradeData = 761;
constexpr uint16_t kSubUpgradeChecksum = 762;
constexpr uint16_t kSubUpgradeDataEnd = 763;
constexpr uint16_t kSubUpgradeFlashPercent = 764;
constexpr uint16_t kSubUpgradeFlashDone = 765;

// ---- Report types: the `sub` of an alarm report (kMainAlarmReport), named as the SDK reports them
// ("Msg..." without the prefix) --------------------------------------------------------------

constexpr uint16_t kReportLoginForbidIp = 113;  // also made from a login answered kAckLoginForbidIp
constexpr uint16_t kReportChargePower = 184;
constexpr uint16_t kReportPowerChange = 185;
constexpr uint16_t kReportPirAlarm = 187;
constexpr uint16_t kReportVLossAlarm = 189;
constexpr uint16_t kReportDevStatReport = 190;
constexpr uint16_t kReportMotionAlarm = 191;
constexpr uint16_t kReportIoAlarm = 192;
constexpr uint16_t kReportFtpUpgradeAlarm = 203;
constexpr uint16_t kReportVideoHideAlarm = 207;
constexpr uint16_t kReportRecordStatusReport = 212;
constexpr uint16_t kReportHddStatusReport = 213;
constexpr uint16_t kReportIntelIpcPeaAlarm = 215;
constexpr uint16_t kReportIpcOscAlarm = 216;
constexpr uint16_t kReportIntelIpcPeaAreaAlarm = 218;
constexpr uint16_t kReportAlarmIntManage = 251;
constexpr uint16_t kReportAlarmFishEyeIpcStat = 252;
constexpr uint16_t kReportAlarmPtzIpcStat = 253;
constexpr uint16_t kReportChNameChange = 255;
constexpr uint16_t kReportDevNameChange = 256;
constexpr uint16_t kReportDevParamChangeReport = 257;
constexpr uint16_t kReportDevPreviewChangeReport = 258;
constexpr uint16_t kReportDevChModeReport = 259;
constexpr uint16_t kReportSoundAlarmReport = 272;
constexpr uint16_t kReportAudioReport = 274;
constexpr uint16_t kReportDovPcAlarmReport = 279;
constexpr uint16_t kReportPwdChange = 285;
constexpr uint16_t kReportCustomReportInfo = 286;
constexpr uint16_t kReportAlarmJsonInfo = 287;
constexpr uint16_t kReportDevAllStatusReq = 610;
constexpr uint16_t kReportRemoteChStatusReq = 611;
constexpr uint16_t kReportGetRemoteParam = 615;

// ---- Answer codes (`ack`) --------------------------------------------------------------------

constexpr uint16_t kAckOk = 0;

// Refusals of the login.
constexpr uint16_t kAckLoginRefused = 3;  // a refusal with no other code
constexpr uint16_t kAckAlreadyLoggedIn = 10;
constexpr uint16_t kAckWrongUser = 11;
constexpr uint16_t kAckWrongPassword = 12;
constexpr uint16_t kAckAddressFiltered = 13;
constexpr uint16_t kAckUserDisabled = 14;
constexpr uint16_t kAckChangePassword = 15;
constexpr uint16_t kAckForcedClose = 16;
constexpr uint16_t kAckLoginForbidIp = 18;  // handed on as the report kReportLoginForbidIp
constexpr uint16_t kAckTooManyUsers = 66;

// Refusals of a request or a stream.
constexpr uint16_t kAckTalkBusy = 20;
constexpr uint16_t kAckNoPermission = 50;
constexpr uint16_t kAckMaxPreviews = 65;
constexpr uint16_t kAckNoBandwidth = 68;
constexpr uint16_t kAckMaxPlaybacks = 69;
constexpr uint16_t kAckDevicePlayback = 322;
constexpr uint16_t kAckHddFormat = 325;
constexpr uint16_t kAckModifyHdd = 360;
constexpr uint16_t kAckNoPlaybackAuth = 407;
constexpr uint16_t kAckNoPreviewAuth = 408;
constexpr uint16_t kAckActivateFailed = 409;

// Refusals of an upgrade request.
constexpr uint16_t kAckUpgrading = 60;
constexpr uint16_t kAckUpgradeVersionError = 61;
constexpr uint16_t kAckUpgradeVersionSame = 63;
constexpr uint16_t kAckUpgradeLanguageError = 64;
constexpr uint16_t kAckInUserInterface = 67;
// The final answer of a whole-image upgrade.
constexpr uint16_t kAckWholeUpgradeFailed = 1;
constexpr uint16_t kAckWholeUpgradeFileName = 2;
constexpr uint16_t kAckWholeUpgradeVersionSame = 3;

// The SRP-6a login.
constexpr uint16_t kAckLoginRequired = 10000;  // the device demands the login first
// Set by the client, never sent by a device.
constexpr uint16_t kAckBadServerProof = 10002;
constexpr uint16_t kAckLoginDenied11 = 10004;  // a login step answered kAckWrongUser
constexpr uint16_t kAckLoginDenied12 = 10005;  // a login step answered kAckWrongPassword
// One more refusal of the SRP-6a login that the media session handles like the three above.
constexpr uint16_t kAckLoginStepRefused = 10001;

}  // namespace wznet
