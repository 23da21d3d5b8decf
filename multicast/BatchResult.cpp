/*
 * Pairs device replies with the entries that asked, and turns result codes into the JSON text
 * reported per device. Both matchers share one template that finds the entry for a reply, and a
 * lambda then writes the outcome into it. Entries that no reply matches keep their initial code, 9
 * for activation and 5 for update, which both read "no response".
 */
#include "BatchResult.h"

#include <json/json.h>

#include <algorithm>

#include "Base64.h"

namespace multicast {
namespace {

// Fixed-width rows, as the tables are kept; indexed by code.
constexpr char activate_result[][128] = {
    "success",         "not support",  "check error",      "key error",   "rule not met",
    "weak password dictionary", "device is activated", "save failed", "ipc rule not met",
    "no response"};
constexpr char update_result[][128] = {"success",    "not support",   "check error",
                                       "need auth",  "update failed", "no response"};

// Only neighbouring replies from one device collapse into the first: ids A, A, B, A give A, B, A,
// so A's entry is written twice and the last write stays. Ids without an entry are skipped.
template <typename Res, typename Entry, typename OnMatch>
void match(const std::vector<Res>& replies, std::vector<Entry>* entries, OnMatch onMatch) {
  if (replies.empty()) return;
  std::vector<const Res*> work;
  for (const auto& r : replies)
    if (work.empty() || work.back()->devId != r.devId) work.push_back(&r);
  for (const Res* r : work) {
    const std::string idText = base64Encode(r->devId);
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const Entry& e) { return e.id == idText; });
    if (it == entries->end()) continue;
    onMatch(*r, *it);
  }
}

// Scans all replies because match drops repeats: codes 3 then 0 from one device must end as 0.
template <typename Res>
bool anySuccess(const std::vector<Res>& replies, const std::string& devId) {
  return std::any_of(replies.begin(), replies.end(),
                     [&](const Res& r) { return r.devId == devId && r.code == 0; });
}

}  // namespace

bool checkUpdateResUnique(const UpdateRes& a, const UpdateRes& b) { return a.devId == b.devId; }

const char* activateResultText(int32_t code) {
  return code >= 0 && code <= 9 ? activate_result[code] : activate_result[7];
}

const char* updateResultText(int32_t code) {
  return code >= 0 && code <= 5 ? update_result[code] : update_result[4];
}

void matchActivate(const std::vector<ActivateRes>& replies, std::vector<ActivateInfo>* entries) {
  match(replies, entries, [&](const ActivateRes& r, ActivateInfo& e) {
    e.result = anySuccess(replies, r.devId) ? 0 : r.code;
  });
}

void matchUpdate(const std::vector<UpdateRes>& replies, bool second, std::vector<UpdateInfo>* entries) {
  match(replies, entries, [&](const UpdateRes& r, UpdateInfo& e) {
    // After the first exchange the code stays 5, so a device silent in the second still reads "no
    // response".
    if (second) e.result = anySuccess(replies, r.devId) ? 0 : r.code;
    e.salt = r.salt;
  });
}

std::string batchResultText(const std::string& idText, const char* result) {
  Json::Value v(Json::objectValue);
  v["dev id"] = idText;
  v["result"] = result;
  Json::StreamWriterBuilder w;
  return Json::writeString(w, v);
}

}  // namespace multicast
