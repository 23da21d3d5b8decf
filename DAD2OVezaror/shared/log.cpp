#include "shared/log.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>

namespace wz_p2p_v1 {

int level_from_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
  for (int i = 0; i < 5; ++i)
    if (name == kNames[i])
      return i;
  return -1;
}

namespace {
bool is_secret_name(std::string_view name) {
  std::string n;
  for (char c : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::string_view kNames[] = {"token", "password", "passwd", "pwd", "secret",
                                                "key", "session_key", "sign", "cookie", "auth"};
  for (auto k : kNames)
    if (n == k)
      return true;
  return n.size() > 6 && n.compare(n.size() - 6, 6, "_token") == 0;
}
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

namespace {
// The user-info part of an absolute target ("scheme://user:pass@host/..."), as "***".
std::string mask_user_info(std::string_view head) {
  std::string out(head);
  const auto scheme_end = out.find("://");
  if (scheme_end == std::string::npos)
    return out;
  const size_t start = scheme_end + 3;
  const size_t end = std::min(out.find_first_of("/?# ", start), out.size());
  const auto at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start)
    return out;
  return out.replace(start, at - start, "***");
}
}  // namespace

std::string mask_request_query(std::string_view head_in) {
  const std::string masked = mask_user_info(head_in);
  const std::string_view head = masked;
  const auto q = head.find('?');
  if (q == std::string_view::npos)
    return masked;
  const auto sp = head.find(' ', q);
  std::string out(head.substr(0, q));
  out += "?***";
  if (sp != std::string_view::npos)
    out += head.substr(sp);
  return out;
}

std::string mask_token(std::string_view t) {
  return t.size() <= 4 ? std::string("***") : std::string(t.substr(0, 4)) + "***";
}

std::string mask_secrets(std::string_view text) {
  // "name": "value" and name=value, for names that carry credentials, tokens or session keys.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos)
        break;
      const std::string_view name = text.substr(i + 1, close - i - 1);
      out.append(text.substr(i, close + 1 - i));
      i = close + 1;
      size_t j = i;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == ':' && is_secret_name(name)) {
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '"') {
          size_t k = j + 1;
          while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
          out.append(text.substr(i, j + 1 - i));
          out.append("***\"");
          i = std::min(k + 1, text.size());
        }
      }
      continue;
    }
    if (is_name_char(c) && (i == 0 || !is_name_char(text[i - 1]))) {
      size_t j = i;
      while (j < text.size() && is_name_char(text[j])) ++j;
      out.append(text.substr(i, j - i));
      if (j < text.size() && text[j] == '=' && is_secret_name(text.substr(i, j - i))) {
        out.append("=***");
        ++j;
        while (j < text.size() && text[j] != '&' && text[j] != ',' && text[j] != ';' &&
               !std::isspace(static_cast<unsigned char>(text[j])))
          ++j;
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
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
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  release();
  std::atomic_store(&state_, std::shared_ptr<const state>(new state{lg, pool}));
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
  auto st = std::atomic_exchange(&state_, std::shared_ptr<const state>());
  if (!st) return;
  try {
    st->logger->flush();
  } catch (const std::exception &) {
  }
  // Calls under way still hold the state; once they are done (bounded), dropping the last
  // hold ends the pool, whose threads write every queued line before they stop.
  for (int i = 0; i < 200 && st.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void log::post(const state &st, const spdlog::details::log_msg &m) {
  st.pool->post_log(std::shared_ptr<spdlog::async_logger>(st.logger), m,
                    spdlog::async_overflow_policy::block);
}

}  // namespace wz_p2p_v1
