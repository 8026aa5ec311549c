#include "Output.h"

#include <nlohmann/json.hpp>

namespace nimbctl {

namespace {

// Texts pass through as UTF-8; the replace handler keeps the dump from
// throwing on bytes that are not UTF-8 (a file name, a store's text).
std::string dumped(const Json::Value& value, int indent) {
  return value.dump(indent > 0 ? indent : -1, ' ', false, Json::Value::error_handler_t::replace);
}

}  // namespace

Json::Json(Value value) : value_(new Value(std::move(value))) {}
Json::Json() : Json(Value()) {}
Json::Json(bool value) : Json(Value(value)) {}
Json::Json(uint64_t value) : Json(Value(value)) {}
Json::Json(uint32_t value) : Json(Value(static_cast<uint64_t>(value))) {}
Json::Json(int64_t value) : Json(Value(value)) {}
Json::Json(int value) : Json(Value(static_cast<int64_t>(value))) {}
Json::Json(double value) : Json(Value(value)) {}
Json::Json(const char* value) : Json(Value(std::string(value))) {}
Json::Json(std::string value) : Json(Value(std::move(value))) {}
Json::Json(const Json& other) : Json(*other.value_) {}
// A moved-from Json is null, as a default one.
Json::Json(Json&& other) noexcept : value_(std::move(other.value_)) {
  other.value_.reset(new Value());
}
Json& Json::operator=(Json other) noexcept {
  value_.swap(other.value_);
  return *this;
}
Json::~Json() = default;

Json Json::array() { return Json(Value::array()); }

Json Json::object() { return Json(Value::object()); }

Json& Json::push(Json value) {
  if (value_->is_null()) *value_ = Value::array();
  value_->push_back(std::move(*value.value_));
  return *this;
}

Json& Json::set(const std::string& key, Json value) {
  if (value_->is_null()) *value_ = Value::object();
  (*value_)[key] = std::move(*value.value_);
  return *this;
}

Json::Kind Json::kind() const {
  switch (value_->type()) {
    case Value::value_t::boolean: return Kind::Bool;
    case Value::value_t::number_unsigned: return Kind::Unsigned;
    case Value::value_t::number_integer: return Kind::Signed;
    case Value::value_t::number_float: return Kind::Double;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

std::string Json::dump(int indent) const { return dumped(*value_, indent); }

std::string Json::quote(const std::string& text) { return dumped(Value(text), 0); }

void Output::line(const std::string& text) const {
  if (json_) return;
  // redirectText moves these lines alone; result keeps writing to out_.
  FILE* stream = text_ != nullptr ? text_ : out_;
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void Output::result(const Json& value) const {
  if (!json_) return;
  std::string text = value.dump(2);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace nimbctl
