// Results in text for people or, with --json, as one JSON document on
// standard output for scripts.
#ifndef NIMBCTL_OUTPUT_H
#define NIMBCTL_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nimbctl {

// A JSON value: null, Boolean, unsigned or signed integer, text, array or
// object (members keep their insertion order).
class Json {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  Json() = default;
  Json(bool value) : kind_(Kind::Bool), bool_(value) {}
  Json(uint64_t value) : kind_(Kind::Unsigned), unsigned_(value) {}
  Json(uint32_t value) : kind_(Kind::Unsigned), unsigned_(value) {}
  Json(int64_t value) : kind_(Kind::Signed), signed_(value) {}
  Json(int value) : kind_(Kind::Signed), signed_(value) {}
  Json(double value) : kind_(Kind::Double), double_(value) {}
  Json(const char* value) : kind_(Kind::String), string_(value) {}
  Json(std::string value) : kind_(Kind::String), string_(std::move(value)) {}

  static Json array();
  static Json object();

  // Arrays.
  Json& push(Json value);
  // Objects: adds or replaces a member.
  Json& set(const std::string& key, Json value);

  Kind kind() const { return kind_; }
  std::string dump(int indent = 2) const;

  // The JSON form of a text, quotes included (UTF-8 passes through; control
  // characters and invalid bytes are escaped).
  static std::string quote(const std::string& text);

 private:
  void dumpTo(std::string& out, int indent, int depth) const;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  uint64_t unsigned_ = 0;
  int64_t signed_ = 0;
  double double_ = 0.0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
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
