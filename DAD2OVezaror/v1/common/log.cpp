/*
 * Builds an asynchronous spdlog logger and publishes it together with its thread pool as one
 * shared state that is swapped atomically. A start fills the sinks, retires the previous state
 * through release and then stores the new one, while set_level works on a snapshot that stays
 * alive as long as it holds it. Before the first start and after a release there is no state, and
 * set_level then does nothing. Secret masking and level parsing are helpers that need no logger.
 */
#include "v1/common/log.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <regex>

namespace wz_p2p_v1 {

// The index doubles as the spdlog level number, so the order of the names matters: "warn" gives 3.
int level_from_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
  for (int i = 0; i < 5; ++i)
    if (name == kNames[i])
      return i;
  return -1;
}

std::string mask_secrets(std::string_view text) {
  // "key": "value" and key=value, for keys that carry credentials, tokens or session keys.
  static const std::regex json_re(
      R"re(("(?:token|[a-z_]*_token|password|passwd|pwd|secret|key|session_key|sign|cookie|auth)"\s*:\s*")([^"\\]|\\.)*")re",
      std::regex::icase);
  static const std::regex kv_re(
      R"re(\b((?:token|[a-z_]*_token|password|passwd|pwd|secret|key|session_key|sign|cookie|auth)=)[^&\s,;]*)re",
      std::regex::icase);
  // The key is kept and only its value replaced: token=abc&x=1 becomes token=***&x=1.
  std::string out = std::regex_replace(std::string(text), json_re, "$1***\"");
  return std::regex_replace(out, kv_re, "$1***");
}

namespace detail {
void print_write_failure(const char *what) {
  std::printf("error: write spdlog failed:%s\n", what);
  std::fflush(stdout);
}
}  // namespace detail

log &log::instance() {
  static log holder;
  return holder;
}

void log::start(const std::string &file, int size_mib, int count,
                std::vector<spdlog::sink_ptr> extra) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  std::vector<spdlog::sink_ptr> sinks;
  std::string message;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!file.empty()) {
      // 64-bit arithmetic: a size of 2048 MiB or more is a valid limit, not a negative one.
      const int64_t mib = size_mib > 0 ? size_mib : 20;
      // The limit is in bytes: 20 MiB gives 20971520. If this throws, the stdout sink added
      // earlier stays, and the message is logged once the new state is stored.
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          file, static_cast<size_t>(mib) << 20, count > 0 ? count : 3, false));
    }
  } catch (const std::exception &e) {
    message = fmt::format("error: init spdlog failed:{}\n", e.what());
  }
  for (auto &s : extra) sinks.push_back(std::move(s));

  auto pool = std::make_shared<spdlog::details::thread_pool>(2048, 1);
  auto lg = std::make_shared<spdlog::async_logger>("none", sinks.begin(), sinks.end(), pool,
                                                   spdlog::async_overflow_policy::block);
  // Each start puts the level back to info, so a set_level call has to come after it.
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  release();
  std::atomic_store(&state_, std::shared_ptr<const state>(new state{pool, lg}));
  if (!message.empty())
    write(std::string_view("none"), spdlog::level::err, spdlog::source_loc{}, "{}", message);
}

void log::set_level(std::string_view name) {
  auto st = std::atomic_load(&state_);
  const int lvl = level_from_name(name);
  if (st && lvl >= 0)
    st->logger->set_level(static_cast<spdlog::level::level_enum>(lvl));
}

void log::release() {
  // The exchange hands the old state to one caller only, so two releases cannot both flush it.
  auto st = std::atomic_exchange(&state_, std::shared_ptr<const state>());
  if (st) {
    try {
      st->logger->flush();
    } catch (const std::exception &) {
    }
  }
}

void log::post(const state &st, const spdlog::details::log_msg &m) {
  // The queue takes a shared pointer of its own, which keeps the logger alive until the message is
  // written.
  st.pool->post_log(std::shared_ptr<spdlog::async_logger>(st.logger), m,
                    spdlog::async_overflow_policy::block);
}

}  // namespace wz_p2p_v1
