// ImageDeleter: the checks that an image which includes other images' data makes
// at its close, after writing its reference objects: the data it uses must
// still be there, and no deletion of a source may have run without seeing
// the reference.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cloud/ImageDeleter.h"
#include "cloud/NimbXmlParser.h"
#include "records/Codes.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

using Nimbulon::NimbXmlParser;
using namespace Codes;

namespace {

// The time headers of one answer. A retried request delivers the header
// lines of every try; each status line starts the record afresh.
struct TimeHeaders {
  std::string timestamp;     // X-Timestamp
  std::string lastModified;  // Last-Modified
};

// ASCII letters compare without regard to case. The casts matter: std::tolower is undefined for a
// negative char, which a header byte above 127 can be where char is signed. A text shorter than
// the prefix gives false before any character is read.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Receives one header line per call, with data pointing at the caller's TimeHeaders. Every path
// returns the full length, also for a line it has no use for, so an ignored line looks no
// different to the caller from a stored one.
size_t collectTimeHeaders(char* line, size_t size, size_t count, void* data) {
  const size_t length = size * count;
  auto* headers = static_cast<TimeHeaders*>(data);
  // The line is copied by its length, not as a C string, so nothing here relies on a terminating
  // zero. The line ending is then stripped, or it would end up in the stored value and make the
  // time parsers refuse it.
  std::string text(line, length);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Without this reset, a first try that sent X-Timestamp and a second that did not would leave
  // the first try's time standing beside the second try's answer.
  if (startsWithNoCase(text, "HTTP/")) {
    *headers = TimeHeaders();
    return length;
  }
  // A line without a colon, such as the blank one that ends the headers, carries no field and is
  // passed over.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return length;
  const std::string name = text.substr(0, colon);
  size_t from = colon + 1;
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  const std::string value = text.substr(from);
  // Prefix match plus exact length makes a case-blind equality: "x-timestamp" has 11 characters,
  // so "X-Timestamp-Old" is not taken for it. If a field comes twice in one answer, the later
  // value wins.
  if (startsWithNoCase(name, "x-timestamp") && name.size() == 11) headers->timestamp = value;
  if (startsWithNoCase(name, "last-modified") && name.size() == 13) headers->lastModified = value;
  return length;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so January and February belong to the year before and the leap day
  // falls at the very end. 2024-05-01 keeps y = 2024, while 2024-02-01 becomes y = 2023.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 first makes the division round down for a negative y,
  // which January of year 0 produces.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. The -3 is added in unsigned arithmetic and wraps round to the
  // right result: May gives 5 - 3 = 2, then (153 * 2 + 2) / 5 = 61, the days of March and April
  // together.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 2024-05-01: era 5, year of era 24, doe = 8760 + 6 - 0 + 61 = 8827, so 730485 + 8827 -
  // 719468 = 19844.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly the given number of digits; a space or sign among them fails. The position moves
// on success alone, but out may hold a partial number after a failure, so callers must not use it
// then.
bool readNumber(const std::string& text, size_t& at, size_t digits, int64_t& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += digits;
  return true;
}

// "Wed, 01 May 2024 10:00:01 GMT" (RFC 1123, the only form stores send).
bool parseHttpDate(const std::string& text, int64_t& micros) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whatever stands before the first comma and space is skipped, so the weekday is not compared
  // with the date.
  const size_t comma = text.find(", ");
  if (comma == std::string::npos) return false;
  size_t at = comma + 2;
  int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The separator is tested and stepped over in one expression. The bounds test has to come before
  // it, because text may end right after the digits.
  if (!readNumber(text, at, 2, day) || at >= text.size() || text[at++] != ' ') return false;
  // Guarantees the three letters of the month and the space after them, which text[at + 3] below
  // reads without a further test.
  if (at + 4 > text.size()) return false;
  unsigned month = 0;
  // Month names must match in case and spelling. Month stays 0 when none does, which the next test
  // refuses.
  for (unsigned i = 0; i < 12; ++i)
    if (text.compare(at, 3, kMonths[i]) == 0) month = i + 1;
  if (month == 0 || text[at + 3] != ' ') return false;
  at += 4;
  if (!readNumber(text, at, 4, year) || at >= text.size() || text[at++] != ' ') return false;
  if (!readNumber(text, at, 2, hour) || at >= text.size() || text[at++] != ':') return false;
  if (!readNumber(text, at, 2, minute) || at >= text.size() || text[at++] != ':') return false;
  if (!readNumber(text, at, 2, second)) return false;
  // The rest must be exactly " GMT": another zone, a missing zone or trailing text fails, since
  // the sum below applies no offset.
  if (text.compare(at, std::string::npos, " GMT") != 0) return false;
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const int64_t days = daysFromCivil(year, month, static_cast<unsigned>(day));
  // Assigned as the last step, so a refused text leaves the caller's value alone. "Wed, 01 May
  // 2024 10:00:01 GMT" is day 19844, thus 1714557601 seconds and 1714557601000000 here.
  micros = ((days * 24 + hour) * 60 + minute) * 60 * 1000000 + second * 1000000;
  return true;
}

// "1700000000.12345": seconds, then up to 6 digits of the fraction.
bool parseTimestamp(const std::string& text, int64_t& micros) {
  size_t at = 0;
  int64_t seconds = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at >= 15) return false;
    seconds = seconds * 10 + (text[at] - '0');
    ++at;
  }
  // At least one digit must stand before the point, so an empty text and ".5" are both refused.
  if (at == 0) return false;
  int64_t fraction = 0;
  int digits = 0;
  // The fraction may be absent, and "1700000000." counts as a zero fraction. Any other character
  // after the seconds makes the whole text invalid.
  if (at < text.size()) {
    if (text[at++] != '.') return false;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return false;
      // Digits after the sixth are still checked to be digits but add nothing, so a finer fraction
      // is cut off, not rounded.
      if (digits < 6) {
        fraction = fraction * 10 + (c - '0');
        ++digits;
      }
    }
  }
  // Scales a short fraction up to microseconds. For "1700000000.12345" the loop above leaves 12345
  // with 5 digits, one more step makes it 123450, and the result is 1700000000123450.
  for (; digits < 6; ++digits) fraction *= 10;
  micros = seconds * 1000000 + fraction;
  return true;
}

