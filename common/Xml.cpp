// XML on Xerces-C: counted process-wide start-up and a DOM parser that reads
// only the document it is given (no DTDs, no external entities, bounded
// entity expansion).
#include "common/Xml.h"

#include <cstring>
#include <exception>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XercesVersion.hpp>

#include "common/Codes.h"
#include "common/Log.h"
#include "host/sts_errors.h"

namespace Quillon { namespace Plugin { namespace Common {

namespace {

const char kUtf8[] = "UTF-8";

// Collects what the scanner reports instead of letting it print or throw.
class ParseErrorHandler : public xercesc::ErrorHandler {
 public:
  // Warnings do not count, so a document with nothing worse is still accepted by parseBuffer().
  void warning(const xercesc::SAXParseException&) override {}
  void error(const xercesc::SAXParseException& e) override { record(e); }
  void fatalError(const xercesc::SAXParseException& e) override { record(e); }
  void resetErrors() override {
    count_ = 0;
    first_.clear();
  }
  int count() const { return count_; }
  const std::string& first() const { return first_; }

 private:
  void record(const xercesc::SAXParseException& e) {
    // Only the first message is kept, as later errors are often just consequences of it; the count
    // goes on.
    if (count_++ == 0) {
      first_ = "line " + std::to_string(e.getLineNumber()) + " column " +
               std::to_string(e.getColumnNumber()) + ": " +
               Dom::instance()->xmlChToString(e.getMessage());
    }
  }
  int count_ = 0;
  std::string first_;
};

// The DOM parser with this library's safety settings; it also remembers
// whether its last parse succeeded, so that a half-built document is never
// handed out.
class GuardedDOMParser : public xercesc::XercesDOMParser {
 public:
  // The base class keeps plain pointers to handler_ and security_, which this object owns.
  GuardedDOMParser() {
    setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    setDoNamespaces(false);
    setDoSchema(false);
    setLoadExternalDTD(false);
    setSkipDTDValidation(true);
    setCreateEntityReferenceNodes(false);
#if _XERCES_VERSION >= 30200
    setDisableDefaultEntityResolution(true);
#endif
    // Listings never carry a document type; refusing one rules out entity
    // tricks of every kind (external files, network, expansion bombs).
    getScanner()->setDisallowDTD(true);
    setSecurityManager(&security_);
    setErrorHandler(&handler_);
  }
  ~GuardedDOMParser() override {
    // Members are destroyed before the base class, so the base must let go of both pointers here
    // or its destructor would hold dangling ones.
    setErrorHandler(nullptr);
    setSecurityManager(nullptr);
  }
  ParseErrorHandler& handler() { return handler_; }
  bool parsed = false;

