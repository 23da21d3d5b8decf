// hl::json::document (a RapidJSON document with its allocator) and hl::json::shared_value (a
// reference-counted, immutable deep copy of one JSON value).
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>

namespace hl {
namespace json {

class document : public rapidjson::Document {
 public:
  document() = default;
  // An object document, ready to receive members.
  static document object() {
    document d;
    d.SetObject();
    return d;
  }
  // False (and a null document) when text is not valid JSON.
  bool parse(const std::string &text) {
    Parse(text.c_str(), text.size());
    if (HasParseError()) {
      SetNull();
      return false;
    }
    return true;
  }
};

inline std::string to_string(const rapidjson::Value &v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

class shared_value {
 public:
  shared_value() = default;
  // Empty when v is null.
  explicit shared_value(const rapidjson::Value &v) {
    if (v.IsNull()) return;
    auto h = boost::make_shared<rapidjson::Document>();
    h->CopyFrom(v, h->GetAllocator());
    holder_ = std::move(h);
  }
  // Takes a document whole; empty when it is null.
  explicit shared_value(rapidjson::Document &&d) {
    if (d.IsNull()) return;
    auto h = boost::make_shared<rapidjson::Document>();
    h->Swap(d);
    holder_ = std::move(h);
  }

  bool empty() const { return !holder_; }
  // The value; a null value when empty.
  const rapidjson::Value &value() const {
    static const rapidjson::Value null_value;
    return holder_ ? static_cast<const rapidjson::Value &>(*holder_) : null_value;
  }
  std::string to_string() const { return json::to_string(value()); }

 private:
  boost::shared_ptr<const rapidjson::Document> holder_;
};

}  // namespace json
}  // namespace hl