// When an object was last written: the exact X-Timestamp where the store
// sends one, else Last-Modified (whole seconds, so coarse).
struct Stamp {
  // While this is false, micros means nothing and the comparison must not use it.
  bool known = false;
  bool coarse = false;
  int64_t micros = 0;
};

// Falls back to Last-Modified also when X-Timestamp is present but cannot be parsed. The parsers
// write micros on success alone, so a failed first attempt leaves nothing behind for the second.
Stamp stampOf(const TimeHeaders& headers) {
  Stamp s;
  if (!headers.timestamp.empty() && ImageDeleter::parseStoreTime(headers.timestamp, false, s.micros)) {
    s.known = true;
  } else if (!headers.lastModified.empty() &&
             ImageDeleter::parseStoreTime(headers.lastModified, true, s.micros)) {
    s.known = s.coarse = true;
  }
  return s;
}

// Rounds up to the next whole second and leaves a whole second as it is: 1700000000123450 becomes
// 1700000001, and 1700000001000000 becomes 1700000001 too.
int64_t ceilSeconds(int64_t micros) { return (micros + 999999) / 1000000; }

// True when the marker may have been written before (or with) the
// reference. Unknown times count as before: the image cannot be trusted.
bool markerPredates(const Stamp& marker, const Stamp& reference) {
  if (!marker.known || !reference.known) return true;
  // One coarse time is enough to bring both down to seconds, and an equal second counts as before.
  // A marker at second 1700000001 and a reference at 1700000000.12345 both give 1700000001, so the
  // marker predates. Rounding the reference down instead would put the marker after it, though the
  // two may lie within the same second.
  if (marker.coarse || reference.coarse)
    return ceilSeconds(marker.micros) <= ceilSeconds(reference.micros);
  // With two exact times, a marker even one microsecond later than the reference is accepted as
  // later.
  return marker.micros <= reference.micros;
}

}  // namespace

// Gives the file-local parsers a name that can be called from outside. On false, micros is left
// unchanged, because both parsers assign it as their last step.
bool ImageDeleter::parseStoreTime(const std::string& text, bool httpDate, int64_t& micros) {
  return httpDate ? parseHttpDate(text, micros) : parseTimestamp(text, micros);
}

