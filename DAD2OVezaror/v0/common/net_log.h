#pragma once
// The v0 logger holder: a synchronous logger (console, and a 20 MiB x 3 rotating file when named)
// and the process identifier that the v0 IoT client sends with its STUN server requests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/log.h"

namespace wz_p2p {

namespace tag {
inline constexpr std::string_view v0 = "v0   ";
inline constexpr std::string_view ptcp0 = "ptcp0";
inline constexpr std::string_view p2p = "p2p ";
}  // namespace tag

class net_log {
 public:
  static net_log &instance();

  void start(const std::string &file, std::vector<spdlog::sink_ptr> extra = {});
  void set_level(std::string_view name);
  void release();
  bool exists() const { return static_cast<bool>(std::atomic_load(&logger_)); }
  // 64 upper-case hexadecimal characters from 32 random bytes, made once.
  const std::string &process_id() const { return process_id_; }

  template <typename... Args>
  void write(std::string_view tag_text, spdlog::level::level_enum lvl, spdlog::source_loc loc,
             fmt::format_string<Args...> format, Args &&...args) {
    auto lg = std::atomic_load(&logger_);
    if (!lg || !lg->should_log(lvl))
      return;
    try {
      fmt::memory_buffer buf;
      fmt::vformat_to(fmt::appender(buf), format, fmt::make_format_args(args...));
      lg->emit(spdlog::details::log_msg(loc, spdlog::string_view_t(tag_text.data(), tag_text.size()), lvl,
                                        spdlog::string_view_t(buf.data(), buf.size())));
    } catch (const std::exception &e) {
      wz_p2p_v1::detail::print_write_failure(e.what());
    }
  }

 private:
  net_log();

  std::string process_id_;
  std::shared_ptr<wz_p2p_v1::detail::tagged_logger> logger_;
};

}  // namespace wz_p2p

#define P2P_LOG0(tag_text, lvl, ...)                                                          \
  ::wz_p2p::net_log::instance().write(tag_text, ::spdlog::level::lvl,                         \
                                      ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                                      __VA_ARGS__)
