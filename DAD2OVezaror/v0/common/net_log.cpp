/*
 * Holds the process-wide v0 logger and makes the process identifier when instance() first
 * constructs the object. The logger pointer is swapped and read atomically, so a write() that has
 * loaded it keeps its own reference while start() or release() replaces it. Before start() has
 * installed a logger, write() returns without output.
 */
#include "v0/common/net_log.h"

#include <openssl/rand.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace wz_p2p {

net_log &net_log::instance() {
  static net_log temp_logger;
  return temp_logger;
}

net_log::net_log() {
  unsigned char bytes[32] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the generator the identifier still differs per process and start.
    uint64_t seed = reinterpret_cast<uintptr_t>(this) ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto &b : bytes) {
      // The product wraps modulo 2^64. The byte comes from the top because the low bits of such a
      // generator repeat after short periods.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    process_id_.push_back(kHex[b >> 4]);
    process_id_.push_back(kHex[b & 15]);
  }
}

void net_log::start(const std::string &file, std::vector<spdlog::sink_ptr> extra) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string message;
  // The console sink goes in first, so it survives when the file sink throws and can carry the
  // error message.
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!file.empty())
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, size_t{20} << 20, 3, false));
  } catch (const std::exception &e) {
    message = fmt::format("error: init spdlog failed:{}\n", e.what());
  }
  for (auto &s : extra) sinks.push_back(std::move(s));
  if (!sinks.empty())
    std::atomic_store(&logger_, std::make_shared<wz_p2p_v1::detail::tagged_logger>("p2p ", sinks.begin(), sinks.end()));
  if (!message.empty()) {
    if (exists())
      write(tag::p2p, spdlog::level::err, spdlog::source_loc{}, "{}", message);
    else
      std::printf("%s\n", message.c_str());
  }
}

void net_log::set_level(std::string_view name) {
  auto lg = std::atomic_load(&logger_);
  const int lvl = wz_p2p_v1::level_from_name(name);
  if (lg && lvl >= 0)
    lg->set_level(static_cast<spdlog::level::level_enum>(lvl));
}

// A writer that loaded the pointer earlier finishes on its own reference.
void net_log::release() { std::atomic_store(&logger_, std::shared_ptr<wz_p2p_v1::detail::tagged_logger>()); }

}  // namespace wz_p2p
