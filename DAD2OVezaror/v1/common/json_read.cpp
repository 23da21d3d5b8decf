/*
 * Turns JSON text into a value tree and reads single keys from it without letting the library's
 * exceptions out. The getters share one pattern: member() finds the key, a type test refuses kinds
 * that must not convert, and a try block catches what the library still throws.
 */
#include "v1/common/json_read.h"

#include <memory>
#include <sstream>

namespace wz_p2p_v1::json {

std::optional<Json::Value> parse(std::string_view text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errs;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs))
      return std::nullopt;
  } catch (const std::exception &) {
    // Too deep nesting makes the reader throw instead of returning false.
    return std::nullopt;
  }
  return root;
}

namespace {
// A text that parses but is not an object counts as an object without keys.
const Json::Value *member(const Json::Value &v, const char *key) {
  // The getters call this outside their try blocks, and find() throws on an array or a number.
  if (!v.isObject())
    return nullptr;
  return v.find(key, key + std::char_traits<char>::length(key));
}
}  // namespace

// True for a key holding null as well, though the getters read that as empty or 0.
bool has(const Json::Value &v, const char *key) { return member(v, key) != nullptr; }

std::string get_string(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  if (m == nullptr || !(m->isString() || m->isNumeric() || m->isBool()))
    return {};
  try {
    return m->asString();
  } catch (const std::exception &) {
    return {};
  }
}

// Out of range reads as 0 and fractions are cut: 3000000000 gives 0, 3.9 gives 3.
int32_t get_int(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  if (m == nullptr || !(m->isNumeric() || m->isBool()) || !m->isConvertibleTo(Json::intValue))
    return 0;
  try {
    return m->asInt();
  } catch (const std::exception &) {
    return 0;
  }
}

uint32_t get_uint(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  if (m == nullptr || !(m->isNumeric() || m->isBool()) || !m->isConvertibleTo(Json::uintValue))
    return 0;
  try {
    return m->asUInt();
  } catch (const std::exception &) {
    return 0;
  }
}

// No range test beforehand: asInt64() throws for a number that does not fit, which becomes 0.
int64_t get_int64(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  if (m == nullptr || !(m->isNumeric() || m->isBool()))
    return 0;
  try {
    return m->asInt64();
  } catch (const std::exception &) {
    return 0;
  }
}

uint64_t get_uint64(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  // isUInt64() refuses booleans and fractions; the second test lets them in within 32 bits, so
  // true gives 1 and 5.5 gives 5.
  if (m == nullptr || !(m->isNumeric() || m->isBool()) || !(m->isUInt64() || m->isConvertibleTo(Json::uintValue)))
    return 0;
  try {
    return m->asUInt64();
  } catch (const std::exception &) {
    return 0;
  }
}

bool get_bool(const Json::Value &v, const char *key) {
  const Json::Value *m = member(v, key);
  if (m == nullptr || !(m->isBool() || m->isNumeric()))
    return false;
  try {
    return m->asBool();
  } catch (const std::exception &) {
    return false;
  }
}

std::string write_styled(const Json::Value &v) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, v);
}

}  // namespace wz_p2p_v1::json
