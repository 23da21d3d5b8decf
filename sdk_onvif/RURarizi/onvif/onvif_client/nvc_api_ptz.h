// Flat API of the ONVIF client library, part two: PTZ, focus moves and analytics rules/modules.
// Included by nvc_api.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// PTZ records

enum WZNet_PtzCmd_e : uint32_t {
  // Values run on from 1, so this row is 1 to 8, the next 9 to 15 and the iris row 16 to 22; 23 is
  // skipped and the tours start at 24. A new command belongs at the end, since one inserted in the
  // middle shifts the numbers of those after it, up to the next explicit value.
  PtzUp = 1, PtzDown, PtzLeft, PtzRight, PtzUpLeft, PtzUpRight, PtzDownLeft, PtzDownRight,
  PtzPresetSet, PtzPresetGoto, PtzPresetClear, PtzZoomIn, PtzZoomOut, PtzFocusFar, PtzFocusNear,
  PtzIrisOpen, PtzIrisClose, PtzStop, PtzAutoFocus, PtzHome, PtzRefresh, PtzAutoScan,
  PtzPresetQuery = 24, PtzTourOperate, PtzTourQuery, PtzTourRemove, PtzTourCreate, PtzTourAddPreset,
  PtzTourClear, PtzTourRemovePreset, PtzFocusStop,
};

struct WZNet_Ptz_Ctl_s {
  // Held as a plain integer, so a value outside WZNet_PtzCmd_e, such as 0 or 23, fits here without
  // a compiler error.
  uint32_t enPtzCmd;
  uint8_t speed;  // 0..100; 101 or more becomes 50
  uint8_t mode;   // moves: non-zero relative; tour operation: 0 Start, 1 Stop, 2 Pause, 3 Extended
  int8_t stay_time;
  char preset_name[64];
  char preset_token[64];
  int32_t channel;
};

struct WZNet_Ptz_Speed_s {
  float pan, tilt, zoom;
  int32_t channel;
};

struct WZNet_Ptz_Stop_s {
  int32_t pan_tilt;
  int32_t zoom;
  int32_t channel;
};

struct WZNet_Ptz_Config_t_s {
  char name[64];
  char token[64];
  char node_token[64];
  float pan_speed, tilt_speed, zoom_speed;
  // Milliseconds, while stay_time of Ptz_Preset_s is in seconds: five seconds is 5000 here and 5
  // there.
  int64_t timeout_ms;
};

// Serves three roles: a preset, a spot in the list of WZNet_Ptz_PresetTour_s, and the record that
// the create, operate and remove tour members take.
struct Ptz_Preset_s {
  char name[64];
  char token[64];
  float pan_speed, tilt_speed, zoom_speed;
  int64_t stay_time;  // seconds
  int32_t channel;
};

// Sizes both preset arrays below, so changing it changes the layout of both records and all code
// that shares them must be rebuilt together.
constexpr int kNvcMaxPresets = 301;

struct WZNet_Ptz_Preset_s {
  // A reader must cap its loop at kNvcMaxPresets: a count of 400 still leaves only 301 entries in
  // the array. The record takes roughly 48 KB, which matters when it is placed on a thread's
  // stack.
  int32_t count;  // as reported, not capped
  Ptz_Preset_s presets[kNvcMaxPresets];
  int32_t channel;
};

struct NVC_PTZ_PresetPos_s {
  char name[64];
  char token[64];
  float pan, tilt, zoom;
};

// Holds a position for each preset where WZNet_Ptz_Preset_s holds speeds, and has no channel field
// through which a caller could choose one.
struct NVC_PTZ_Preset_s {
  int32_t count;
  NVC_PTZ_PresetPos_s presets[kNvcMaxPresets];
};

struct WZNet_Ptz_PresetTour_s {
  char name[64];
  char token[64];
  // This member gives the record a constructor and destructor, so it must not be cleared with
  // memset or copied with memcpy.
  std::list<Ptz_Preset_s> spots;
  uint8_t auto_start;
  uint8_t state;  // 0 Idle, 1 Touring, 2 Paused, 3 Extended
};

struct NVC_PTZ_AUX_ {
  int32_t count;
  int32_t max_presets;
  // Because the caller uses free(), the texts must come from malloc or its relatives, not from
  // new. Copying the record copies only the pointers, so just one copy may release them.
  char *commands[64];  // 64-byte texts, released by the caller with free()
};

