// PTZ and analytics state of the simulated ONVIF device: what its PTZ and analytics services
// answer; sets and moves change it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace devsim {

struct OnvifPtzPreset {
  std::string token;
  std::string name;  // empty: sent without a Name
  float pan = 0, tilt = 0, zoom = 0;
};

struct OnvifPtzSpot {
  std::string preset;
  float pan_speed = 0, tilt_speed = 0, zoom_speed = 0;
  long long stay_ms = 0;
};

struct OnvifPtzTour {
  std::string token;
  std::string name;
  bool auto_start = false;
  int state = 0;  // Idle, Touring, Paused, Extended
  std::vector<OnvifPtzSpot> spots;
  // The profile the tour was made on: only that profile lists and changes it. Empty for a tour a
  // test seeds: every profile lists it.
  std::string profile;
};

struct OnvifPtzState {
  std::vector<OnvifPtzPreset> presets = {{"Preset_1", "Gate", 0.1f, 0.2f, 0.3f}, {"Preset_2", "Yard", -0.5f, 0.25f, 0}};
  std::vector<OnvifPtzTour> tours;
  int next_token = 10;
  std::vector<std::string> aux = {"tt:Wiper|On", "tt:Wiper|Off", "tt:IRLamp|On"};
  int max_presets = 255;
  std::string cfg_name = "PTZConfig", cfg_token = "PTZCFG_1", cfg_node = "PTZNODE_1";
  float speed_pan = 0.5f, speed_tilt = 0.4f, speed_zoom = 0.3f;
  long long timeout_ms = 10000;
  // A strict device refuses a tour without the Status and StartingCondition the schema requires.
  bool strict_tours = true;
};

// One analytics rule or module: its name, type and items.
struct OnvifAnalyticsConfig {
  std::string name;
  std::string type;
  bool parameters = true;
  std::vector<std::pair<std::string, std::string>> simple;   // name, value
  std::vector<std::pair<std::string, std::string>> element;  // name, raw XML content
};

struct OnvifAnalyticsState {
  std::vector<OnvifAnalyticsConfig> rules = {
      {"MotionRule", "tt:CellMotionDetector", true,
       {{"MinCount", "2"}, {"AlarmOnDelay", "100"}, {"AlarmOffDelay", "200"}, {"ActiveCells", "z/8="}}, {}},
      {"TamperRule", "tt:TamperDetector", true, {}, {{"Field", "<tt:PolygonConfiguration/>"}}}};
  std::vector<OnvifAnalyticsConfig> modules = {
      {"MotionModule", "tt:CellMotionEngine", true, {{"Sensitivity", "50"}},
       {{"Layout", "<tt:CellLayout Columns=\"22\" Rows=\"18\"/>"}}},
      {"TamperModule", "tt:TamperEngine", true, {{"Sensitivity", "50"}}, {}}};
  std::vector<std::string> rule_topics = {"tns1:RuleEngine/CellMotionDetector/Motion",
                                          "tns1:RuleEngine/TamperDetector/Tamper"};
};

}  // namespace devsim
