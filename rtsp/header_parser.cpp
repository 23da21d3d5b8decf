/*
 * Parses message heads one byte at a time, so a head may arrive split over any number of calls.
 * parse counts the bytes and passes them to feed, a state machine that collects a line in line_ up
 * to its CR and hands it to take_first_line or take_header_line. Both match the line against
 * patterns compiled once and store the results in fields_ under lower-case names. The blank line
 * leads to finish_head, which checks and decodes the path and fills queries_. Once a head is
 * complete or broken, that answer stays.
 */
#include "rtsp/header_parser.h"

#include <curl/curl.h>

#include <boost/xpressive/xpressive_dynamic.hpp>

#include <memory>
#include <set>
#include <string_view>

namespace rtsp::helper {

namespace xp = boost::xpressive;

namespace {

// A pattern that does not compile stays null, and its parser answers false.
const xp::sregex* pattern(const char* const* pieces, size_t count, std::unique_ptr<xp::sregex>& slot) {
  // Compiles only while the slot is empty; later calls return the stored pattern.
  if (!slot) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += pieces[i];
    try {
      slot = std::make_unique<xp::sregex>(xp::sregex::compile(text));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return slot.get();
}

template <size_t N>
const xp::sregex* compiled(const char* const (&pieces)[N], std::unique_ptr<xp::sregex>& slot) {
  return pattern(pieces, N, slot);
}

// Function-local statics give thread-safe first use; afterwards the patterns are only read.
struct patterns {
  std::unique_ptr<xp::sregex> response, request, header, query, status;
  patterns() {
    // The pieces are joined into one expression, and the parsers below rely on the group numbers.
    // Here group 1 is the status code, and at least one more character must follow it.
    static const char* const response_pieces[] = {"RTSP/", "[0-9]", ".", "[0-9]", " ", "([0-9]{3,3})", "[^\r]+"};
    // Groups 2 to 4 split the target into path, query and fragment: "/a?x=1#f" gives "/a", "?x=1"
    // and "#f". The (?>...) groups never give back what they took, which avoids backtracking on
    // long lines.
    static const char* const request_pieces[] = {"(?>([^ ]+))", " ", "(?>([^?# ]*))", "(?>([^# ]*))",
                                                 "(?>([^ ]*))", " ", "RTSP", "/", "([0-9])", ".", "([0-9])"};
    // The name ends at the first colon, so the value may contain more of them. Blanks after that
    // colon are dropped, while trailing ones stay in the value.
    static const char* const header_pieces[] = {"(?>([^:]*))", ":", "(?:[ \t]*)", "(?>(.*))"};
    static const char* const query_pieces[] = {"(?>([^=]*))", "=", "(?>([^&]*))"};
    static const char* const status_pieces[] = {"[2]", "[0-9]", "[0-9]"};
    compiled(response_pieces, response);
    compiled(request_pieces, request);
    compiled(header_pieces, header);
    compiled(query_pieces, query);
    compiled(status_pieces, status);
  }
};

const patterns& all_patterns() {
  static const patterns p;
  return p;
}

// The whole text must match, not just a part of it. A pattern that failed to compile matches
// nothing.
bool match(const std::unique_ptr<xp::sregex>& rex, const std::string& text, xp::smatch& what) {
  return rex && rex->regex_id() != 0 && xp::regex_match(text, what, *rex);
}

std::string group(const xp::smatch& what, int i) { return what[i].matched ? what[i].str() : std::string(); }

// Percent-decoding through libcurl; nullopt when it fails or the text decodes to a NUL byte.
bool unescape(const std::string& in, std::string& out) {
  // The unique_ptr releases the handle on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  int n = 0;
  char* p = curl_easy_unescape(curl.get(), in.data(), static_cast<int>(in.size()), &n);
  if (!p) return false;
  // The decoded length comes from n, because a decoded NUL would cut a plain C string short. out
  // is already filled when such a NUL makes the result false, so callers must go by the return
  // value.
  out.assign(p, static_cast<size_t>(n));
  curl_free(p);
  return out.find('\0') == std::string::npos;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Names that take_first_line stores in the same map as the headers.
bool is_first_line_key(const std::string& name) {
  return name == "status_code" || name == "method" || name == "path" || name == "query" ||
         name == "version_major" || name == "version_minor";
}

}  // namespace

bool response_line_parser(const std::string& line, status_line_fields& out) {
  xp::smatch what;
  if (!match(all_patterns().response, line, what)) return false;
  out.status_code = group(what, 1);
  return true;
}

bool request_line_parser(const std::string& line, request_line_fields& out) {
  xp::smatch what;
  if (!match(all_patterns().request, line, what)) return false;
  // Drops the leading '?' or '#' that the pattern keeps in the group, so "?x=1" becomes "x=1".
  const auto tail = [](std::string s) { return s.empty() ? s : s.substr(1); };
  out.method = group(what, 1);
  out.path = group(what, 2);
  out.query = tail(group(what, 3));
  out.fragment = tail(group(what, 4));
  out.version_major = group(what, 5);
  out.version_minor = group(what, 6);
  return true;
}

bool header_field_parser(const std::string& line, header_fields& out) {
  xp::smatch what;
  if (!match(all_patterns().header, line, what)) return false;
  out.name = group(what, 1);
  out.value = group(what, 2);
  return true;
}

bool query_field_parser(const std::string& text, query_field& out) {
  xp::smatch what;
  if (!match(all_patterns().query, text, what)) return false;
  out.key = group(what, 1);
  out.value = group(what, 2);
  return true;
}

bool status_code_parser(const std::string& code) {
  xp::smatch what;
  return match(all_patterns().status, code, what);
}

namespace {
// The id of a Session value: the text before any ";" parameter, without surrounding blanks.
std::string_view session_id_of(std::string_view value) {
  // "123;timeout=60" gives "123"; without a ';' find returns npos and the whole value is kept.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}
}  // namespace

bool is_unduplicate_header(const std::string& name) {
  static const std::set<std::string> s_unduplicate_header = {
      "age", "authorization", "content-length", "content-type", "etag", "expires",
      "from", "host", "if-modified-since", "if-unmodified-since", "last-modified", "location",
      "max-forwards", "proxy-authorization", "referer", "retry-after", "user-agent"};
  return s_unduplicate_header.count(name) != 0;
}

header_parser::result header_parser::parse(const uint8_t* data, size_t n, bool reply) {
  for (size_t i = 0; i < n; ++i) {
    // The count runs across calls, so splitting the data does not extend the limit: byte 4096
    // makes the head fail. Only parse counts; bytes given straight to feed do not.
    if (++byte_count_ > max_head_bytes) {
      state_ = state::done;
      failed_ = true;
      return {tribool::no, i + 1};
    }
    const tribool r = feed(data[i], reply);
    // The consumed count includes the deciding byte, so after a yes the message body starts right
    // behind it.
    if (r != tribool::undecided) return {r, i + 1};
  }
  return {tribool::undecided, n};
}

tribool header_parser::feed(uint8_t b, bool reply) {
  // Failure is permanent: in state done with failed_ set, every further byte is answered with no.
  const auto fail = [this] {
    state_ = state::done;
    failed_ = true;
    return tribool::no;
  };
  // A byte of 0x80 or more is not text and makes the head fail wherever a line is being collected.
  const bool text = b != '\r' && b < 0x80;
  switch (state_) {
    case state::first_line:
      if (text) {
        line_ += static_cast<char>(b);
        return tribool::undecided;
      }
      if (b == '\r' && take_first_line(reply)) {
        state_ = state::first_line_ended;
        return tribool::undecided;
      }
      return fail();
    case state::first_line_ended:
    case state::header_line_ended:
      if (b != '\n') return fail();
      state_ = state::line_start;
      return tribool::undecided;
    case state::line_start:
      if (b == '\r') {
        state_ = state::blank_line_seen;
        return tribool::undecided;
      }
      // Cleared only now, when the first byte of a new header line is known; that same byte is
      // then collected by the case below.
      line_.clear();
      // A line opening with a blank continues the header before it (obsolete line folding).
      continuation_ = b == ' ' || b == '\t';
      // A folded line needs an earlier header to continue.
      if (continuation_ && last_name_.empty()) return fail();
      state_ = state::header_line;
      [[fallthrough]];
    case state::header_line:
      if (text) {
        line_ += static_cast<char>(b);
        return tribool::undecided;
      }
      if (b == '\r' && take_header_line()) {
        state_ = state::header_line_ended;
        return tribool::undecided;
      }
      return fail();
    case state::blank_line_seen:
      if (b != '\n' || !finish_head()) return fail();
      state_ = state::done;
      return tribool::yes;
    case state::done:
      break;
  }
  return failed_ ? tribool::no : tribool::yes;
}

bool header_parser::take_first_line(bool reply) {
  if (reply) {
    status_line_fields s;
    if (!response_line_parser(line_, s)) return false;
    fields_["status_code"] = s.status_code;
    // Creates empty entries, so a reply has the same path and query names as a request.
    fields_["path"];
    fields_["query"];
    return true;
  }
  request_line_fields r;
  if (!request_line_parser(line_, r)) return false;
  fields_["method"] = r.method;
  fields_["path"] = r.path;
  fields_["query"] = r.query;
  fields_["version_major"] = r.version_major;
  fields_["version_minor"] = r.version_minor;
  return true;
}

// Stores one header line, or appends a folded line to the header named by last_name_. False makes
// the whole head fail.
bool header_parser::take_header_line() {
  if (continuation_) {
    std::string_view more(line_);
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    std::string& value = fields_[last_name_];
    // The fold's leading blanks shrink to a single space: "a" continued by "   b" becomes "a b".
    if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
    return true;
  }
  header_fields h;
  if (!header_field_parser(line_, h)) return false;
  std::string name;
  name.reserve(h.name.size());
  // Lower-casing makes "CSeq" and "cseq" one entry and lets the name checks below compare exactly.
  for (char c : h.name) name += lower_ascii(c);
  // A header must not overwrite what the first line gave.
  if (is_first_line_key(name)) return false;
  std::string& value = fields_[name];
  // An earlier entry with an empty value is simply filled by the repeat. Otherwise a repeat of a
  // header allowed only once leaves the first value standing, and other repeats are joined: "a"
  // and "b" give "a,b".
  if (value.empty()) {
    value = h.value;
  } else if (is_unduplicate_header(name)) {
    // Two different lengths leave the body's end unknown (RFC 7230 section 3.3.3).
    if (name == "content-length" && value != h.value) return false;
  } else if (name == "session" && session_id_of(value) == session_id_of(h.value)) {
    // Some servers repeat the Session line; one session id can be named once only, so a repeat
    // of the same id is the same header. A different id is still joined, and refused later.
  } else {
    // A repeated header is one list (RFC 7230 section 3.2.2, RFC 2326 section 4.2).
    value += "," + h.value;
  }
  last_name_ = name;
  return true;
}

// Runs once, at the blank line. The path is tested for ".." before and after decoding, since
// "%2e%2e" shows it only afterwards, and is then stored decoded.
bool header_parser::finish_head() {
  std::string& path = fields_["path"];
  if (path.find("..") != std::string::npos) return false;
  if (!path.empty()) {
    std::string plain;
    // An escaped ".." climbs out just as well as a plain one.
    if (!unescape(path, plain) || plain.find("..") != std::string::npos) return false;
    path = plain;
  }
  const std::string& query = fields_["query"];
  if (!query.empty()) split_query(query);
  return true;
}

// Splits before decoding, so an escaped '&' stays inside its value: "a=1%262&b=3" gives a = "1&2"
// and b = "3". A repeated key keeps its last value.
void header_parser::split_query(const std::string& query) {
  size_t pos = 0;
  for (;;) {
    const size_t amp = query.find('&', pos);
    const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    query_field q;
    // A part without '=' ends the splitting but does not fail the head: "a=1&b&c=2" yields only a.
    if (!query_field_parser(pair, q)) return;
    std::string key, value;
    // A key or value that cannot be decoded is stored as empty, because unescape may have left
    // text in it.
    if (!unescape(q.key, key)) key.clear();
    if (!unescape(q.value, value)) value.clear();
    queries_[key] = value;
    if (amp == std::string::npos) return;
    pos = amp + 1;
  }
}

std::string header_parser::get(const std::string& name) { return fields_[name]; }

}  // namespace rtsp::helper
