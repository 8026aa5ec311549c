// Paged listings against a peer that ignores the marker (every listing
// answered with the same full page), pages that do not move past the
// marker, and answers of several MiB that must reach the log only as an
// excerpt.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/LogExcerpt.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using nimbtest::CloudRoles;
using nimbtest::HttpReply;
using cloudtest::containerListing;
using cloudtest::objectListing;
using nimbtest::ReceivedRequest;

const char kContainer[] = "c1";
const char kAccountPath[] = "/v1/AUTH_test";
// Stands for the account's container listing among listing prefixes.
const char kAccount[] = "<account>";

std::string decode(const std::string& text) { return cloudtest::percentDecode(text); }

// "GET c1/X/BLOCK_MAP_FILE" for object requests; "LIST <prefix>" (or
// "LIST <account>") for listings.
std::string what(const ReceivedRequest& r) {
  bool listing = false;
  nimbtest::queryParam(r.query, "format", &listing);
  const std::string path = decode(r.path);
  if (r.method == "GET" && listing)
    return path == kAccountPath ? std::string("LIST ") + kAccount
                                : "LIST " + nimbtest::queryParam(r.query, "prefix");
  const std::string account = std::string(kAccountPath) + "/";
  return r.method + " " + (path.compare(0, account.size(), account) == 0
                               ? path.substr(account.size())
                               : path);
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> names;
  char buffer[32];
  for (int i = from; i < to; ++i) {
    std::snprintf(buffer, sizeof buffer, "%05d", i);
    names.push_back(prefix + buffer);
  }
  return names;
}

// The one full page that a marker-ignoring peer gives for a listing.
std::string fullPage(const std::string& listing) {
  if (listing == kAccount) return containerListing(numbered("c", 0, 10000));
  const std::string stem = listing.empty() || listing.back() == '/' ? listing : listing + "/";
  return objectListing(numbered(stem + "o", 0, 10000));
}

class ListingGuardTest : public cloudtest::ScriptedStoreTest {
 protected:
  // The listing `ignored` is answered with the same full page whatever its
  // marker; other requests by their what() key, else listings 204 and
  // objects 404.
  void serve(const std::string& ignored, std::vector<std::pair<std::string, HttpReply>> routes) {
    https_.setHandler([ignored, routes](const ReceivedRequest& r) {
      const std::string key = what(r);
      if (key == "LIST " + ignored) return HttpReply::answer(200, fullPage(ignored));
      for (const auto& [k, reply] : routes)
        if (k == key) return reply;
      return HttpReply::answer(key.compare(0, 5, "LIST ") == 0 ? 204 : 404);
    });
  }

  size_t count(const std::function<bool(const ReceivedRequest&)>& match) const {
    size_t n = 0;
    for (const auto& r : https_.requests()) n += match(r) ? 1 : 0;
    return n;
  }

  int deleteImage(const std::string& name) {
    return api_->deleter.deleteImage(kContainer, name);
  }
};