// A GET of a small object with its time headers. 0 with exists false for a
// 404; the code of the failure otherwise.
static Response fetchWithTimes(ServerHandle* server, const std::string& container,
                               const std::string& object, TimeHeaders& times) {
  // The record is cleared before sending, so an answer that brings no time headers leaves both
  // texts empty and stampOf reports an unknown time. The sink keeps a bare pointer to times, which
  // therefore has to outlive the send; it belongs to the caller, so it does.
  StoreClient request(server);
  times = TimeHeaders();
  return request.send([&](Request& get) {
    if (const int rv = request.objectUrl(container, object, get.url)) return rv;
    if (const int rv = request.appendTokenHeader(get)) return rv;
    get.headerSink.callback = &collectTimeHeaders;
    get.headerSink.data = &times;
    return 0;
  });
}

// Has three outcomes that a caller must tell apart: a nonzero code, 0 with the body, and 0 without
// one when the store has no such object. An absent reference is normal here, so a test of the code
// alone does not show that one exists; an empty body is still a body.
ImageDeleter::ReferenceFetch ImageDeleter::fetchReference(const std::string& container,
                                                          const std::string& image,
                                                          const std::string& referrer) {
  if (!server_) return {kInvalid, std::nullopt};
  // Both names go into the object name, so both are checked before it is built and before any
  // request goes out.
  int rv = checkImageName(image, "fetchReference");
  if (rv == 0) rv = checkImageName(referrer, "fetchReference");
  if (rv != 0) return {rv, std::nullopt};
  const std::string object = StoreLayout::referenceObjectName(image, referrer);
  TimeHeaders times;
  Response answer = fetchWithTimes(server_, container, object, times);
  const int32_t status = answer.status;
  // The request's own code is looked at before the status, which is judged only once the request
  // itself succeeded.
  if (answer.code != 0) return {answer.code, std::nullopt};
  if (status == 200) return {0, std::move(answer.body)};
  if (status == 404) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "No reference object %s yet, HTTP code %d.",
                object.c_str(), status);
    return {0, std::nullopt};
  }
  const int code = mapUnexpected(status, answer.body);
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: failed to read reference object %s, HTTP code %d (rv = %d)",
              object.c_str(), status, code);
  return {code, std::nullopt};
}

int ImageDeleter::removeReference(const std::string& container, const std::string& image,
                                  const std::string& referrer) {
  if (!server_) return kInvalid;
  int rv = checkImageName(image, "removeReference");
  if (rv == 0) rv = checkImageName(referrer, "removeReference");
  if (rv != 0) return rv;
  return objects_.removeObject(container, StoreLayout::referenceObjectName(image, referrer));
}

// The marker is looked up first because its presence decides how the data objects are checked. The
// first failure ends the check and its code is returned.
int ImageDeleter::verifyInclusionSource(const std::string& container, const std::string& image,
                                        const std::string& referrer,
                                        const std::vector<std::string>& leaves,
                                        bool checkMarker) {
  if (!server_) return kInvalid;
  int rv = checkImageName(image, "verifyInclusionSource");
  if (rv == 0) rv = checkImageName(referrer, "verifyInclusionSource");
  if (rv != 0) return rv;
  log_.logmsg(hostSession_, SEV_PROGRESS, "Checking the data of image %s that image %s uses ...",
              image.c_str(), referrer.c_str());
  // The marker is read even with checkMarker false: that flag turns off just the comparison of
  // times, while marked is needed below in either case.
  const MarkerCheck marker = checkDeletionMarker(container, image, referrer, checkMarker);
  if (marker.rv != 0) return marker.rv;
  if (const int bad = checkDataObjects(container, image, referrer, leaves, marker.marked))
    return bad;
  log_.logmsg(hostSession_, SEV_PROGRESS, "The data of image %s that image %s uses is there.",
              image.c_str(), referrer.c_str());
  return 0;
}