 private:
  ParseErrorHandler handler_;
  xercesc::SecurityManager security_;
};

// The downcast is valid because the XmlParser constructor puts nothing but a GuardedDOMParser into
// parser_. A null pointer stays null.
GuardedDOMParser* guarded(xercesc::XercesDOMParser* p) { return static_cast<GuardedDOMParser*>(p); }

// Named at each use: the plug-in may name the log after the first line.
Log xmlLog() { return Log(Log::component().c_str()); }

}  // namespace

Dom* Dom::instance() {
  // Created once and never deleted, so objects destroyed late in process exit can still call
  // terminate().
  static Dom* dom = new Dom();
  return dom;
}

// Only a successful call counts as a user and must be matched by one terminate(). After a failure
// users_ is still 0, so the next caller tries the start-up again.
int Dom::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (users_ == 0) {
    try {
      xercesc::XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException& e) {
      xmlLog().logmsg(nullptr, SEV_ERROR, "Error: the XML library could not be started (rv = %d)",
                      Codes::kSoftware);
      return Codes::kSoftware;
    } catch (...) {
      xmlLog().logmsg(nullptr, SEV_ERROR, "Error: the XML library could not be started (rv = %d)",
                      Codes::kSoftware);
      return Codes::kSoftware;
    }
  }
  ++users_;
  return 0;
}

void Dom::terminate() {
  // The lock is held across the library's shutdown, so an initialize() in another thread waits and
  // then starts it afresh.
  std::lock_guard<std::mutex> lock(mutex_);
  if (users_ == 0) return;
  // With two parsers alive the count goes from 2 to 1 and the library stays up; only the last one
  // shuts it down.
  if (--users_ == 0) {
    try {
      xercesc::XMLPlatformUtils::Terminate();
    } catch (...) {
    }
  }
}

// Converts UTF-8 into the caller's buffer. size counts XMLCh units including the terminator, so
// ten ASCII characters with size 8 are cut to seven. Null text or a failed conversion gives an
// empty string.
XMLCh* Dom::stringToXMLCh(const char* text, XMLCh* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  // Terminated up front, so the early returns below leave a valid empty string.
  buffer[0] = 0;
  if (text == nullptr) return buffer;
  try {
    xercesc::TranscodeFromStr from(reinterpret_cast<const XMLByte*>(text), std::strlen(text), kUtf8);
    const XMLCh* converted = from.str();
    XMLSize_t length = from.length();
    if (converted == nullptr) return buffer;
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, converted, length * sizeof(XMLCh));
    buffer[length] = 0;
  } catch (...) {
    buffer[0] = 0;
  }
  return buffer;
}

// Returns UTF-8. Null input and a failed conversion both give an empty string, so callers building
// an error message need no handling of their own.
std::string Dom::xmlChToString(const XMLCh* text) {
  if (text == nullptr) return std::string();
  try {
    xercesc::TranscodeToStr to(text, kUtf8);
    if (to.str() == nullptr) return std::string();
    // The bytes belong to the transcoder object and are copied before it goes out of scope.
    return std::string(reinterpret_cast<const char*>(to.str()), to.length());
  } catch (...) {
    return std::string();
  }
}

// A constructor cannot return a code, so failure shows as a null parser_: parseBuffer() then
// reports that the library is not available. parser_ also records whether a terminate() is owed.
XmlParser::XmlParser(const sts_session_def_v7_t* session) : session_(session) {
  if (Dom::instance()->initialize() != 0) return;
  try {
    parser_.reset(new GuardedDOMParser());
  } catch (...) {
    parser_.reset();
    // Gives back the count taken above, because the destructor does so only when parser_ is set.
    Dom::instance()->terminate();
  }
}

XmlParser::~XmlParser() {
  if (parser_) {
    // The parser and its document go before the library they live in.
    parser_.reset();
    Dom::instance()->terminate();
  }
}

// Returns 0 only if no exception was thrown, the handler recorded no error and a document exists.
// Otherwise the reason is left in lastError_ and logged.
int XmlParser::parseBuffer(const char* data, size_t length) {
  lastError_.clear();
  GuardedDOMParser* parser = guarded(parser_.get());
  if (parser == nullptr) {
    lastError_ = "the XML library is not available";
  } else if (data == nullptr && length > 0) {
    lastError_ = "no data to parse";
  } else {
    // Cleared before parsing, so that a failure halfway leaves getDocument() returning null and
    // not a partial tree.
    parser->parsed = false;
    parser->handler().resetErrors();
    try {
      // The last argument leaves ownership of the bytes with the caller; they need to stay valid
      // until parse() returns. Null data with length 0 is passed on as an empty document.
      xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(data != nullptr ? data : ""),
                                        static_cast<XMLSize_t>(length), "response", false);
      parser->parse(source);
    } catch (const xercesc::SAXParseException& e) {
      lastError_ = "line " + std::to_string(e.getLineNumber()) + ": " +
                   Dom::instance()->xmlChToString(e.getMessage());
    } catch (const xercesc::XMLException& e) {
      lastError_ = Dom::instance()->xmlChToString(e.getMessage());
    } catch (const xercesc::DOMException& e) {
      lastError_ = "DOM error " + std::to_string(static_cast<int>(e.code)) + ": " +
                   Dom::instance()->xmlChToString(e.getMessage());
    } catch (const xercesc::OutOfMemoryException&) {
      lastError_ = "out of memory";
    } catch (const std::exception& e) {
      lastError_ = e.what();
    } catch (...) {
      lastError_ = "unknown exception";
    }
    // The handler does not throw, so parse() can return normally after an error; the recorded
    // count is what reveals it. An exception's own text takes precedence.
    if (lastError_.empty() && parser->handler().count() > 0) lastError_ = parser->handler().first();
    if (lastError_.empty() && parser->getDocument() == nullptr) lastError_ = "no document";
    if (lastError_.empty()) {
      parser->parsed = true;
      return 0;
    }
  }
  // Covers an exception that carried an empty message.
  if (lastError_.empty()) lastError_ = "unknown error";
  lastError_ = "Malformed XML: " + lastError_;
  // This search only adds a hint to the message. The refusal itself comes from the parser's
  // settings.
  if (data != nullptr && std::string(data, length).find("<!DOCTYPE") != std::string::npos)
    lastError_ += " (documents with a document type declaration are refused)";
  xmlLog().logmsg(session_, SEV_ERROR, "Error: %s (rv = %d)", lastError_.c_str(),
                  Codes::kSoftware);
  return Codes::kSoftware;
}

// Appends to values in document order without clearing it. No matching element is not an error: 0
// is returned and nothing is added. If an exception interrupts the loop, the values found so far
// remain.
int XmlParser::getAllValuesForElement(const char* element, std::vector<std::string>& values) {
  xercesc::DOMDocument* document = getDocument();
  if (document == nullptr || element == nullptr) {
    lastError_ = "no parsed document";
    return Codes::kSoftware;
  }
  try {
    xercesc::TranscodeFromStr name(reinterpret_cast<const XMLByte*>(element), std::strlen(element),
                                   kUtf8);
    xercesc::DOMNodeList* nodes = document->getElementsByTagName(name.str());
    if (nodes == nullptr) return 0;
    // getLength() of a deep node list walks the whole tree: taken once, so a
    // listing of n names costs O(n), not O(n^2).
    const XMLSize_t count = nodes->getLength();
    for (XMLSize_t i = 0; i < count; ++i) {
      xercesc::DOMNode* node = nodes->item(i);
      // The text content includes that of nested elements, so <a>x<b>y</b></a> yields "xy" for a.
      // An empty element still adds an empty string, which keeps one value per element found.
      if (node != nullptr) values.push_back(Dom::instance()->xmlChToString(node->getTextContent()));
    }
  } catch (const xercesc::DOMException& e) {
    lastError_ = "DOM error: " + Dom::instance()->xmlChToString(e.getMessage());
    return Codes::kSoftware;
  } catch (const xercesc::XMLException& e) {
    lastError_ = Dom::instance()->xmlChToString(e.getMessage());
    return Codes::kSoftware;
  } catch (...) {
    lastError_ = "unknown exception";
    return Codes::kSoftware;
  }
  return 0;
}

// The document belongs to the parser: callers must not release it or use it after this XmlParser
// is gone. Null means no parser or no successful parse.
xercesc::DOMDocument* XmlParser::getDocument() const {
  GuardedDOMParser* parser = guarded(parser_.get());
  if (parser == nullptr || !parser->parsed) return nullptr;
  return parser->getDocument();
}

}}}  // namespace Quillon::Plugin::Common
