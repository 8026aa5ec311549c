#include "transport/KeystoneAnswer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <set>
#include <utility>

namespace Nimbulon {

namespace {

using Json = nlohmann::json;

// Texts of the answer quoted in an error: at most this many bytes, control
// characters and bytes above ASCII written as \xNN, so a hostile answer
// cannot break or flood a log line.
constexpr size_t kQuoteBytes = 120;

std::string quoteText(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kQuoteBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kQuoteBytes) out += "...";
  return out + "\"";
}

// Builds the document from the parser's events, refusing what the plain
// builder would take silently: nesting past kKeystoneMaxDepth (the answer
// would be held whole in memory first) and a key given twice in one object
// (two readers of the same answer could then see two different tokens).
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  // JSON text has no binary values; only the binary formats make them.
  bool binary(Json::binary_t&) { return fail("a binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool key(Json::string_t& name) {
    if (!keys_.back().insert(name).second) return fail("the key " + quoteText(name) + " twice in one object");
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& e) {
    const std::string what = e.what();
    const std::string at = " at byte " + std::to_string(position > 0 ? position - 1 : 0);
    if (e.id == 406)
      error_ = "a number out of range" + at;
    else if (what.find("UTF-8") != std::string::npos)
      error_ = "invalid UTF-8" + at;
    else
      error_ = "not valid JSON" + at;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where a new value goes: the root, the end of the open array, or the
  // open object's pending key. A pointer into a parent stays valid while the
  // value is open: nothing else is added to that parent until it is closed.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= kKeystoneMaxDepth)
      return fail("nesting deeper than " + std::to_string(kKeystoneMaxDepth) + " levels");
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::string error_;
};

// A member that must be a string; false with `error` naming the path.
bool stringMember(const Json& object, const char* name, const std::string& path,
                  std::string& out, std::string& error) {
  const auto it = object.find(name);
  if (it == object.end()) {
    error = path + "." + name + " is missing";
    return false;
  }
  if (!it->is_string()) {
    error = path + "." + name + " is not a string";
    return false;
  }
  out = it->get_ref<const std::string&>();
  return true;
}

// The catalogue's endpoints; an absent catalogue is an empty one.
bool readCatalogue(const Json& token, std::vector<KeystoneEndpoint>& endpoints,
                   std::string& error) {
  const auto catalogue = token.find("catalog");
  if (catalogue == token.end()) return true;
  if (!catalogue->is_array()) {
    error = "token.catalog is not a list";
    return false;
  }
  for (size_t s = 0; s < catalogue->size(); ++s) {
    const Json& service = (*catalogue)[s];
    const std::string path = "token.catalog[" + std::to_string(s) + "]";
    if (!service.is_object()) {
      error = path + " is not an object";
      return false;
    }
    std::string type;
    if (!stringMember(service, "type", path, type, error)) return false;
    const auto list = service.find("endpoints");
    if (list == service.end() || !list->is_array()) {
      error = path + ".endpoints " + (list == service.end() ? "is missing" : "is not a list");
      return false;
    }
    for (size_t e = 0; e < list->size(); ++e) {
      const Json& entry = (*list)[e];
      const std::string at = path + ".endpoints[" + std::to_string(e) + "]";
      if (!entry.is_object()) {
        error = at + " is not an object";
        return false;
      }
      KeystoneEndpoint endpoint;
      endpoint.type = type;
      if (!stringMember(entry, "interface", at, endpoint.endpointInterface, error) ||
          !stringMember(entry, "url", at, endpoint.url, error))
        return false;
      // An endpoint outside every region has region_id null (or none).
      const auto region = entry.find("region_id");
      if (region != entry.end() && !region->is_null()) {
        if (!region->is_string()) {
          error = at + ".region_id is not a string";
          return false;
        }
        endpoint.regionId = region->get_ref<const std::string&>();
      }
      endpoints.push_back(std::move(endpoint));
    }
  }
  return true;
}

// {"error": {"code": 401, "title": "Unauthorized", "message": "..."}}
bool readErrorAnswer(const Json& document, KeystoneAnswer& answer) {
  const auto it = document.find("error");
  if (it == document.end() || !it->is_object()) return false;
  const Json& error = *it;
  const auto code = error.find("code");
  if (code != error.end() && code->is_number_integer()) {
    const auto value = code->get<Json::number_integer_t>();
    if (value > 0 && value < 1000) answer.errorCode = static_cast<int>(value);
  }
  std::string text = "the identity service refused the login";
  if (answer.errorCode != 0) text += " with " + std::to_string(answer.errorCode);
  const auto title = error.find("title");
  if (title != error.end() && title->is_string()) text += " " + quoteText(title->get<std::string>());
  const auto message = error.find("message");
  if (message != error.end() && message->is_string())
    text += ": " + quoteText(message->get<std::string>());
  answer.error = text;
  return true;
}

KeystoneAnswer readAnswer(const char* data, size_t size) {
  KeystoneAnswer answer;
  if (data == nullptr || size == 0) {
    answer.error = "the answer has no body";
    return answer;
  }
  if (size > kKeystoneMaxAnswerBytes) {
    answer.error = "the answer is " + std::to_string(size) + " bytes, more than the " +
                   std::to_string(kKeystoneMaxAnswerBytes) + " a token answer may have";
    return answer;
  }
  Json document;
  BoundedBuilder builder(document);
  if (!Json::sax_parse(data, data + size, &builder)) {
    answer.error = "the answer is not a token: " +
                   (builder.error().empty() ? std::string("not valid JSON") : builder.error());
    return answer;
  }
  if (!document.is_object()) {
    answer.error = "the answer is not a token: not a JSON object";
    return answer;
  }
  if (readErrorAnswer(document, answer)) return answer;
  const auto token = document.find("token");
  if (token == document.end() || !token->is_object()) {
    answer.error = token == document.end() ? "the answer has no token" : "token is not an object";
    return answer;
  }
  KeystoneToken& out = answer.token;
  std::string error;
  if (!stringMember(*token, "expires_at", "token", out.expiresAtText, error)) {
    answer.error = error;
    return answer;
  }
  if (!parseIsoTime(out.expiresAtText, out.expiresAtMs)) {
    answer.error = "token.expires_at " + quoteText(out.expiresAtText) + " is not an ISO 8601 time";
    return answer;
  }
  const auto project = token->find("project");
  if (project == token->end()) {
    answer.error = "token.project is missing (the token is not scoped to a project)";
    return answer;
  }
  if (!project->is_object()) {
    answer.error = "token.project is not an object";
    return answer;
  }
  if (!stringMember(*project, "id", "token.project", out.projectId, error) ||
      !stringMember(*project, "name", "token.project", out.projectName, error) ||
      !readCatalogue(*token, out.endpoints, error)) {
    answer.error = error;
    return answer;
  }
  if (out.projectId.empty()) {
    answer.error = "token.project.id is empty";
    return answer;
  }
  return answer;
}

// Reads exactly `count` digits at text[pos]; false when one is not a digit.
bool digits(const std::string& text, size_t& pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool literal(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool parseIsoTime(const std::string& text, int64_t& millisecondsOut) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day) || !literal(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  int milliseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    // Digits past the millisecond are read and dropped.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 3) milliseconds = milliseconds * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return false;
    for (size_t i = count; i < 3; ++i) milliseconds *= 10;
  }
  int offsetMinutes = 0;
  if (literal(text, pos, 'Z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours, offsetMins;
    if (!digits(text, pos, 2, offsetHours) || !literal(text, pos, ':') ||
        !digits(text, pos, 2, offsetMins) || offsetHours > 23 || offsetMins > 59)
      return false;
    offsetMinutes = sign * (offsetHours * 60 + offsetMins);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - static_cast<int64_t>(offsetMinutes) * 60;
  millisecondsOut = seconds * 1000 + milliseconds;
  return true;
}

KeystoneAnswer parseKeystoneAnswer(const char* data, size_t size) {
  // The parser's own exceptions are caught by the builder's parse_error;
  // this catches what is left (memory) so that none leaves this layer.
  try {
    return readAnswer(data, size);
  } catch (const std::exception& e) {
    KeystoneAnswer answer;
    answer.error = std::string("the answer could not be read: ") + e.what();
    return answer;
  } catch (...) {
    KeystoneAnswer answer;
    answer.error = "the answer could not be read";
    return answer;
  }
}

KeystoneAnswer parseKeystoneAnswer(const std::string& body) {
  return parseKeystoneAnswer(body.data(), body.size());
}

namespace {

// "https://host..." or "http://host...": a scheme the client speaks, a
// host after it, and printable ASCII only (a URL with other bytes must come
// percent-encoded).
bool isHttpUrl(const std::string& url) {
  size_t rest;
  if (url.compare(0, 8, "https://") == 0)
    rest = 8;
  else if (url.compare(0, 7, "http://") == 0)
    rest = 7;
  else
    return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == ':' || url[rest] == '?') return false;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

std::string listOf(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + quoteText(name);
  return out;
}

EndpointChoice chooseEndpoint(const std::vector<KeystoneEndpoint>& endpoints,
                              const std::string& regionId, const std::string& endpointInterface) {
  EndpointChoice choice;
  const std::string where = regionId.empty() ? std::string(" in any region")
                                             : " in region " + quoteText(regionId);
  std::set<std::string> regions, interfaces, urls;
  for (const KeystoneEndpoint& e : endpoints) {
    if (e.type != "object-store") continue;
    regions.insert(e.regionId);
    if (!regionId.empty() && e.regionId != regionId) continue;
    interfaces.insert(e.endpointInterface);
    if (e.endpointInterface == endpointInterface) urls.insert(e.url);
  }
  if (regions.empty()) {
    choice.error = "the catalogue has no object-store endpoint";
  } else if (interfaces.empty()) {
    choice.error = "the catalogue has no object-store endpoint" + where + " (its regions: " +
                   listOf(regions) + ")";
  } else if (urls.empty()) {
    choice.error = "the catalogue has no " + quoteText(endpointInterface) + " object-store endpoint" + where +
                   " (its interfaces there: " + listOf(interfaces) + ")";
  } else if (urls.size() > 1) {
    choice.error = "the catalogue has " + std::to_string(urls.size()) + " different " +
                   quoteText(endpointInterface) + " object-store endpoints" + where + ": " + listOf(urls);
  } else if (!isHttpUrl(*urls.begin())) {
    choice.error = "the catalogue's " + quoteText(endpointInterface) + " object-store endpoint" + where +
                   " is not an http(s) URL: " + quoteText(*urls.begin());
  } else {
    choice.url = *urls.begin();
  }
  return choice;
}

}  // namespace

EndpointChoice pickObjectStoreEndpoint(const std::vector<KeystoneEndpoint>& endpoints,
                                       const std::string& regionId,
                                       const std::string& endpointInterface) {
  // As with the parser: nothing (memory included) leaves this layer thrown.
  try {
    return chooseEndpoint(endpoints, regionId, endpointInterface);
  } catch (const std::exception& e) {
    EndpointChoice choice;
    choice.error = std::string("the endpoint could not be chosen: ") + e.what();
    return choice;
  } catch (...) {
    EndpointChoice choice;
    choice.error = "the endpoint could not be chosen";
    return choice;
  }
}

}  // namespace Nimbulon