// Every paged listing of the plug-in, each reached through the operation
// that uses it: the second, repeated page ends the operation with kProtocol,
// a line naming the listing and the marker, and nothing written or deleted.
TEST_F(ListingGuardTest, PeerIgnoringTheMarkerEndsEveryListing) {
  const HttpReply blockMap = HttpReply::answer(200, "0:0:0:10\n1:10:0:10\n");
  struct Case {
    const char* name;
    std::string ignored;  // the listing whose marker the peer ignores
    std::vector<std::pair<std::string, HttpReply>> routes;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"ListContainers", kAccount, {},
       [&] {
         std::vector<std::string> names;
         const int rv = api_->containers.listContainers(names);
         EXPECT_TRUE(names.empty());
         return rv;
       }},
      {"ListImages", "", {},
       [&] {
         std::vector<std::string> names;
         const int rv = api_->containers.listImages(kContainer, names);
         EXPECT_TRUE(names.empty());
         return rv;
       }},
      {"DeleteImageReferenceListing", "X/REFERENCES",
       {{"GET c1/X/BLOCK_MAP_FILE", blockMap}},
       [&] { return deleteImage("X"); }},
      {"DeleteUnreferencedImageObjectListing", "X/",
       {{"GET c1/X/BLOCK_MAP_FILE", blockMap}},
       [&] { return deleteImage("X"); }},
      {"DeleteReferencedImageObjectListing", "X/",
       {{"LIST X/REFERENCES", HttpReply::answer(200, objectListing({"X/REFERENCES/Y"}))},
        {"GET c1/X/BLOCK_MAP_FILE", blockMap},
        {"GET c1/X/REFERENCES/Y", HttpReply::answer(200, "Y:1:0:10\n")}},
       [&] { return deleteImage("X"); }},
      {"DeleteAllObjects", "X/", {},
       [&] {
         Nimbulon::Response listing;
         return api_->deleter.deleteAllObjects(kContainer, "X", listing);
       }},
      // The share of Y cannot be read and X holds no other reference: X is
      // to go whole, after the listing of its objects.
      {"FinishDeferredDeleteObjectListing", "X/",
       {{"LIST X/REFERENCES",
         HttpReply::answer(200, objectListing({"X/REFERENCES/X_DELETED", "X/REFERENCES/Y"}))},
        {"GET c1/X/REFERENCES/Y", HttpReply::answer(200, "not a reference line\n")}},
       [&] { return api_->deleter.finishDeferredDelete(kContainer, "X", "Y"); }},
      {"VerifyInclusionSource", "X/", {},
       [&] { return api_->deleter.verifyInclusionSource(kContainer, "X", "Y", {"0", "1"}, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    https_.reset();
    serve(c.ignored, c.routes);
    nimbtest::LogCapture log;
    EXPECT_EQ(c.run(), kProtocol) << log.all().substr(0, 4000);
    const std::string key = "LIST " + c.ignored;
    EXPECT_EQ(count([&](const ReceivedRequest& r) { return what(r) == key; }), 2u);
    EXPECT_EQ(count([](const ReceivedRequest& r) { return r.method != "GET"; }), 0u);
    const std::string last = c.ignored == kAccount ? "c09999"
                             : c.ignored.empty()   ? "o09999"
                             : c.ignored.back() == '/' ? c.ignored + "o09999"
                                                       : c.ignored + "/o09999";
    EXPECT_EQ(log.count("did not move past marker '" + last + "'", 4), 1u)
        << log.all().substr(0, 4000);
    if (c.ignored != kAccount) {
      EXPECT_EQ(log.count("container 'c1' (prefix '" + c.ignored + "')", 4), 1u);
    }
  }
}

// What the page after a full one must be: past the marker at both ends. A
// page that only starts past it would move the next marker backwards.
TEST_F(ListingGuardTest, PageAfterTheMarkerMustLieBeyondIt) {
  struct Case {
    const char* name;
    std::vector<std::string> second;
    int code;
    size_t names;
  };
  const Case cases[] = {
      {"Honest", numbered("c", 10000, 10005), 0, 10005},
      {"EmptyPageEnds", {}, 0, 10000},
      {"RepeatsTheMarker", {"c09999", "c10000"}, kProtocol, 0},
      {"StartsBeforeTheMarker", numbered("c", 5000, 15000), kProtocol, 0},
      {"EndsBeforeTheMarker", {"c10000", "c00001"}, kProtocol, 0},
      // Bytes compare unsigned, as the store sorts: "\xc3..." lies past "c".
      {"NonAsciiPastTheMarker", {"c\xc3\xa9"}, 0, 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    https_.reset();
    https_.enqueue(HttpReply::answer(200, containerListing(numbered("c", 0, 10000))));
    https_.enqueue(HttpReply::answer(200, containerListing(c.second)));
    std::vector<std::string> names;
    EXPECT_EQ(api_->containers.listContainers(names), c.code);
    EXPECT_EQ(names.size(), c.names);
    EXPECT_EQ(https_.requestCount(), 2u);
  }
}

// An answer of several MiB leaves only bounded lines in the log; each named
// line still begins with its documented text, and keeps the answer's start
// and its length.
TEST_F(ListingGuardTest, HugeAnswersAreLoggedAsAnExcerpt) {
  const std::string filler(3 << 20, 'z');
  struct Case {
    const char* name;
    HttpReply reply;
    std::function<void()> run;
    std::vector<std::string> lines;  // documented beginnings of the lines that quote it
  };
  const Case cases[] = {
      {"UnparsableListing", HttpReply::answer(200, "<account><container>" + filler),
       [&] {
         std::vector<std::string> names;
         EXPECT_EQ(api_->containers.listContainers(names), kSystem);
       },
       {"response from Nimbulon :<account>", "But server response could not be parsed: <account>"}},
      {"ErrorPage", HttpReply::answer(400, "<html><body>" + filler + "</body></html>"),
       [&] {
         Nimbulon::Response answer;
         EXPECT_NE(api_->objects.downloadFile(kContainer, "X", "IMAGE_PROPERTIES", answer), 0);
       },
       {"xml_string(<html><body>zzz", "error message (zzz"}},
      {"BlockMap", HttpReply::answer(200, "0:0:0:10\n" + filler),
       [&] {
         Nimbulon::ObjectTransfer::FetchedBlockMap map;
         api_->objects.fetchBlockMap(kContainer, "X", map);
       },
       {"Nimbulon GET Response xml(0:0:0:10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    https_.reset();
    https_.setHandler([&c](const ReceivedRequest&) { return c.reply; });
    nimbtest::LogCapture log;
    c.run();
    for (const auto& line : log.lines())
      EXPECT_LE(line.text.size(), 4096u) << line.text.substr(0, 200);
    for (const std::string& start : c.lines) {
      size_t found = 0;
      for (const auto& line : log.lines()) {
        const size_t at = line.text.find(start);
        if (at == std::string::npos) continue;
        ++found;
        // The whole answer (or the error text inside it) is at least 3 MiB.
        const size_t cut = line.text.find("... (", at);
        ASSERT_NE(cut, std::string::npos) << line.text.substr(0, 200);
        const unsigned long bytes = std::stoul(line.text.substr(cut + 5));
        EXPECT_GE(bytes, filler.size()) << line.text.substr(cut);
        EXPECT_NE(line.text.find(" bytes)", cut), std::string::npos);
      }
      EXPECT_GE(found, 1u) << start;
    }
  }
}

TEST(LogExcerptTest, CutsLongTextsOnly) {
  EXPECT_EQ(Nimbulon::logExcerpt(std::string("short"), 8), "short");
  EXPECT_EQ(Nimbulon::logExcerpt(std::string("12345678"), 8), "12345678");
  EXPECT_EQ(Nimbulon::logExcerpt(std::string("123456789"), 8), "12345678... (9 bytes)");
  // No UTF-8 character is split: "é" (two bytes) straddling the cut goes whole.
  EXPECT_EQ(Nimbulon::logExcerpt(std::string("1234567\xc3\xa9"), 8), "1234567... (9 bytes)");
  EXPECT_EQ(Nimbulon::logExcerpt(static_cast<const char*>(nullptr)), "");
}

}  // namespace
