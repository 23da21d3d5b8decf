// Heads of RTSP (and HTTP-style) messages: a byte-fed parser that turns the head into named text
// fields, and the line parsers it is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace rtsp::helper {

// Undecided: the head needs more bytes.
enum class tribool : int8_t { no = 0, yes = 1, undecided = -1 };

struct status_line_fields {
  std::string status_code;
};

struct request_line_fields {
  std::string method, path, query, fragment, version_major, version_minor;
};

struct header_fields {
  std::string name, value;
};

struct query_field {
  std::string key, value;
};

// Each is true when the whole text matches its line form; the record is filled only then.
bool response_line_parser(const std::string& line, status_line_fields& out);
bool request_line_parser(const std::string& line, request_line_fields& out);
bool header_field_parser(const std::string& line, header_fields& out);
bool query_field_parser(const std::string& text, query_field& out);
// True for the success codes 200 to 299.
bool status_code_parser(const std::string& code);
// Headers that a message carries at most once (compared exactly, lower-case names).
bool is_unduplicate_header(const std::string& name);

class header_parser {
 public:
  // A head is at most this many bytes, its blank line included.
  static constexpr uint32_t max_head_bytes = 4095;

  header_parser() { line_.reserve(128); }

  struct result {
    tribool done;
    size_t consumed;  // bytes taken, up to and including the one that decided
  };
  // Feeds bytes until the head is complete (yes), broken (no), or the data ends (undecided).
  result parse(const uint8_t* data, size_t n, bool reply);
  tribool feed(uint8_t byte, bool reply);

  // Value under exactly this (lower-case) name; empty when absent, and then an empty entry is
  // left under the name.
  std::string get(const std::string& name);

  const std::map<std::string, std::string>& fields() const { return fields_; }
  const std::map<std::string, std::string>& queries() const { return queries_; }
  uint32_t byte_count() const { return byte_count_; }

 private:
  enum class state : uint8_t {
    first_line,
    first_line_ended,
    line_start,
    header_line,
    header_line_ended,
    blank_line_seen,
    done
  };

  bool take_first_line(bool reply);
  bool take_header_line();
  bool finish_head();
  void split_query(const std::string& query);

  state state_ = state::first_line;
  std::string line_;
  bool continuation_ = false;  // the line being collected folds onto the last header
  bool failed_ = false;
  std::string last_name_;
  std::map<std::string, std::string> fields_;
  std::map<std::string, std::string> queries_;
  uint32_t byte_count_ = 0;
};

}  // namespace rtsp::helper