ImageDeleter::MarkerCheck ImageDeleter::checkDeletionMarker(const std::string& container,
                                                            const std::string& image,
                                                            const std::string& referrer,
                                                            bool checkMarker) {
  // The deletion marker, asked for directly: a listing may not show one
  // written a moment ago.
  const std::string markerObject =
      StoreLayout::referenceObjectName(image, StoreLayout::deletionMarkerLeaf(image));
  TimeHeaders markerTimes;
  const Response markerAnswer = fetchWithTimes(server_, container, markerObject, markerTimes);
  int result = markerAnswer.code;
  const int32_t status = markerAnswer.status;
  if (result != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to read %s (rv = %d)",
                markerObject.c_str(), result);
    return {result, false};
  }
  const bool marked = status == 200;
  // Just 200 and 404 settle whether there is a marker. Any other status ends in an error, as
  // treating it as "no marker" would skip the comparison and trust the listing.
  if (!marked && status != 404) {
    const int code = mapUnexpected(markerAnswer);
    log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to read %s, HTTP code %d (rv = %d)",
                markerObject.c_str(), status, code);
    return {code, marked};
  }
  // The reference object is fetched for its write time alone, and only when there is a marker to
  // compare it with.
  if (marked && checkMarker) {
    const std::string referenceObject = StoreLayout::referenceObjectName(image, referrer);
    TimeHeaders referenceTimes;
    const Response referenceAnswer =
        fetchWithTimes(server_, container, referenceObject, referenceTimes);
    result = referenceAnswer.code;
    const int32_t referenceStatus = referenceAnswer.status;
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to read %s (rv = %d)",
                  referenceObject.c_str(), result);
      return {result, marked};
    }
    // Here a 404 is a failure, unlike in fetchReference: the reference must have been written
    // before this check runs, and without it there is no time to compare.
    if (referenceStatus != 200) {
      const int code = referenceStatus == 404
                           ? kNotFound
                           : mapUnexpected(referenceAnswer);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: reference object %s just written cannot be read, HTTP code %d "
                  "(rv = %d)",
                  referenceObject.c_str(), referenceStatus, code);
      return {code, marked};
    }
    // A deletion that wrote its marker before the reference existed did not
    // count this image's use: what it removed may be data used here.
    if (markerPredates(stampOf(markerTimes), stampOf(referenceTimes))) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image %s was deleted (%s) before image %s wrote its reference "
                  "object; the data it includes cannot be relied on (rv = %d)",
                  image.c_str(), markerObject.c_str(), referrer.c_str(), kNotFound);
      return {kNotFound, marked};
    }
  }
  // Reached with marked true when the marker is later than the reference or the comparison was not
  // asked for. The result is 0 then, but the data objects are still asked for one by one.
  return {0, marked};
}

int ImageDeleter::checkDataObjects(const std::string& container, const std::string& image,
                                   const std::string& referrer,
                                   const std::vector<std::string>& leaves, bool marked) {
  // The data objects: one listing of the image's objects. After a deletion
  // (a marker) a listing may still show removed objects, so each object is
  // then asked for itself.
  std::set<std::string> listed;
  // With a marker the set stays empty, so each leaf below falls through to a request of its own.
  if (!marked) {
    Response lastPage;
    if (const int bad = listImageObjects(container, image, listed, lastPage)) return bad;
  }

  // Stops at the first leaf that is gone or cannot be read, so the log names one object even if
  // several are missing.
  for (const std::string& leaf : leaves) {
    const std::string object = StoreLayout::objectName(image, leaf);
    if (listed.count(object) != 0) continue;
    // Not listed (a listing can lag behind an upload) or not to be trusted:
    // the object itself answers.
    unsigned char byte = 0;
    Response answer;
    {
      // One byte from offset 0 is asked for, because the status is all that counts. A store that
      // honours the range answers 206, one that sends the object as a whole answers 200, and both
      // prove that it exists.
      StoreClient request(server_);
      answer = request.downloadObject(container.c_str(), image.c_str(), leaf.c_str(), &byte, 0, 1);
    }
    const int result = answer.code;
    const int32_t status = answer.status;
    if (result == 0 && (status == 200 || status == 206)) {
      // The warning makes sense only without a marker; with one, nothing was listed in the first
      // place.
      if (!marked)
        log_.logmsg(hostSession_, SEV_WARNING,
                    "Warning: data object %s is not listed yet but exists", object.c_str());
      continue;
    }
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to read data object %s (rv = %d)",
                  object.c_str(), result);
      return result;
    }
    if (status == 404) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: data object %s, which image %s includes, is gone (rv = %d)",
                  object.c_str(), referrer.c_str(), kNotFound);
      return kNotFound;
    }
    const int code = mapUnexpected(answer);
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: failed to read data object %s, HTTP code %d (rv = %d)", object.c_str(),
                status, code);
    return code;
  }
  return 0;
}

}  // namespace Nimbulon
