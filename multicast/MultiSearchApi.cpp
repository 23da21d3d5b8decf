// The flat API: handles in a table, one thread per start call, no exception crossing out.
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "MultiSearch.h"
#include "hl/callback_gate.h"
#include "hl/handle_table.h"
#include "multisearch.h"

namespace multicast {
namespace {

constexpr char kGroup4[] = "239.255.255.250";
constexpr char kGroup6[] = "ff02::fff3";
constexpr uint16_t kPort = 9555;

// Edition codes the tool may put in "manufactures", and the manufacturer id each stands for.
struct EditionCode {
  const char* code;
  const char* id;
};
constexpr EditionCode kEditionCodes[] = {
    {"jtv", "301"},   {"jtn", "302"}, {"ovs", "303"}, {"tdk", "304"},   {"mgx", "305"},
    {"hnx", "306"},   {"qob", "307"}, {"avx", "308"}, {"zno", "309"},   {"rsp", "310"},
    {"ktc42", "311"}, {"ktc53", "313"}, {"gen00", ""},
};
static_assert(sizeof(kEditionCodes) / sizeof(kEditionCodes[0]) == 13, "thirteen edition codes");

std::string mapEdition(const std::string& text) {
  for (const auto& e : kEditionCodes)
    if (text == e.code) return e.id;
  return text;
}

// The caller's callback is reached through the handle's gate, with no lock held: a stop closes it,
// so no callback comes once the stop returns, even when the stop does not wait for the thread.
struct Handle {
  std::unique_ptr<multisearch> engine;
  std::thread thread;
  hl::callback_gate gate;
  MultiResultCallback callback = nullptr;
  void* user = nullptr;
};

void deliver(const char* json, void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (const auto pass = h->gate.enter()) h->callback(json, h->user);
}

hl::handle_table<Handle>& handles() { return hl::handle_table<Handle>::instance(); }

bool parseRequest(const char* text, Json::Value* v) {
  if (!text) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  return r->parse(text, text + std::char_traits<char>::length(text), v, &err) && v->isObject();
}

// "delay" must fit 32 bits; "timeout" any non-negative integer (out of range becomes 3000).
bool readTiming(const Json::Value& v, uint32_t* delay, uint32_t* timeout) {
  const Json::Value& d = v["delay"];
  const Json::Value& t = v["timeout"];
  if (!d.isNull() && !d.isUInt()) return false;
  if (!t.isNull() && !t.isUInt64()) return false;
  *delay = d.isNull() ? 0 : d.asUInt();
  *timeout = t.isNull() || !t.isUInt() ? 0 : t.asUInt();
  return true;
}

void runSearch(Handle* h) {
  try {
    multisearch& e = *h->engine;
    e.check_native();
    e.recv_message();
    e.send_search_msg();
    e.decrypt_all_msg();
    e.load_search_result();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "multicast search: %s\n", ex.what());
  }
}

void runActivate(Handle* h) {
  try {
    multisearch& e = *h->engine;
    e.check_native();
    e.recv_message();
    e.send_activate_msg();
    e.decrypt_all_msg();
    e.load_activate_result();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "multicast activation: %s\n", ex.what());
  }
}

void runUpdate(Handle* h) {
  try {
    multisearch& e = *h->engine;
    e.check_native();
    e.recv_message();
    e.send_update_msg(false);
    e.decrypt_all_msg();
    e.load_update_result(false);
    e.clean_results();
    // A stop during the first exchange ends the second at once (every device "no response").
    e.check_native();
    e.recv_message();
    e.send_update_msg(true);
    e.decrypt_all_msg();
    e.load_update_result(true);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "multicast update: %s\n", ex.what());
  }
}

MultiHandle launch(std::shared_ptr<Handle> h, void (*body)(Handle*)) {
  try {
    // The thread holds the handle: a stop that leaves it to end by itself frees nothing it uses.
    h->thread = std::thread([h, body] { body(h.get()); });
  } catch (...) {
    return nullptr;
  }
  // The caller learns the handle only from here on, so a stop (even from the run's own callback)
  // finds `thread` already set.
  return handles().add(std::move(h));
}

std::shared_ptr<Handle> newHandle() {
  auto h = std::make_shared<Handle>();
  h->engine = std::make_unique<multisearch>(kGroup4, kGroup6, kPort);
  h->gate.open();  // a refused request is reported at once, on the caller's thread
  return h;
}

MultiHandle startSearch(const char* request, MultiResultCallback cb, void* user) {
  Json::Value v;
  if (!parseRequest(request, &v)) return nullptr;
  MultiSearchReq_ req;
  if (!readTiming(v, &req.delay, &req.timeout)) return nullptr;
  const Json::Value& mu = v["must understand"];
  if (!mu.isNull() && !mu.isBool()) return nullptr;
  req.mustUnderstand = mu.isBool() && mu.asBool();
  const Json::Value& list = v["manufactures"];
  if (!list.isNull() && !list.isArray()) return nullptr;
  Json::Value manu;  // null without "manufactures": no filter
  for (Json::ArrayIndex i = 0; i < list.size() && i < 5; ++i) {
    if (!list[i].isString()) return nullptr;
    manu["manu"][i] = mapEdition(list[i].asString());
  }
  Json::StreamWriterBuilder w;
  const std::string manuText = Json::writeString(w, manu);
  req.manufactures = manuText.c_str();
  auto h = newHandle();
  h->callback = cb;
  h->user = user;
  req.user = h.get();
  req.callback = cb ? deliver : nullptr;
  h->engine->set_search_param(&req);
  return launch(std::move(h), runSearch);
}

