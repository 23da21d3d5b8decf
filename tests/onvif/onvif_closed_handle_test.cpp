// Every entry point of the ONVIF client that takes a handle, called on a handle already closed:
// each looks the handle up, finds nothing and returns its failure code without touching the
// freed device (the ASan build reads any such touch as a use after free).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nvc_api.h"
#include "onvif_device.h"
#include "onvif_test_util.h"
#include "soapH.h"

namespace onvif_closed_handle_test {

namespace {

// A zeroed record of each type the members take; a member that fails on the handle leaves it.
template <typename T>
T *any() {
  // One static object exists per type T, so two calls with the same T give the same address.
  // NVC_Event_GetCap, for instance, gets one bool for both of its output pointers. Being static it
  // starts zeroed, and it stays valid for the whole run, so no entry of the table has to own its
  // arguments.
  static T value{};
  return &value;
}

// Static storage makes the buffer start as an empty string and outlive each call. All entries
// share it, both where a member reads text and where it would write some.
char *text() {
  static char buf[1024];
  return buf;
}

// These callbacks fill the callback parameters with something callable, so a null callback can't
// be the reason for a refusal. They record nothing, because the test judges a member by its return
// value.
void on_alarm(const char *, int, const char *, int, void *) {}
void on_pull(const char *, const char *, void *) {}
int32_t on_result(const char *, int32_t, void *) { return 0; }

// Holds the gSOAP context and the two output variables of the event pull members. The table's
// lambdas reach it by reference, so it has to outlive the table.
struct Scratch {
  // A real context goes to NVC_Event_PullMsg_Method, so that the handle is the bad argument there
  // and not the context.
  struct soap *soap = soap_new();
  // Both outputs start null so that the end of the test can tell whether
  // NVC_Event_PullMsg_CreateSoap wrote to them despite failing.
  struct soap *ctx_out = nullptr;
  char *url_out = nullptr;
  ~Scratch() {
    soap_free(soap);
    // Gets whatever the two outputs hold at the end: two nulls when the test passes, or a context
    // and its address if a member created them after all.
    NVC_Event_PullMsg_DestroySoap(ctx_out, url_out);
  }
};

// Pairs a member's name with a call to it. The name is compared with the text of the headers, so
// it must be spelled exactly as the function is declared.
struct Member {
  const char *name;
  // Members differ in parameters and return type, so each is wrapped as a function from handle to
  // int, where -1 means refused.
  std::function<int(void *)> call;
};

// The names of the members declared with a handle parameter in the library's headers.
std::set<std::string> declared_members() {
  // A set, so a member declared in more than one header counts once, and so the result compares
  // directly with the set of tested names.
  std::set<std::string> names;
  // Matches the declaration text literally: int or void, one space, a name with one of the four
  // prefixes, then a first parameter written "void *dev" or "NVC_Dev_s *dev", or the pair
  // "snapshotInfo *req, void *dev". So "int NVC_Get_DNS(void *dev, ..." yields NVC_Get_DNS. A
  // declaration with another parameter name, or with a line break right after the parenthesis,
  // isn't found, so such a member would not be demanded of the table.
  const std::regex decl(
      R"((?:int|void) ((?:NVC_|ONVIF_|Get_PTZ|AddOrRemove_PTZ)\w+)\((?:(?:void|NVC_Dev_s) \*dev|snapshotInfo \*req, void \*dev))");
  // The headers are listed by hand. Members declared in a header that isn't named here are not
  // collected, so a new header with handle members has to be added.
  for (const char *header : {"nvc_api.h", "nvc_api_audio.h", "nvc_api_osd.h", "nvc_api_ptz.h", "nvc_api_recording.h",
                             "nvc_api_transfer.h"}) {
    // The headers are read as text while the test runs, so NVC_API_DIR must lead to them on the
    // machine that runs it, not just on the one that builds it.
    std::ifstream f(std::string(NVC_API_DIR) + "/" + header);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
    // open the loop goes on with empty text, and the names missing from that header then show up
    // in the final comparison too.
    EXPECT_TRUE(f) << header;
    std::stringstream ss;
    ss << f.rdbuf();
    // The regex iterators point into this string, so it needs a name and must live until the loop
    // below is done.
    const std::string s = ss.str();
    // Group 1 is the member's name; the other groups of the pattern are non-capturing, so they
    // don't shift its number.
    for (std::sregex_iterator it(s.begin(), s.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

// Opens a connection to a simulated device, closes it, then passes the stale address, and after it
// a null, to each member in the table. The last step compares the table with the headers, so a
// newly declared member fails the test until it gets an entry.
TEST(OnvifClosedHandle, EveryMemberRefusesAClosedHandle) {
  devsim::OnvifDevice device({});
  ASSERT_TRUE(device.start());
  auto opened = onvif_test::open_on(device);
  // A null here would turn the closed handle below into a second null test, so the test stops.
  ASSERT_NE(opened->dev, nullptr);
  // The address is copied before the close because it is needed afterwards as a value that once
  // was a valid handle.
  void *const closed = opened->dev;
  // If the close failed the handle would still be live, and the members would act on the device
  // instead of refusing.
  ASSERT_EQ(nvc_dev_close(closed), 0);
  // From here on the closed address is kept in the local copy alone, and the opened object no
  // longer refers to it.
  opened->dev = nullptr;

  // Declared before the table, so it is destroyed after the lambdas that refer to it.
  Scratch s;
  // Each entry adapts one signature to the common form. Members that take NVC_Dev_s get the handle
  // through a cast, and records, buffers and callbacks are non-null where a member takes them. For
  // a new member, add an entry whose name is the declared one, and turn a void result into -1 or 0
  // inside the lambda.
  const std::vector<Member> members = {
      {"NVC_Get_DeviceInfo", [&](void *h) { return NVC_Get_DeviceInfo(h, any<WZNet_DevInfo_s>()); }},
      {"NVC_Get_ZeroConfig", [&](void *h) { return NVC_Get_ZeroConfig(h); }},
      {"NVC_Get_DNS", [&](void *h) { return NVC_Get_DNS(h, text()); }},
      {"NVC_Set_DNS", [&](void *h) { return NVC_Set_DNS(h, "127.0.0.1"); }},
      {"NVC_Get_HostName", [&](void *h) { return NVC_Get_HostName(h, text()); }},
      {"NVC_Set_HostName", [&](void *h) { return NVC_Set_HostName(h, "127.0.0.1"); }},
      {"NVC_Get_NetworkDefaultGateway", [&](void *h) { return NVC_Get_NetworkDefaultGateway(h, text()); }},
      {"NVC_Set_NetworkDefaultGateway", [&](void *h) { return NVC_Set_NetworkDefaultGateway(h, "127.0.0.1"); }},
      {"NVC_Get_NetworkInterfacesInfo", [&](void *h) { return NVC_Get_NetworkInterfacesInfo(h, any<WZNet_NetworkInfo_s>()); }},
      {"NVC_Set_NetworkInterfacesInfo", [&](void *h) { return NVC_Set_NetworkInterfacesInfo(h, any<WZNet_NetworkInfo_s>()); }},
      {"NVC_RebootDev_Operation", [&](void *h) { return NVC_RebootDev_Operation(h, text()); }},
      {"NVC_SetFactoryDefault_Operation", [&](void *h) { return NVC_SetFactoryDefault_Operation(h, char{}); }},
      {"NVC_Get_SystemDateAndTime", [&](void *h) { return NVC_Get_SystemDateAndTime(h, any<WZNet_SysTemDateAndTime_s>()); }},
      {"NVC_Set_SystemDateAndTime", [&](void *h) { return NVC_Set_SystemDateAndTime(h, any<WZNet_SysTemDateAndTime_s>()); }},
      {"NVC_Get_NetworkProtocolRequest", [&](void *h) { return NVC_Get_NetworkProtocolRequest(h, any<WZNet_Protol_s>()); }},
      {"NVC_Set_NetworkProtocolRequest", [&](void *h) { return NVC_Set_NetworkProtocolRequest(h, any<WZNet_Protol_s>()); }},
      {"NVC_GetNetworkProtocol", [&](void *h) { return NVC_GetNetworkProtocol(h, any<WZNet_Protol_s>()); }},
      {"NVC_SetNetworkProtocol", [&](void *h) { return NVC_SetNetworkProtocol(h, any<WZNet_Protol_s>()); }},
      {"NVC_GetVideoSource", [&](void *h) { return NVC_GetVideoSource(h, any<WZNet_Protol_s>()); }},
      {"NVC_Creat_Users", [&](void *h) { return NVC_Creat_Users(h, any<WZNet_Users_s>()); }},
      {"NVC_Set_Users", [&](void *h) { return NVC_Set_Users(h, any<WZNet_Users_s>()); }},
      {"NVC_Get_Users", [&](void *h) { return NVC_Get_Users(h, any<std::vector<WZNet_Users_s>>()); }},
      {"NVC_Delete_Users", [&](void *h) { return NVC_Delete_Users(h, any<std::vector<std::string>>()); }},
      {"NVC_Get_Capabilities", [&](void *h) { return NVC_Get_Capabilities(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_Get_Service", [&](void *h) { return NVC_Get_Service(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_Get_ServiceCapbility", [&](void *h) { return NVC_Get_ServiceCapbility(h, any<Service_capa_s>()); }},
      {"NVC_Get_Media2ServiceCapbility", [&](void *h) { return NVC_Get_Media2ServiceCapbility(h, any<Media2Service_capa_s>()); }},
      {"NVC_Get_profiles", [&](void *h) { return NVC_Get_profiles(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_Get_Profiles2", [&](void *h) { return NVC_Get_Profiles2(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_GetStreamUriNew", [&](void *h) { return NVC_GetStreamUriNew(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_Get_tr2_StreamUriNew", [&](void *h) { return NVC_Get_tr2_StreamUriNew(static_cast<NVC_Dev_s *>(h)); }},
      {"NVC_GetStreamUri", [&](void *h) { return NVC_GetStreamUri(static_cast<NVC_Dev_s *>(h), any<NVC_Stream_Uri_s>()); }},
      {"NVC_Get_tr2_StreamUri", [&](void *h) { return NVC_Get_tr2_StreamUri(static_cast<NVC_Dev_s *>(h), any<NVC_Stream_Uri_s>()); }},
      {"NVC_Media_SetSynchronizationPoint", [&](void *h) { return NVC_Media_SetSynchronizationPoint(h, 0); }},
      {"NVC_Media2_SetSynchronizationPoint", [&](void *h) { return NVC_Media2_SetSynchronizationPoint(h, 0); }},
      {"NVC_Get_Event_Properties", [&](void *h) { return NVC_Get_Event_Properties(h); }},
      {"NVC_Event_GetCap", [&](void *h) { return NVC_Event_GetCap(h, any<bool>(), any<bool>()); }},
      {"NVC_Event_GetCap_tds", [&](void *h) { return NVC_Event_GetCap_tds(h, any<bool>(), any<bool>()); }},
      {"NVC_Event_SubscribeProcess", [&](void *h) { return NVC_Event_SubscribeProcess(h, any<WZNet_EvnetInfo_s>()); }},
      {"NVC_Event_UnSubscribe", [&](void *h) { return NVC_Event_UnSubscribe(h); }},
      {"NVC_Event_Renew", [&](void *h) { return NVC_Event_Renew(h, 0UL); }},
      {"NVC_Event_SetSynchronizationPoint", [&](void *h) { return NVC_Event_SetSynchronizationPoint(h); }},
      {"NVC_Event_PullPointSubscription", [&](void *h) { return NVC_Event_PullPointSubscription(h, 0); }},
      {"NVC_Event_PullMsg", [&](void *h) { return NVC_Event_PullMsg(h, 0, 0, on_alarm, nullptr); }},
      {"NVC_Event_PullMsg_CreateSoap", [&](void *h) { return NVC_Event_PullMsg_CreateSoap(h, s.ctx_out, s.url_out); }},
      {"NVC_Event_PullMsg_Method", [&](void *h) { return NVC_Event_PullMsg_Method(h, s.soap, text(), 0, 0, on_pull, nullptr); }},
      {"NVC_Get_ImagingParamRange", [&](void *h) { return NVC_Get_ImagingParamRange(h, any<WZNet_ImagingParamRange_s>()); }},
      {"NVC_Get_ImagingColorInfo", [&](void *h) { return NVC_Get_ImagingColorInfo(h, any<WZNet_ImagingColor_s>()); }},
      {"NVC_Set_ImagingColorInfo", [&](void *h) { return NVC_Set_ImagingColorInfo(h, any<WZNet_ImagingColor_s>()); }},
      {"NVC_GetMoveOptions", [&](void *h) { return NVC_GetMoveOptions(h, *any<WZNet_MoveOptions_s>()); }},
      {"NVC_Get_RelayOutputs", [&](void *h) { return NVC_Get_RelayOutputs(h, any<WZNet_RelayOutputs_s>()); }},
      {"NVC_Set_RelayOutputSettings", [&](void *h) { return NVC_Set_RelayOutputSettings(h, any<WZNet_RelayOutputs_s>()); }},
      {"NVC_Set_RelayOutputState", [&](void *h) { return NVC_Set_RelayOutputState(h, uint8_t{}); }},
      {"NVC_Get_Video_info", [&](void *h) { return NVC_Get_Video_info(static_cast<NVC_Dev_s *>(h), any<Video_Enc_s>()); }},
      {"NVC_Set_Video_info", [&](void *h) { return NVC_Set_Video_info(static_cast<NVC_Dev_s *>(h), any<Video_Enc_s>()); }},
      {"NVC_Get_VideoStreamInfo", [&](void *h) { return NVC_Get_VideoStreamInfo(h, any<WZNet_VideoStream_s>()); }},
      {"NVC_Set_VideoStreamInfo", [&](void *h) { return NVC_Set_VideoStreamInfo(h, any<WZNet_VideoStream_s>()); }},
      {"NVC_Get_VideoEncoderConfigs", [&](void *h) { return NVC_Get_VideoEncoderConfigs(h, any<WZNet_VideoEncConfig_t>()); }},
      {"NVC_Get_H265VideoStreamInfo", [&](void *h) { return NVC_Get_H265VideoStreamInfo(h, any<WZNet_VideoStream_s>()); }},
      {"NVC_Set_H265VideoStreamInfo", [&](void *h) { return NVC_Set_H265VideoStreamInfo(h, any<WZNet_VideoStream_s>()); }},
      {"NVC_Get_VideoEncoderConfigOptions", [&](void *h) { return NVC_Get_VideoEncoderConfigOptions(h, any<WZNet_VideoEncOpts_t>()); }},
      {"NVC_Get_VideoEncoder2ConfigOptions", [&](void *h) { return NVC_Get_VideoEncoder2ConfigOptions(h, any<WZNet_VideoEnc2Opts_t>()); }},
      {"NVC_Get_VideoSourceConfigOptions", [&](void *h) { return NVC_Get_VideoSourceConfigOptions(h, any<WZNet_VideoSourceOpts_t>()); }},
      {"NVC_Get_VideoSourceInfo", [&](void *h) { return NVC_Get_VideoSourceInfo(h, any<WZ_VideoSourceInfo>()); }},
      {"NVC_Set_VideoSourceInfo", [&](void *h) { return NVC_Set_VideoSourceInfo(h, any<WZ_VideoSourceInfo>()); }},
      {"NVC_Get_Audio_infoOptions", [&](void *h) { return NVC_Get_Audio_infoOptions(h, any<WZNet_AudioEncOpts_t>()); }},
      {"NVC_Get_AudioEncoderConfigOptions", [&](void *h) { return NVC_Get_AudioEncoderConfigOptions(h, any<WZNet_AudioEncOpts_t>()); }},
      {"NVC_Get_Audio_info", [&](void *h) { return NVC_Get_Audio_info(h, any<Audio_Enc_s>()); }},
      {"NVC_Set_Audio_info", [&](void *h) { return NVC_Set_Audio_info(h, any<Audio_Enc_s>()); }},
      {"NVC_Get_AudioEncoderConfigs", [&](void *h) { return NVC_Get_AudioEncoderConfigs(h, any<WZNet_AudioEncConfig_t>()); }},
      {"NVC_Set_AudioEncoderConfig", [&](void *h) { return NVC_Set_AudioEncoderConfig(h, any<WZ_AudioEncConfig_t>()); }},
      {"NVC_Get_OSDOptions", [&](void *h) { return NVC_Get_OSDOptions(h, any<WZNet_OSDOpt_s>()); }},
      {"NVC_Get_OSD", [&](void *h) { return NVC_Get_OSD(h, any<WZNet_OSD_s>()); }},
      {"NVC_Get_OSDs", [&](void *h) { return NVC_Get_OSDs(h, any<std::list<WZNet_OSD_s>>(), 0); }},
      {"NVC_Set_OSD", [&](void *h) { return NVC_Set_OSD(h, any<WZNet_OSD_s>(), 0); }},
      {"NVC_Cre_OSD", [&](void *h) { return NVC_Cre_OSD(h, any<WZNet_OSD_s>(), 0); }},
      {"NVC_Del_OSD", [&](void *h) { return NVC_Del_OSD(h, any<WZNet_OSD_s>(), 0); }},
      {"NVC_Get_MaskOptions", [&](void *h) { return NVC_Get_MaskOptions(h, any<WZNet_MaskOpt_s>()); }},
      {"NVC_Get_Masks", [&](void *h) { return NVC_Get_Masks(h, any<std::list<WZNet_Masks_s>>()); }},
      {"NVC_Cre_Mask", [&](void *h) { return NVC_Cre_Mask(h, any<WZNet_Masks_s>()); }},
      {"NVC_Set_Mask", [&](void *h) { return NVC_Set_Mask(h, any<WZNet_Masks_s>()); }},
      {"NVC_Del_Mask", [&](void *h) { return NVC_Del_Mask(h, any<WZNet_Masks_s>()); }},
      {"NVC_Control_PTZ_Operation", [&](void *h) { return NVC_Control_PTZ_Operation(h, any<WZNet_Ptz_Ctl_s>()); }},
      {"NVC_ContinusMove_PTZ_Operation", [&](void *h) { return NVC_ContinusMove_PTZ_Operation(h, any<WZNet_Ptz_Speed_s>()); }},
      {"NVC_RelativeMove_PTZ_Operation", [&](void *h) { return NVC_RelativeMove_PTZ_Operation(h, any<WZNet_Ptz_Speed_s>()); }},
      {"NVC_Stop_PTZ_Preset_Operation", [&](void *h) { return NVC_Stop_PTZ_Preset_Operation(h, any<WZNet_Ptz_Stop_s>()); }},
      {"NVC_Get_PTZ_Presets_Operation", [&](void *h) { return NVC_Get_PTZ_Presets_Operation(h, any<WZNet_Ptz_Preset_s>()); }},
      {"NVC_Set_PTZ_Preset_Operation", [&](void *h) { return NVC_Set_PTZ_Preset_Operation(h, any<Ptz_Preset_s>()); }},
      {"NVC_Remove_PTZ_Preset_Operation", [&](void *h) { return NVC_Remove_PTZ_Preset_Operation(h, any<Ptz_Preset_s>()); }},
      {"NVC_Goto_PTZ_Preset_Operation", [&](void *h) { return NVC_Goto_PTZ_Preset_Operation(h, any<Ptz_Preset_s>()); }},
      {"NVC_Get_PTZ_Nodes", [&](void *h) { return NVC_Get_PTZ_Nodes(h, any<NVC_PTZ_AUX_>()); }},
      {"NVC_SEND_AUXCMD", [&](void *h) { return NVC_SEND_AUXCMD(h, AUX_CMD_{}); }},
      {"NVC_Get_PTZConfiguration", [&](void *h) { return NVC_Get_PTZConfiguration(h, any<WZNet_Ptz_Config_t_s>()); }},
      {"NVC_Get_PTZConfigurationOptions", [&](void *h) { return NVC_Get_PTZConfigurationOptions(h); }},
      {"NVC_Set_PTZConfiguration", [&](void *h) { return NVC_Set_PTZConfiguration(h, any<WZNet_Ptz_Config_t_s>()); }},
      {"NVC_GotoHomePosition", [&](void *h) { return NVC_GotoHomePosition(h, any<WZNet_Ptz_Speed_s>()); }},
      {"NVC_GetPresetTours", [&](void *h) { return NVC_GetPresetTours(h, any<std::list<WZNet_Ptz_PresetTour_s>>(), 0); }},
      {"NVC_ModifyPresetTour", [&](void *h) { return NVC_ModifyPresetTour(h, any<WZNet_Ptz_PresetTour_s>(), 0); }},
      {"NVC_CreatePresetTour", [&](void *h) { return NVC_CreatePresetTour(h, any<Ptz_Preset_s>(), 0); }},
      {"NVC_OperatePresetTour", [&](void *h) { return NVC_OperatePresetTour(h, any<Ptz_Preset_s>(), uint8_t{}); }},
      {"NVC_RemovePresetTour", [&](void *h) { return NVC_RemovePresetTour(h, any<Ptz_Preset_s>()); }},
      {"NVC_Move_Focus", [&](void *h) { return NVC_Move_Focus(h, float{}, 0); }},
      {"NVC_stopMove_Focus", [&](void *h) { return NVC_stopMove_Focus(h, 0); }},
      {"NVC_Get_SupportedRules", [&](void *h) { return NVC_Get_SupportedRules(h, any<std::vector<std::string>>()); }},
      {"NVC_Get_Rules", [&](void *h) { return NVC_Get_Rules(h, any<t_Motion_alarm_s>(), any<t_VideoCover_Alarm_s>()); }},
      {"NVC_Get_Motion_Cover_Param", [&](void *h) { return NVC_Get_Motion_Cover_Param(h, any<t_Motion_alarm_s>(), any<t_VideoCover_Alarm_s>()); }},
      {"NVC_Modify_Rules", [&](void *h) { return NVC_Modify_Rules(h, any<t_Motion_alarm_s>(), any<t_VideoCover_Alarm_s>()); }},
      {"NVC_Modify_Motion_Cover_Param", [&](void *h) { return NVC_Modify_Motion_Cover_Param(h, any<t_Motion_alarm_s>(), any<t_VideoCover_Alarm_s>()); }},
      {"NVC_FindRecordings", [&](void *h) { return NVC_FindRecordings(h); }},
      {"NVC_GetRecordResults", [&](void *h) { return NVC_GetRecordResults(h); }},
      {"NVC_FindRecordEvents", [&](void *h) { return NVC_FindRecordEvents(h, time_t{0}, time_t{0}); }},
      {"NVC_FindRecordEventsToken",
       [&](void *h) {
         // A fresh zeroed buffer for each call, with the size constant the library gives for
         // tokens, so nothing carries over from the closed call to the null call.
         char token[kNvcTokenBytes] = {0};
         return NVC_FindRecordEventsToken(h, time_t{0}, time_t{0}, token);
       }},
      {"NVC_FindRecordingsEvents", [&](void *h) { return NVC_FindRecordingsEvents(h, time_t{0}, time_t{0}); }},
      {"NVC_GetRecordEventsResults", [&](void *h) { return NVC_GetRecordEventsResults(h, any<__NVC_Search_Record>()); }},
      {"NVC_GetRecordEventsResultsEvent", [&](void *h) { return NVC_GetRecordEventsResultsEvent(h, on_result, nullptr); }},
      {"NVC_GetRecordSummary", [&](void *h) { return NVC_GetRecordSummary(h); }},
      {"NVC_GetRecordInformaton", [&](void *h) { return NVC_GetRecordInformaton(h); }},
      // The query record is only declared: any non-null address stands for it.
      {"NVC_QueryRemotePlayback",
       [&](void *h) { return NVC_QueryRemotePlayback(h, reinterpret_cast<WZNetNewQueryRecordParamEx_t *>(text())); }},
      {"NVC_GetRemotePlayback", [&](void *h) { return NVC_GetRemotePlayback(h); }},
      {"NVC_ExportRecordData", [&](void *h) { return NVC_ExportRecordData(h, time_t{0}, time_t{0}); }},
      {"NVC_SetHomePosition", [&](void *h) { return NVC_SetHomePosition(h); }},
      {"NVC_GetSnapShot", [&](void *h) { return NVC_GetSnapShot(h, any<Snap_Shot_s>()); }},
      {"NVC_StartFirmwareUpgrade_Operation", [&](void *h) { return NVC_StartFirmwareUpgrade_Operation(h, any<WZ_FirmwareUpgrade_s>()); }},
      {"ONVIF_ProcessStartFirmwareUpgradeHttpMsg", [&](void *h) { return ONVIF_ProcessStartFirmwareUpgradeHttpMsg(h, any<WZ_FirmwareUpgrade_s>(), "http://127.0.0.1/fw"); }},
      {"Get_PTZ_Presets_Operation", [&](void *h) { return Get_PTZ_Presets_Operation(h, any<NVC_PTZ_Preset_s>()); }},
      {"AddOrRemove_PTZTokenName_Suffix",
       [&](void *h) {
         // This member returns nothing, so the lambda judges it by its output. The preset is local
         // rather than the shared record, because a token left by an earlier call would look like
         // a write by this one.
         Ptz_Preset_s preset{};
         AddOrRemove_PTZTokenName_Suffix(h, any<WZNet_Ptz_Ctl_s>(), &preset);
         // An untouched token is still empty and becomes -1, the refusal the loop expects. Any
         // character written to it becomes 0 and fails the check.
         return preset.token[0] ? 0 : -1;
       }},
      {"ONVIF_ProcessSnapShotHttpMsg",
       [&](void *h) {
         // Local for the same reason: the data field must show what this one call did.
         snapshotInfo req{};
         // The address points at the simulated device, which is still running, so a fetch made in
         // spite of the bad handle would have a server to talk to.
         snprintf(req.uri, sizeof req.uri, "http://127.0.0.1:%d/snapshot.jpg", device.http_port());
         // The handle is the second argument here, which is why the pattern in declared_members
         // has its own alternative for this parameter list.
         ONVIF_ProcessSnapShotHttpMsg(&req, h);
         // Refusal means that data has been set and is empty. Data left null, or data holding
         // bytes, gives 0 and fails the check.
         return req.data && req.data->empty() ? -1 : 0;
       }},
  };

  // Collects the names actually run, for the comparison with the headers after the loop.
  std::set<std::string> tested;
  for (const Member &m : members) {
    // Adds the member's name to the failure text, since both checks below read the same for all
    // entries.
    SCOPED_TRACE(m.name);
    tested.insert(m.name);
    EXPECT_EQ(m.call(closed), -1);
    // The null handle goes through the same entry, so a member has to refuse it with the same code
    // as a closed one.
    EXPECT_EQ(m.call(nullptr), -1);
  }
  // Equality works both ways: a declared member without an entry fails, and so does an entry whose
  // name the headers don't declare in the expected form.
  EXPECT_EQ(tested, declared_members()) << "a member taking a handle is missing from the table";
  // Neither the closed nor the null call may have left a context or an address in the outputs.
  EXPECT_EQ(s.ctx_out, nullptr);
  EXPECT_EQ(s.url_out, nullptr);
}

}  // namespace
}  // namespace onvif_closed_handle_test
