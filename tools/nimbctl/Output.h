// Results in text for people or, with --json, as one JSON document on
// standard output for scripts.
#ifndef NIMBCTL_OUTPUT_H
#define NIMBCTL_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace nimbctl {

// A JSON value: null, Boolean, unsigned or signed integer, number, text,
// array or object (members keep their insertion order). A thin builder over
// nlohmann's ordered_json that keeps nimbctl's chained set/push form; the
// library's header stays out of the commands' translation units.
class Json {
 public:
  using Value = nlohmann::ordered_json;
  enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  Json();
  Json(bool value);
  Json(uint64_t value);
  Json(uint32_t value);
  Json(int64_t value);
  Json(int value);
  Json(double value);
  Json(const char* value);
  Json(std::string value);
  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(Json other) noexcept;
  ~Json();

  static Json array();
  static Json object();

  // Arrays.
  Json& push(Json value);
  // Objects: adds a member, or replaces one in its place.
  Json& set(const std::string& key, Json value);

  Kind kind() const;
  const Value& value() const { return *value_; }
  // Pretty-printed with `indent` spaces, or on one line when `indent` is 0.
  // Always valid UTF-8: bytes that are not UTF-8 become U+FFFD.
  std::string dump(int indent = 2) const;

  // The JSON form of a text, quotes included (UTF-8 passes through; control
  // characters are escaped and invalid bytes replaced).
  static std::string quote(const std::string& text);

 private:
  explicit Json(Value value);

  std::unique_ptr<Value> value_;
};

class Output {
 public:
  Output(FILE* out, bool json) : out_(out), json_(json) {}

  bool json() const { return json_; }
  FILE* stream() const { return out_; }
  // Text results go to another stream (standard error when the data itself
  // goes to standard output).
  void redirectText(FILE* stream) { text_ = stream; }

  // A line of text output (ignored in JSON mode).
  void line(const std::string& text) const;
  // The JSON result (ignored in text mode).
  void result(const Json& value) const;

 private:
  FILE* out_;
  FILE* text_ = nullptr;
  bool json_;
};

}  // namespace nimbctl

#endif