template <typename Setter>
MultiHandle startBatch(const char* request, MultiResultCallback cb, void* user, Setter set,
                       void (*body)(Handle*)) {
  Json::Value v;
  if (!parseRequest(request, &v)) return nullptr;
  MultiBatchReq_ req;
  if (!readTiming(v, &req.delay, &req.timeout)) return nullptr;
  const Json::Value& data = v["data"];
  if (!data.isNull() && !data.isString()) return nullptr;
  const std::string devices = data.isString() ? data.asString() : std::string();
  req.devices = devices.c_str();
  auto h = newHandle();
  h->callback = cb;
  h->user = user;
  req.user = h.get();
  req.callback = cb ? deliver : nullptr;
  if (set(*h->engine, &req) != 0) return nullptr;
  return launch(std::move(h), body);
}

int stop(MultiHandle* handle) {
  if (!handle || !*handle) return -1;
  std::shared_ptr<Handle> h = handles().find(*handle);
  if (!h) return -1;
  // The callback runs on the handle's thread: stopping from there would wait for itself.
  if (h->thread.get_id() == std::this_thread::get_id()) return -1;
  // Of two racing stops only one takes the handle.
  if (!handles().take(*handle)) return -1;
  h->engine->clear_all();
  // The run reports what the stop ended (an update's devices "no response") before its thread
  // ends. From inside another run's callback, though, that wait could meet a run that waits for
  // this one (two callbacks stopping each other's runs): the gate is closed instead, and the
  // thread ends by itself.
  if (hl::callback_gate::in_delivery()) {
    h->gate.close();
    if (h->thread.joinable()) h->thread.detach();
  } else {
    if (h->thread.joinable()) h->thread.join();
    h->gate.close();
  }
  h.reset();
  *handle = nullptr;
  return 0;
}

}  // namespace
}  // namespace multicast

using namespace multicast;

extern "C" {

MultiHandle MultiSearchDevice(const char* request, MultiResultCallback cb, void* user) {
  try {
    return startSearch(request, cb, user);
  } catch (...) {
    return nullptr;
  }
}

MultiHandle MultiActivateDevice(const char* request, MultiResultCallback cb, void* user) {
  try {
    return startBatch(request, cb, user,
                      [](multisearch& e, const MultiBatchReq_* r) { return e.set_activate_param(r); },
                      runActivate);
  } catch (...) {
    return nullptr;
  }
}

MultiHandle MultiUpdateDevice(const char* request, MultiResultCallback cb, void* user) {
  try {
    return startBatch(request, cb, user,
                      [](multisearch& e, const MultiBatchReq_* r) { return e.set_update_param(r); },
                      runUpdate);
  } catch (...) {
    return nullptr;
  }
}

int StopMultiSearchDevice(MultiHandle* handle) {
  try {
    return stop(handle);
  } catch (...) {
    return -1;
  }
}
int StopMultiActivateDevice(MultiHandle* handle) { return StopMultiSearchDevice(handle); }
int StopMultiUpdateDevice(MultiHandle* handle) { return StopMultiSearchDevice(handle); }

MultiHandle start_multi_search_device(const char* r, MultiResultCallback cb, void* u) {
  return MultiSearchDevice(r, cb, u);
}
MultiHandle start_multi_activate_device(const char* r, MultiResultCallback cb, void* u) {
  return MultiActivateDevice(r, cb, u);
}
MultiHandle start_multi_update_device(const char* r, MultiResultCallback cb, void* u) {
  return MultiUpdateDevice(r, cb, u);
}
int stop_multi_search_device(MultiHandle* h) { return StopMultiSearchDevice(h); }
int stop_multi_activate_device(MultiHandle* h) { return StopMultiActivateDevice(h); }
int stop_multi_update_device(MultiHandle* h) { return StopMultiUpdateDevice(h); }

MultiHandle jt_start_multi_search(const char* r, MultiResultCallback cb, void* u) {
  return start_multi_search_device(r, cb, u);
}
MultiHandle jt_start_multi_activate(const char* r, MultiResultCallback cb, void* u) {
  return start_multi_activate_device(r, cb, u);
}
MultiHandle jt_start_multi_update(const char* r, MultiResultCallback cb, void* u) {
  return start_multi_update_device(r, cb, u);
}
int jt_stop_multi_search(MultiHandle h) { return stop_multi_search_device(&h); }
int jt_stop_multi_activate(MultiHandle h) { return stop_multi_activate_device(&h); }
int jt_stop_multi_update(MultiHandle h) { return stop_multi_update_device(&h); }

}  // extern "C"
