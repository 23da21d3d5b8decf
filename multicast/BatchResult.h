// Activation and update results: matching the opened replies to the asked devices and the
// result texts reported per device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Requests.h"

namespace multicast {

struct ActivateRes {
  std::string devId;  // raw bytes
  int32_t code = 0;
};
struct UpdateRes {
  std::string devId;
  std::string salt;
  int32_t code = 0;
};

bool checkUpdateResUnique(const UpdateRes& a, const UpdateRes& b);

const char* activateResultText(int32_t code);
const char* updateResultText(int32_t code);

void matchActivate(const std::vector<ActivateRes>& replies, std::vector<ActivateInfo>* entries);
// `second` false: only stores each answering device's salt; true: also sets the codes.
void matchUpdate(const std::vector<UpdateRes>& replies, bool second, std::vector<UpdateInfo>* entries);

// {"dev id": id, "result": text} as the JSON writer's default text.
std::string batchResultText(const std::string& idText, const char* result);

}  // namespace multicast