// Numbered from 0, unlike WZNet_PtzCmd_e, so a zeroed value is a real command, AuxWiperOn.
enum AUX_CMD_ {
  AuxWiperOn, AuxWiperOff, AuxLampOn, AuxLampOff, AuxDiaphragmLarge, AuxDiaphragmSmall,
};

// ---------------------------------------------------------------------------------------------
// Analytics records

struct t_Motion_alarm_s {
  int8_t min_count;
  int32_t alarm_on_delay;
  int32_t alarm_off_delay;
  uint8_t active_cells[256];
  uint32_t columns;
  uint32_t rows;
  uint8_t sensitivity;
};

struct NVC_Point_s {
  float x, y;
};

struct t_VideoCover_Alarm_s {
  uint8_t enabled;
  int32_t sensitivity;
  float translate_x, translate_y;
  float scale_x, scale_y;
  NVC_Point_s rule_points[4];
  NVC_Point_s engine_points[4];
};

// ---------------------------------------------------------------------------------------------
// PTZ members

int NVC_Control_PTZ_Operation(void *dev, WZNet_Ptz_Ctl_s *cmd);
int NVC_ContinusMove_PTZ_Operation(void *dev, WZNet_Ptz_Speed_s *speed);
int NVC_RelativeMove_PTZ_Operation(void *dev, WZNet_Ptz_Speed_s *speed);
int NVC_Stop_PTZ_Preset_Operation(void *dev, WZNet_Ptz_Stop_s *stop);
int NVC_Get_PTZ_Presets_Operation(void *dev, WZNet_Ptz_Preset_s *list);
int Get_PTZ_Presets_Operation(void *dev, NVC_PTZ_Preset_s *list);
int NVC_Set_PTZ_Preset_Operation(void *dev, Ptz_Preset_s *preset);
int NVC_Remove_PTZ_Preset_Operation(void *dev, Ptz_Preset_s *preset);
int NVC_Goto_PTZ_Preset_Operation(void *dev, Ptz_Preset_s *preset);
void AddOrRemove_PTZTokenName_Suffix(void *dev, WZNet_Ptz_Ctl_s *cmd, Ptz_Preset_s *preset);
int NVC_Get_PTZ_Nodes(void *dev, NVC_PTZ_AUX_ *aux);
int NVC_SEND_AUXCMD(void *dev, AUX_CMD_ cmd);
int NVC_Get_PTZConfiguration(void *dev, WZNet_Ptz_Config_t_s *cfg);
int NVC_Get_PTZConfigurationOptions(void *dev);
int NVC_Set_PTZConfiguration(void *dev, WZNet_Ptz_Config_t_s *cfg);
int NVC_GotoHomePosition(void *dev, WZNet_Ptz_Speed_s *speed);
int NVC_GetPresetTours(void *dev, std::list<WZNet_Ptz_PresetTour_s> *tours, int channel);
// Sends the tour with its Status and an empty StartingCondition, which the schema requires.
int NVC_ModifyPresetTour(void *dev, WZNet_Ptz_PresetTour_s *tour, int channel);
// The tour members work on the profile of the record's `channel`, the one whose tours
// NVC_GetPresetTours and NVC_ModifyPresetTour read and change.
int NVC_CreatePresetTour(void *dev, Ptz_Preset_s *tour, int unused);
// Takes a Ptz_Preset_s, so an entry from NVC_GetPresetTours cannot be passed directly; that record
// has no channel either, and the caller has to supply it.
int NVC_OperatePresetTour(void *dev, Ptz_Preset_s *tour, uint8_t operation);
int NVC_RemovePresetTour(void *dev, Ptz_Preset_s *tour);
int NVC_Move_Focus(void *dev, float speed, int channel);
int NVC_stopMove_Focus(void *dev, int channel);

// ---------------------------------------------------------------------------------------------
// Analytics members

int NVC_Get_SupportedRules(void *dev, std::vector<std::string> *topics);
int NVC_Get_Rules(void *dev, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover);
int NVC_Get_Motion_Cover_Param(void *dev, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover);
int NVC_Modify_Rules(void *dev, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover);
int NVC_Modify_Motion_Cover_Param(void *dev, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover);
