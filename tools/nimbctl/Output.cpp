/*
 * Builds a tree of JSON values and writes it, or plain lines, to a stdio stream. A value starts as
 * null and becomes an array or object through array(), object() or the first push or set; dumpTo
 * then walks the tree recursively, with quote escaping keys and strings. The mode of an Output is
 * fixed when it is built, so a caller can call both line and result and just one of them prints.
 */
#include "Output.h"

#include <cmath>

namespace nimbctl {

Json Json::array() {
  Json j;
  j.kind_ = Kind::Array;
  return j;
}

Json Json::object() {
  Json j;
  j.kind_ = Kind::Object;
  return j;
}

Json& Json::push(Json value) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(value));
  return *this;
}

Json& Json::set(const std::string& key, Json value) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  // The linear search keeps insertion order: a repeated key gets the new value in its old place.
  for (auto& member : members_) {
    if (member.first == key) {
      member.second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(key, std::move(value));
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: 0xE2 shifted right by 4 is 14, so three bytes. The bytes 0x80
  // to 0xBF cannot lead a sequence and give 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Checked before the loop, so a sequence cut off at the end is not read past the text.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string Json::quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // The continue belongs to the for loop, so a character escaped here skips the checks below
      // the switch.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    size_t n = utf8Length(text, i);
    if (n == 0) {
      // Not UTF-8: shown as the replacement character.
      out += "\\ufffd";
      // Just one byte is skipped, so a valid character right after the bad byte is still found.
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  out += "\"";
  return out;
}

void Json::dumpTo(std::string& out, int indent, int depth) const {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out += "\n";
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Unsigned: out += std::to_string(unsigned_); break;
    case Kind::Signed: out += std::to_string(signed_); break;
    case Kind::Double: {
      // JSON has no way to write infinity or NaN.
      if (!std::isfinite(double_)) {
        out += "null";
        break;
      }
      char buf[40];
      // Six significant digits: 1234567.0 is written as 1.23457e+06.
      std::snprintf(buf, sizeof(buf), "%.6g", double_);
      out += buf;
      break;
    }
    case Kind::String: out += quote(string_); break;
    case Kind::Array:
      if (items_.empty()) {
        out += "[]";
        break;
      }
      out += "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ",";
        // With indent 2, items of the outermost array get 2 spaces and those one level deeper get
        // 4; the closing bracket returns to the array's own depth.
        newline(depth + 1);
        items_[i].dumpTo(out, indent, depth + 1);
      }
      newline(depth);
      out += "]";
      break;
    case Kind::Object:
      if (members_.empty()) {
        out += "{}";
        break;
      }
      out += "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ",";
        newline(depth + 1);
        out += quote(members_[i].first);
        out += indent > 0 ? ": " : ":";
        members_[i].second.dumpTo(out, indent, depth + 1);
      }
      newline(depth);
      out += "}";
      break;
  }
}

std::string Json::dump(int indent) const {
  std::string out;
  dumpTo(out, indent, 0);
  return out;
}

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
