// The cloud operations against a scripted HTTPS server: the exact statuses,
// bodies and failures that the real store cannot be made to give, and what
// the operations send (or do not send) in answer.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "common/BlockMap.h"
#include "engine/ImagePaths.h"
#include "host/stspi.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/TestHttpsServer.h"
#include "transport/MetadataCodec.h"
#include "transport/StoreClient.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;
using nimbtest::CloudRoles;
using nimbtest::HttpReply;
using cloudtest::containerListing;
using cloudtest::objectListing;
using nimbtest::ReceivedRequest;

// Expected strings such as "GET c1/X/0" spell this name out by hand, so changing it here means
// changing them too.
const char kContainer[] = "c1";
// The token the client holds before any login. The expired-token test compares its first request
// with this value and its last with the token from the login, so it must equal the one the base
// fixture hands out.
const char kToken[] = "AUTH_tk5ecret70ken";

std::string decode(const std::string& text) { return cloudtest::percentDecode(text); }

// "GET c1/X/BLOCK_MAP_FILE": method and the decoded path below the account.
std::string what(const ReceivedRequest& r) {
  // The slash at the end matters: a path outside the account keeps its full form, so a login shows
  // up as "GET /auth/v1.0". The query is left out of the result, which is why a container listing
  // and a plain GET of the container both read "GET c1"; a test that must tell them apart looks at
  // the request's query instead.
  const std::string account = "/v1/AUTH_test/";
  std::string path = decode(r.path);
  if (path.compare(0, account.size(), account) == 0) path = path.substr(account.size());
  return r.method + " " + path;
}

// Transfers of one request answered `status` every time: the answers that
// say "try again" are sent 10 times in all, any other once.
size_t triesFor(int status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504:
      // Ten transfers mean nine waits between them, the length of the wait lists that the retry
      // tests expect. Tests that queue ten 503 replies by hand rely on the same number.
      return 10;
    default:
      return 1;
  }
}

// Requests the client sends for one call answered `status` every time by a
// store whose logins succeed: a refused token is sent once more after one
// login.
size_t requestsFor(int status) {
  // The 3 counts the refused request, the login and the request sent again, since the server
  // records logins too. So 401 gives 3, 503 gives 10 and 404 gives 1. Which statuses count as a
  // refusal is asked of the client's own function, so this expectation follows it.
  return Nimbulon::refusesAuthorization(status) ? 3 : triesFor(status);
}

// Each name `times` times in a row.
std::vector<std::string> repeated(const std::vector<std::string>& names, size_t times) {
  // The copies of one name stay together: {A, B} twice gives A, A, B, B and not A, B, A, B. That
  // is the order on the wire when an operation uses up its tries before the next one starts.
  std::vector<std::string> out;
  for (const auto& n : names) out.insert(out.end(), times, n);
  return out;
}

// Makes the names for from up to, but not including, to; an empty range gives no names. The format
// must hold exactly one int conversion. The zero padding of "%05d" keeps text order equal to
// number order ("c09999" before "c10000"), which the paging tests need because the last name of a
// page becomes the next marker.
std::vector<std::string> numbered(const char* format, int from, int to) {
  std::vector<std::string> names;
  char buffer[64];
  for (int i = from; i < to; ++i) {
    std::snprintf(buffer, sizeof buffer, format, i);
    names.push_back(buffer);
  }
  return names;
}

// A test scripts the server through route(), a handler or a queue of replies, runs an operation of
// api_, and then reads back through sent() or the recorded requests what really went out. The
// server outlives one case, so loops call reset() before each case that counts requests from zero.
class ScriptedServerTest : public cloudtest::ScriptedStoreTest {
 protected:
  // Making the handle sends nothing to the server, so tests may create it before they count
  // requests. The caller owns it.
  std::unique_ptr<Nimbulon::ImageHandle> image(const std::string& name) {
    return cloudtest::makeImage(server_.get(), kContainer, name);
  }

  // Answers by "METHOD decoded-path" (see what()); everything else is 404.
  void route(std::vector<std::pair<std::string, HttpReply>> routes) {
    // The routes are captured by value because the handler runs long after the caller's list is
    // gone.
    https_.setHandler([routes](const ReceivedRequest& r) {
      const std::string key = what(r);
      // The first match wins, so a second entry with the same key is not reached. Since the key
      // has no query, every listing of the container gets the one "GET c1" reply, whatever its
      // prefix or marker.
      for (const auto& [k, reply] : routes)
        if (k == key) return reply;
      return HttpReply::answer(404);
    });
  }

  // Holds every recorded request in order, with repeated tries and logins included, so a
  // comparison with a full list also proves that nothing else was sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : https_.requests()) out.push_back(what(r));
    return out;
  }
};

// Every row of the status table, through an operation that maps every
// answer it does not name; the answers that say "try again" are mapped after
// the last of their 10 tries.
TEST_F(ScriptedServerTest, StatusRowsThroughAPropertyFetch) {
  struct Row {
    int status;
    int code;
  };
  // Of the 2xx answers just 200 and 204 count as success for this operation; 201, 202, 203, 205,
  // 206, 207 and 299 must end as kSystem. Treating the whole 2xx range as success would break
  // those rows.
  const Row rows[] = {
      {200, 0},        {204, 0},        {201, kSystem},  {202, kSystem},  {203, kSystem},
      {205, kSystem},  {206, kSystem},  {300, kSystem},  {301, kSystem},  {302, kSystem},
      {303, kSystem},  {304, kSystem},  {305, kSystem},  {307, kSystem},  {400, kInvalid},
      {405, kInvalid},  {406, kInvalid},  {409, kInvalid},  {413, kInvalid},  {417, kInvalid},
      {501, kInvalid},  {505, kInvalid},  {401, kAuth},  {402, kAuth},  {403, kAuth},
      {407, kAuth},  {404, kNotFound},  {408, kAborted},  {500, kSystem},  {502, kProtocol},
      {503, kShutDown},  {504, kAborted},  {207, kSystem},  {299, kSystem},  {306, kSystem},
      {308, kSystem},  {418, kSystem},  {422, kSystem},  {429, kConnectionLimit},  {506, kSystem},
      {507, kNoSpace},  {599, kSystem},
  };
  for (const Row& row : rows) {
    https_.reset();
    // The row's status goes to the operation's own requests while a login still succeeds. That
    // lets a refused row reach its third request, the repeated fetch with the new token, before
    // the code is judged.
    answerWithLogins([&row](const ReceivedRequest&) { return HttpReply::answer(row.status); });
    ImageProperties props;
    EXPECT_EQ(api_->objects.fetchImageProperties(kContainer, "img", props, false), row.code)
        << row.status;
    EXPECT_EQ(https_.requestCount(), requestsFor(row.status)) << row.status;
  }
}

TEST_F(ScriptedServerTest, HtmlErrorPageReachesTheLog) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  // In the first body the title does not reach the message, and the two text lines are joined by
  // one blank. The second body is no markup at all: its text appears in the parse error line and
  // the message part stays empty. The code in brackets is the one returned, kShutDown.
  const Case cases[] = {
      {"<html><head><title>Service Unavailable</title></head><body>\nLine one\nLine two\n"
       "</body></html>",
       {"Error: server error code (503), error message (Line one Line two), returning (2060023)"}},
      {"Service down",
       {"Error parsing http data (Service down)",
        "Error: server error code (503), error message (), returning (2060023)"}},
  };
  for (const Case& c : cases) {
    https_.reset();
    https_.setHandler([&c](const ReceivedRequest&) { return HttpReply::answer(503, c.body); });
    nimbtest::LogCapture log;
    std::vector<std::string> names;
    EXPECT_EQ(api_->containers.listContainers(names), kShutDown);  // after the last of 10 tries
    EXPECT_EQ(https_.requestCount(), 10u);
    // One line for ten transfers: the error is reported for the operation as a whole, not for
    // every try.
    for (const auto& line : c.lines) EXPECT_EQ(log.count(line, 3), 1u) << line << log.all();
    EXPECT_EQ(log.count("Error getting containers, HTTP code 503, server response: " + c.body, 4),
              1u)
        << log.all();
  }
}

TEST_F(ScriptedServerTest, ListContainersPages) {
  // The list of queries fixes two things at once: how many requests are sent and which marker each
  // of them carries.
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    int code;
    size_t names;
    std::vector<std::string> queries;
  };
  // A page of 10000 names counts as full and leads to a further request; a shorter one ends the
  // listing.
  const auto page = [](int from, int to) {
    return HttpReply::answer(200, containerListing(numbered("c%05d", from, to)));
  };
  // In the case of 25000 names the first two pages are full, so their last names c09999 and c19999
  // become the next markers. The third page has 5000 names and ends the listing without a fourth
  // request. A full page that happens to be the last costs one more request, answered 204.
  const Case cases[] = {
      {"NoContainers", {HttpReply::answer(204)}, 0, 0, {"format=xml"}},
      {"ShortPage", {page(0, 3)}, 0, 3, {"format=xml"}},
      {"FullPageThenNoContent",
       {page(0, 10000), HttpReply::answer(204)},
       0,
       10000,
       {"format=xml", "format=xml&marker=c09999"}},
      {"TwentyFiveThousand",
       {page(0, 10000), page(10000, 20000), page(20000, 25000)},
       0,
       25000,
       {"format=xml", "format=xml&marker=c09999", "format=xml&marker=c19999"}},
      {"EmptyAccountPage", {HttpReply::answer(200, containerListing({}))}, 0, 0, {"format=xml"}},
      {"EmptyBody", {HttpReply::answer(200)}, kSystem, 0, {"format=xml"}},
      {"UnparsableBody", {HttpReply::answer(200, "<account><container>")}, kSystem, 0,
       {"format=xml"}},
      {"FailureOnSecondPageClearsNames",
       {page(0, 10000), HttpReply::answer(404)},
       kNotFound,
       0,
       {"format=xml", "format=xml&marker=c09999"}},
      {"UnavailableSecondPageAfterItsTries",
       [&] {
         // Ten replies of 503 are needed to use up every try of the second page; with fewer
         // queued, the later tries would not get the status under test.
         std::vector<HttpReply> r{page(0, 10000)};
         r.insert(r.end(), 10, HttpReply::answer(503));
         return r;
       }(),
       kShutDown,
       0,
       [] {
         // A repeated try asks for the same page again, so the marker does not change: one query
         // without it and ten equal ones, 11 requests in all.
         std::vector<std::string> q{"format=xml"};
         q.insert(q.end(), 10, "format=xml&marker=c09999");
         return q;
       }()},
      {"RedirectIsNoSuccess", {HttpReply::answer(301)}, kSystem, 0, {"format=xml"}},
  };
  for (const Case& c : cases) {
    https_.reset();
    for (const auto& r : c.replies) https_.enqueue(r);
    // The entry put in beforehand shows that listContainers() replaces the caller's list, also on
    // failure, where the expected size is 0. listImages() differs: it keeps what the list already
    // holds.
    std::vector<std::string> names{"old"};
    EXPECT_EQ(api_->containers.listContainers(names), c.code) << c.name;
    EXPECT_EQ(names.size(), c.names) << c.name;
    // The size alone would not show that the pages were joined in order; the last name does.
    if (c.names == 25000) {
      EXPECT_EQ(names[24999], "c24999");
    }
    std::vector<std::string> queries;
    for (const auto& r : https_.requests()) queries.push_back(r.query);
    EXPECT_EQ(queries, c.queries) << c.name;
  }
}

TEST_F(ScriptedServerTest, CreateLsuAnswers) {
  struct Case {
    HttpReply reply;
    int code;
    const char* line;
    int severity;
  };
  // The number in each line is the returned code: 2060017 stands with kSystem, 2060029 with kAuth,
  // 2060031 with kNoSpace and 2060019 with kNetwork. A container that exists already (202) is a
  // success, while 200 and 204, fine for other operations, are failures here.
  const Case cases[] = {
      {HttpReply::answer(201), 0, "Successfully created lsu c1, HTTP code 201.", 3},
      {HttpReply::answer(202), 0, "Lsu c1 already exists, HTTP code 202.", 3},
      {HttpReply::answer(200), kSystem,
       "LSU creation failed for lsu c1, HTTP code 200, error returned (2060017).", 4},
      {HttpReply::answer(204), kSystem,
       "LSU creation failed for lsu c1, HTTP code 204, error returned (2060017).", 4},
      {HttpReply::answer(403), kAuth,
       "LSU creation failed for lsu c1, HTTP code 403, error returned (2060029).", 4},
      {HttpReply::answer(507), kNoSpace,
       "LSU creation failed for lsu c1, HTTP code 507, error returned (2060031).", 4},
      // The network stayed down through every try: the socket error itself.
      {HttpReply::drop(), kNetwork, "error returned (2060019).", 4},
  };
  for (const Case& c : cases) {
    https_.reset();
    answerWithLogins([&c](const ReceivedRequest&) { return c.reply; });
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->containers.createLsu(kContainer), c.code) << c.line;
    EXPECT_EQ(log.count(c.line, c.severity), 1u) << log.all();
  }
  // The server is not reset after the loop, so this is the first PUT of the last case, whose
  // connection was dropped. A new case put at the end of the table changes which request is looked
  // at here.
  const ReceivedRequest put = https_.requests().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header(std::string("X-Container-Meta-") + Nimbulon::kContainerTagName), "1");
}

TEST_F(ScriptedServerTest, DeleteLsuAnswers) {
  struct Case {
    int status;
    int code;
    const char* line;
    int severity;
  };
  // A missing container gives kFileNotFound, not the kNotFound that the object operations return
  // for 404. The answers 404 and 409 have a line of their own at severity 3; answers the operation
  // does not name get the general failure line at severity 4.
  const Case cases[] = {
      {204, 0, "Successfully deleted lsu c1, HTTP code 204.", 3},
      {404, kFileNotFound, "Container was not found, HTTP code 404.", 3},
      {409, kInvalid, "Container c1 is not empty, HTTP code 409.", 3},
      {200, kSystem, "LSU deletion failed for lsu c1, HTTP code 200, error returned (2060017).", 4},
      {503, kShutDown, "LSU deletion failed for lsu c1, HTTP code 503, error returned (2060023).", 4},
  };
  for (const Case& c : cases) {
    https_.reset();
    // No row here refuses the token, so no login takes place. A plain handler is enough, and
    // triesFor() gives the full request count.
    https_.setHandler([&c](const ReceivedRequest&) { return HttpReply::answer(c.status); });
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->containers.deleteLsu(kContainer), c.code) << c.status;
    EXPECT_EQ(https_.requestCount(), triesFor(c.status)) << c.status;
    EXPECT_EQ(log.count(c.line, c.severity), 1u) << log.all();
    EXPECT_EQ(https_.lastRequest().method, "DELETE");
  }
}

// The store's counts of a container come from one HEAD: no listing is sent
// for them.
TEST_F(ScriptedServerTest, ContainerCountsComeFromOneHead) {
  https_.enqueue(HttpReply::answer(204)
                     .header("X-Container-Bytes-Used", "1073744292")
                     .header("X-Container-Object-Count", "104"));
  ImageProperties properties;
  ASSERT_EQ(api_->objects.fetchContainerCounts(kContainer, properties), 0);
  EXPECT_EQ(https_.requestCount(), 1u);
  EXPECT_EQ(https_.lastRequest().method, "HEAD");
  EXPECT_EQ(properties.containerBytes, 1073744292u);
  EXPECT_EQ(properties.containerObjects, 104u);
  EXPECT_TRUE(properties.containerCounted);
}

TEST_F(ScriptedServerTest, ContainerTag) {
  const std::string tagHeader = std::string("X-Container-Meta-") + Nimbulon::kContainerTagName;
  struct Case {
    const char* name;
    HttpReply reply;
    int code;
  };
  // The tag must be exactly "1": both "0" and "11" are turned down, so neither a test for presence
  // nor a comparison of the first character would do. A wrong tag and a refused token share the
  // code kAuth, while a container that is not found gives kSoftware.
  const Case cases[] = {
      {"TagOne", HttpReply::answer(204).header(tagHeader, "1"), 0},
      {"TagOneWithContent", HttpReply::answer(200, "<container/>").header(tagHeader, "1"), 0},
      {"TagMissing", HttpReply::answer(204).header("X-Container-Meta-Other", "1"), kAuth},
      {"TagZero", HttpReply::answer(204).header(tagHeader, "0"), kAuth},
      {"TagOtherValue", HttpReply::answer(204).header(tagHeader, "11"), kAuth},
      {"ContainerMissing", HttpReply::answer(404), kSoftware},
      // A refused token reads as one, so that the caller logs in again.
      {"TokenRefused", HttpReply::answer(401), kAuth},
      // A failed transfer keeps its code; a store that stays unavailable
      // through every try is still an answer.
      {"NetworkDown", HttpReply::drop(), kNetwork},
      {"Unavailable", HttpReply::answer(503), kSoftware},
  };
  for (const Case& c : cases) {
    https_.reset();
    answerWithLogins([&c](const ReceivedRequest&) { return c.reply; });
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->containers.checkContainerTag(kContainer), c.code) << c.name;
    // Holds for the refused token as well: the login comes between the two checks, so the last
    // request is the repeated check and not the login.
    EXPECT_EQ(what(https_.lastRequest()), "GET c1") << c.name;
    if (c.code != 0) {
      // A 204 without the right tag is an answer that was read and judged, so this line is not
      // logged for it. Every other failing case must log it once, however many tries were made.
      EXPECT_EQ(log.count("Metadata does not exists for container c1 (rv = ", 4),
                c.reply.status == 204 ? 0u : 1u)
          << c.name << log.all();
    }
    if (c.code == 0) {
      EXPECT_EQ(log.count("Container c1 is recognized as Quillon container.", 3), 1u);
    }
    // The log and the caller see different codes here: the lines carry 2060013, the code of the
    // 404 itself, while checkContainerTag() returns kSoftware.
    if (c.reply.status == 404) {
      EXPECT_EQ(log.count("Metadata does not exists for container c1 (rv = 2060013)", 4), 1u);
      EXPECT_EQ(log.count("Error getting image properties, HTTP code 404", 3), 1u);
    }
  }
}

// An image created after the token expired: the store refuses the container
// tag check's token, so the client logs in again and sends the check once
// more, with the new token; it finds the tag.
TEST_F(ScriptedServerTest, ContainerTagCheckAfterAnExpiredTokenLogsInAgain) {
  const std::string tagHeader = std::string("X-Container-Meta-") + Nimbulon::kContainerTagName;
  // The three replies are queued in the order of the requests they answer: the refused check, the
  // login, the repeated check.
  https_.enqueue(HttpReply::answer(401, "<html><body>token expired</body></html>"));
  // The storage URL leads back to this server and the same account; otherwise the repeated check
  // would go elsewhere or would not read as "GET c1".
  https_.enqueue(HttpReply::answer(200)
                     .header("X-Storage-Url", https_.baseUrl() + "/v1/AUTH_test")
                     .header("X-Auth-Token", "AUTH_tkFRESH"));
  https_.enqueue(HttpReply::answer(204).header(tagHeader, "1"));
  EXPECT_EQ(api_->containers.checkContainerTag(kContainer), 0);
  const auto requests = https_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(what(requests[0]), "GET c1");
  // The first check must use the old token, which proves that the login was caused by the refusal
  // and not made beforehand.
  EXPECT_EQ(requests[0].header("X-Auth-Token"), kToken);
  EXPECT_EQ(requests[1].path, "/auth/v1.0");
  EXPECT_EQ(what(requests[2]), "GET c1");
  EXPECT_EQ(requests[2].header("X-Auth-Token"), "AUTH_tkFRESH");
}

// One cloud operation per kind of transfer, each with the answer that means
// success for it.
struct CloudOp {
  const char* name;
  int success;
  // Takes the roles and the handle as arguments and captures nothing from a test, so one list can
  // be run against many servers states and a fresh handle each time.
  std::function<int(CloudRoles&, Nimbulon::ImageHandle&)> run;
};

// The upload and the ranged download both deal in four bytes, which fits the four-byte body that
// the retry test sends with a success.
std::vector<CloudOp> cloudOps() {
  return {
      {"fetchImageProperties", 200,
       [](CloudRoles& api, Nimbulon::ImageHandle&) {
         ImageProperties props;
         return api.objects.fetchImageProperties(kContainer, "X", props, false);
       }},
      {"uploadDataObject", 201,
       [](CloudRoles& api, Nimbulon::ImageHandle& img) {
         Nimbulon::ObjectTransfer::StoredObject stored;
         return api.objects.uploadDataObject(kContainer, img.baseName(), 0, 0, "data", 4, stored);
       }},
      {"downloadRange", 206,
       [](CloudRoles& api, Nimbulon::ImageHandle& img) {
         // Four bytes are asked for, as many as the success body "abcd" holds.
         char buffer[4];
         return api.objects.downloadRange(kContainer, img.baseName(), "0", buffer, 0, 4);
       }},
      {"downloadFile", 200,
       [](CloudRoles& api, Nimbulon::ImageHandle&) {
         Nimbulon::Response answer;
         return api.objects.downloadFile(kContainer, "X", "BLOCK_MAP_FILE", answer);
       }},
  };
}

// Answers that say "try again", through the cloud operations: recovered on
// the next try, or mapped by their status after the last of 10 tries with
// the back-off waits recorded. Other answers are judged at once.
TEST_F(ScriptedServerTest, TryAgainAnswersThroughTheCloudOperations) {
  struct Row {
    int status;
    int code;  // after the last try
  };
  // The first six statuses are tried again; 400, 401, 404 and 409 are not. 401 is a case of its
  // own, since it leads to a login instead of a wait.
  const Row rows[] = {{500, kSystem}, {502, kProtocol}, {503, kShutDown}, {504, kAborted},
                      {408, kAborted}, {429, kConnectionLimit}, {400, kInvalid}, {401, kAuth},
                      {404, kNotFound}, {409, kInvalid}};
  // The wait starts at 2000, doubles up to 32000 and stays there. There are nine entries because
  // no wait follows the tenth try.
  const std::vector<uint32_t> backoff = {2000, 4000, 8000, 16000, 32000, 32000, 32000, 32000,
                                         32000};
  for (const CloudOp& op : cloudOps()) {
    for (const Row& row : rows) {
      for (const bool recovers : {true, false}) {
        SCOPED_TRACE(std::string(op.name) + " " + std::to_string(row.status) +
                     (recovers ? " then success" : " every time"));
        https_.reset();
        sleeps_.clear();
        // The queued reply is used before the handler is asked, so the first request gets the
        // row's status and any later one the success. Without the queue entry the operation would
        // succeed at once and test nothing.
        if (recovers) https_.enqueue(HttpReply::answer(row.status));
        const int success = op.success;
        // The handler refers to variables of this pass of the loop, which is sound because the
        // next pass resets the server and sets a new handler before it sends anything.
        answerWithLogins([&](const ReceivedRequest&) {
          return recovers ? HttpReply::answer(success, "abcd") : HttpReply::answer(row.status);
        });
        auto img = image("X");
        const int rv = op.run(*api_, *img);
        const size_t tries = triesFor(row.status);
        // This must be asked before the number of tries: triesFor() gives 1 for a refused token,
        // and the next branch would then expect a single request instead of three.
        if (Nimbulon::refusesAuthorization(row.status)) {
          // The client logs in and sends the request once more.
          EXPECT_EQ(rv, recovers ? 0 : row.code);
          EXPECT_EQ(https_.requestCount(), 3u);
          EXPECT_TRUE(sleeps_.waits().empty());
        } else if (tries == 1) {
          // The same in both runs: with recovers set, the success stands ready but is never asked
          // for, because an answer of this kind is final.
          EXPECT_EQ(rv, row.code);
          EXPECT_EQ(https_.requestCount(), 1u);
          EXPECT_TRUE(sleeps_.waits().empty());
        } else if (recovers) {
          EXPECT_EQ(rv, 0);
          EXPECT_EQ(https_.requestCount(), 2u);
          // One failed try costs the first wait of the back-off and no more.
          EXPECT_EQ(sleeps_.waits(), std::vector<uint32_t>{2000u});
        } else {
          EXPECT_EQ(rv, row.code);
          EXPECT_EQ(https_.requestCount(), 10u);
          EXPECT_EQ(sleeps_.waits(), backoff);
        }
      }
    }
  }
}

// The network stays down through every try: the operations report the
// socket error itself (2060019), never a status mapped from "no answer".
TEST_F(ScriptedServerTest, NetworkDownThroughEveryTryIsASocketError) {
  https_.setHandler([](const ReceivedRequest&) { return HttpReply::drop(); });
  std::vector<CloudOp> ops = cloudOps();
  // The success field of this and the following entries plays no part here, as every connection is
  // dropped; it is filled in because CloudOp has it.
  ops.push_back({"fetchBlockMap", 200, [](CloudRoles& api, Nimbulon::ImageHandle& img) {
                   Nimbulon::ObjectTransfer::FetchedBlockMap map;
                   const int rv = api.objects.fetchBlockMap(kContainer, img.baseName(), map);
                   // The check sits inside the operation because the map is local to it: a failed
                   // fetch must not leave entries that a caller could take for the image's
                   // content.
                   EXPECT_TRUE(map.entries.empty());
                   return rv;
                 }});
  ops.push_back({"storeImageProperties", 201, [](CloudRoles& api, Nimbulon::ImageHandle& img) {
                   ImageProperties props;
                   ImagePropertiesMask all;
                   all.all = 1;
                   return api.objects.storeImageProperties(kContainer, img.baseName(), props, all);
                 }});
  ops.push_back({"uploadReference", 201, [](CloudRoles& api, Nimbulon::ImageHandle&) {
                   // The length is passed on its own and must match the text: "Y:0:0:1" and the
                   // line end make 8 bytes.
                   return api.objects.uploadReference(kContainer, "X", "Y", "Y:0:0:1\n", 8);
                 }});
  ops.push_back({"uploadBlockMap", 201, [](CloudRoles& api, Nimbulon::ImageHandle& img) {
                   return api.objects.uploadBlockMap(kContainer, img.baseName(), " ");
                 }});
  ops.push_back({"createLsu", 201, [](CloudRoles& api, Nimbulon::ImageHandle&) {
                   return api.containers.createLsu(kContainer);
                 }});
  ops.push_back({"deleteLsu", 204, [](CloudRoles& api, Nimbulon::ImageHandle&) {
                   return api.containers.deleteLsu(kContainer);
                 }});
  ops.push_back({"listContainers", 200, [](CloudRoles& api, Nimbulon::ImageHandle&) {
                   std::vector<std::string> names;
                   return api.containers.listContainers(names);
                 }});
  ops.push_back({"checkContainerTag", 204, [](CloudRoles& api, Nimbulon::ImageHandle&) {
                   return api.containers.checkContainerTag(kContainer);
                 }});
  for (const CloudOp& op : ops) {
    https_.reset();
    sleeps_.clear();
    auto img = image("X");
    EXPECT_EQ(op.run(*api_, *img), kNetwork) << op.name;
    EXPECT_EQ(https_.requestCount(), 10u) << op.name;
    // A dropped connection is tried again after a steady 2000, nine times, and does not follow the
    // doubling waits used for answers that say "try again".
    EXPECT_EQ(sleeps_.waits(), std::vector<uint32_t>(9, 2000u)) << op.name;
    EXPECT_TRUE(img->state.blockMap.empty()) << op.name;
  }
}


// The small objects the plug-in writes carry their MD5 as the ETag (the
// block map, reference objects); data objects carry none, so their transfer
// never waits for a digest (the transport holds the store's answer against
// the MD5 it builds while the body is sent).
TEST_F(ScriptedServerTest, SmallUploadsCarryTheMd5OfTheirBodyAsEtagDataObjectsNone) {
  https_.setHandler([](const ReceivedRequest&) { return HttpReply::answer(201); });
  // Checks the helper itself first, so that the ETag comparisons below rest on a digest known to
  // be right.
  EXPECT_EQ(nimbtest::opensslMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");  // the known vector

  std::string data(2500, '\0');
  // The bytes vary with their position and the pattern repeats only after 2048 bytes, more than
  // one buffer, so pieces stored in the wrong order or at the wrong offset show up when the bodies
  // are compared.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 3));

  // Through the write pool: pieces of 333 bytes into a buffer of 1000, so
  // every buffer is filled by several pieces and split across them.
  auto img = image("X");
  img->openMode = STS_OPEN_WRITE;
  ASSERT_EQ(img->state.writeBuffers.enable(nullptr, 1, 1000), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // 2500 bytes make seven pieces of 333 and a last one of 169. The fourth piece covers bytes 999
  // to 1331: one byte completes the first buffer and 332 go into the second. The caller must still
  // see the whole piece reported as written.
  for (uint64_t at = 0; at < data.size(); at += 333) {
    const uint64_t n = std::min<uint64_t>(333, data.size() - at);
    uint64_t written = 0;
    ASSERT_EQ(Nimbulon::Engine::writeImage(*img, bytes + at, n, at, &written), 0);
    EXPECT_EQ(written, n);
  }
  // The last 500 bytes do not fill a buffer, so it takes this call to send them as object 2. It
  // has to run before image Y is written, or the order of requests expected below would change,
  // and before the block map is turned into text.
  ASSERT_EQ(Nimbulon::Engine::storeBuffers(api_->objects, *img, *server_->log), 0);

  // Directly, without a pool (an image opened for writing that has blocks).
  auto direct = image("Y");
  direct->openMode = STS_OPEN_WRITE;
  uint64_t written = 0;
  ASSERT_EQ(Nimbulon::Engine::writeImage(*direct, reinterpret_cast<const unsigned char*>("abc"),
                                         3, 0, &written),
            0);

  // Taken after all data objects of X are stored, since the text must name the three of them.
  const std::string text = Nimbulon::Common::BlockMap::toText(img->state.blockMap);
  ASSERT_EQ(api_->objects.uploadBlockMap(kContainer, "X", text), 0);
  ASSERT_EQ(api_->objects.uploadReference(kContainer, "X", "Z", "Z:0:0:1\n", 8), 0);

  const auto requests = https_.requests();
  ASSERT_EQ(requests.size(), 6u);
  // The data objects are numbered from 0 within their image, in the order they are filled: three
  // for X with 1000, 1000 and 500 bytes, and one for Y, which starts at 0 again.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PUT c1/X/0", data.substr(0, 1000)},
      {"PUT c1/X/1", data.substr(1000, 1000)},
      {"PUT c1/X/2", data.substr(2000)},
      {"PUT c1/Y/0", "abc"},
      {"PUT c1/X/BLOCK_MAP_FILE", text},
      {"PUT c1/X/REFERENCES/Z", "Z:0:0:1\n"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(what(requests[i]), expected[i].first);
    EXPECT_EQ(requests[i].body, expected[i].second);
    // Rows 0 to 3 are data objects; rows 4 and 5 are the block map and the reference object.
    // Adding a data object to the list above shifts this limit.
    const bool small = i >= 4;
    EXPECT_EQ(requests[i].header("ETag"), small ? nimbtest::opensslMd5(expected[i].second) : "");
  }
}

// A data object's body follows its header lines at once: no "Expect:
// 100-continue" (which libcurl would add to a body of 1 MiB or more), so no
// round trip is spent before the first byte.
TEST_F(ScriptedServerTest, ALargeUploadAsksForNoContinue) {
  https_.setHandler([](const ReceivedRequest&) { return HttpReply::answer(201); });
  // 3145728 bytes, well above the size from which libcurl would add the header by itself.
  const std::string data(3u << 20, 'x');
  auto img = image("L");
  img->openMode = STS_OPEN_WRITE;
  uint64_t written = 0;
  // No write buffers were enabled for this handle, so the write goes straight out as one PUT
  // holding the whole body.
  ASSERT_EQ(Nimbulon::Engine::writeImage(*img, reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), 0, &written),
            0);
  const auto requests = https_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body.size(), data.size());
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
}

// An MD5 that is not 32 lower-case hex digits never reaches the store.
TEST_F(ScriptedServerTest, MalformedMd5IsRefusedBeforeSending) {
  auto img = image("X");
  nimbtest::LogCapture log;
  // The four texts are too short, in upper case, ended by a letter that is no hex digit, and a
  // proper digest followed by a line break. The last would end the header line and begin another,
  // so the whole text must be checked and not just its first 32 characters. Each literal becomes a
  // std::string here because the call takes the address of one.
  for (const std::string md5 : {"abc", "900150983CD24FB0D6963F7D28E17F72",
                                "900150983cd24fb0d6963f7d28e17f7g",
                                "900150983cd24fb0d6963f7d28e17f72\r\nX-Evil: 1"}) {
    Nimbulon::ObjectTransfer::StoredObject stored;
    // The digest is an optional last argument; the other uploads of data objects in these tests
    // leave it out.
    EXPECT_EQ(api_->objects.uploadDataObject(kContainer, "X", img->state.blockCounter, 0, "abc", 3,
                                             stored, &md5),
              kInvalid)
        << md5;
  }
  EXPECT_EQ(https_.requestCount(), 0u);
  EXPECT_EQ(img->state.blockCounter, 0);
  EXPECT_EQ(log.count("Could not construct PUT object request headers", 4), 4u) << log.all();
}

TEST_F(ScriptedServerTest, MissingPropertyObjectSeverityFollowsExpectMissing) {
  // The server is not reset between the two passes: each queues one reply, uses it up, and reads
  // the newest request at the end.
  for (bool expectMissing : {true, false}) {
    https_.enqueue(HttpReply::answer(404));
    nimbtest::LogCapture log;
    ImageProperties props;
    EXPECT_EQ(api_->objects.fetchImageProperties(kContainer, "img", props, expectMissing), kNotFound);
    const char line[] = "Error getting image properties, HTTP code 404, returning(2060013) ... ";
    EXPECT_EQ(log.count(line, expectMissing ? 3 : 4), 1u) << log.all();
    // Counted at any severity. Together with the check before it, this shows that the line was not
    // also logged at the other level.
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_EQ(what(https_.lastRequest()), "GET c1/img/IMAGE_PROPERTIES");
  }
}

// PUT answers: 200 and 201 mean stored; any other answer is a failure, and a
// data object that failed is not in the block map.
TEST_F(ScriptedServerTest, PutAnswers) {
  struct Case {
    HttpReply reply;
    int code;
  };
  // 202, 203 and 204 must fail although they are 2xx answers, because the store has not said that
  // the object is stored. The redirect 302 is not followed and fails as well.
  const Case cases[] = {
      {HttpReply::answer(201), 0},       {HttpReply::answer(200), 0},
      {HttpReply::answer(202), kSystem}, {HttpReply::answer(204), kSystem},
      {HttpReply::answer(302), kSystem}, {HttpReply::answer(203), kSystem},
      {HttpReply::answer(500), kSystem}, {HttpReply::answer(401), kAuth},
      {HttpReply::answer(507), kNoSpace}, {HttpReply::answer(503), kShutDown},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.reply.status);
    https_.reset();
    answerWithLogins([&c](const ReceivedRequest&) { return c.reply; });

    const std::string data(65536, 'd');
    Nimbulon::ObjectTransfer::StoredObject stored;
    // The object number, its offset in the image and its length are given by the caller; the
    // result goes to stored and not to an image, so recording it in a block map is the caller's
    // step.
    EXPECT_EQ(api_->objects.uploadDataObject(kContainer, "X", 7, 1048576, data.data(),
                                             data.size(), stored),
              c.code)
        << label;
    EXPECT_EQ(what(https_.requests().at(0)), "PUT c1/X/7");
    // Only a stored object yields the entry to record.
    if (c.code == 0)
      EXPECT_EQ(stored.entry, (image_block_desc_s{"7", 1048576, 0, 65536}));
    else
      EXPECT_EQ(stored.entry, image_block_desc_s{}) << label;

    const std::string text = "6:0:0:1048576\n";
    EXPECT_EQ(api_->objects.uploadBlockMap(kContainer, "X", text), c.code) << label;

    ImageProperties props;
    ImagePropertiesMask all;
    all.all = 1;
    EXPECT_EQ(api_->objects.storeImageProperties(kContainer, "X", props, all), c.code) << label;
    EXPECT_EQ(api_->objects.uploadReference(kContainer, "X", "Y", "Y:7:0:1\n", 8), c.code) << label;

    // The four operations run one after the other whatever the earlier ones returned, so each adds
    // its own group: 4 requests for 507, 12 for 401 and 40 for 503.
    std::vector<std::string> expected;
    for (const char* put : {"PUT c1/X/7", "PUT c1/X/BLOCK_MAP_FILE", "PUT c1/X/IMAGE_PROPERTIES",
                            "PUT c1/X/REFERENCES/Y"}) {
      // A refused token: one login, and the PUT once more.
      const std::vector<std::string> once =
          Nimbulon::refusesAuthorization(c.reply.status)
              ? std::vector<std::string>{put, "GET /auth/v1.0", put}
              : repeated({put}, triesFor(c.reply.status));
      expected.insert(expected.end(), once.begin(), once.end());
    }
    EXPECT_EQ(sent(), expected) << label;
  }
}

// A connection that drops on every try: the upload fails after the transfer
// retries with the socket error (not a mapped status 0), and the piece stays
// out of the block map. The last status seen may be the interim "100
// Continue", which must not pass for success.
TEST_F(ScriptedServerTest, DroppedUploadChangesNothing) {
  https_.setHandler([](const ReceivedRequest&) { return HttpReply::drop(); });
  auto img = image("X");
  const std::string data(100, 'd');
  nimbtest::LogCapture log;
  // Unlike uploadDataObject(), this call works on the image handle and is where a stored piece
  // enters the block map, so the handle is what has to be looked at after the failure.
  EXPECT_EQ(Nimbulon::Engine::storeDataObject(api_->objects, *img, data.data(), 0, data.size(),
                                              nullptr),
            kNetwork);
  EXPECT_TRUE(img->state.blockMap.empty());
  // The number 0 is not used up by the failed piece.
  EXPECT_EQ(img->state.blockCounter, 0);
  // The status is left out of the text searched for, because the last one seen can differ from run
  // to run; the code in the next check is fixed.
  EXPECT_EQ(log.count("Object upload failed, HTTP code ", 4), 1u) << log.all();
  EXPECT_EQ(log.count("returning(2060019) ... ", 4), 1u) << log.all();
  EXPECT_EQ(https_.requestCount(), 10u);  // retried by the transport
}

TEST_F(ScriptedServerTest, DownloadAnswersOtherThanSuccessFail) {
  struct Case {
    int status;
    int code;
  };
  // 204 is a success for a listing or a property fetch but a failure here, since a download
  // without content has delivered nothing.
  const Case cases[] = {{204, kSystem}, {301, kSystem}, {404, kNotFound}, {416, kInvalid},
                        {422, kSystem}, {503, kShutDown}, {504, kAborted}};
  for (const Case& c : cases) {
    https_.reset();
    https_.setHandler([&c](const ReceivedRequest&) { return HttpReply::answer(c.status); });
    // Through the read cache of an image whose first 16 bytes lie in object 3.
    auto img = image("X");
    // Object "3" holds bytes 0 to 15 of the image, starting at its own byte 0. The entry is added
    // by hand, so nothing has to be uploaded first.
    img->state.blockMap.push_back({"3", 0, 0, 16});
    ASSERT_EQ(img->state.readCache.enable(16), 0);
    char read[16];
    // Starts at a value that no result can have, so the check for 0 proves that readImage() sets
    // the count on failure too.
    uint64_t bytesRead = 99;
    EXPECT_EQ(Nimbulon::Engine::readImage(*img, reinterpret_cast<unsigned char*>(read), 16, 0,
                                          &bytesRead),
              c.code)
        << c.status;
    EXPECT_EQ(bytesRead, 0u) << c.status;
    img->state.blockMap.clear();
    // The cache space was given back: the cache holds nothing, so a read
    // of the same bytes fetches them.
    unsigned char cached[16];
    int fetches = 0;
    // The function passed in stands for a download and reports nothing fetched. It must be called:
    // had the failed read above left its 16 bytes in the cache, they would be served from there
    // and fetches would stay 0.
    const auto out = img->state.readCache.read(
        cached, 0, 16, 16, [&fetches](uint64_t, uint64_t, unsigned char*) {
          ++fetches;
          return Nimbulon::Common::FetchResult();
        });
    EXPECT_EQ(fetches, 1) << c.status;
    EXPECT_EQ(out.got, 0u) << c.status;

    Nimbulon::Response answer;
    EXPECT_EQ(api_->objects.downloadFile(kContainer, "X/REFERENCES", "Y", answer), c.code);
    // The caller gets the status along with the mapped code, so it can still tell apart answers
    // that share a code, such as 301 and 422.
    EXPECT_EQ(answer.status, c.status);

    Nimbulon::ObjectTransfer::FetchedBlockMap map;
    EXPECT_EQ(api_->objects.fetchBlockMap(kContainer, "X", map), c.code) << c.status;
    EXPECT_TRUE(map.entries.empty());
    // Three operations, each with its own tries: 3 requests for 404, 30 for 503. No status in the
    // table refuses the token, so no login appears between them.
    EXPECT_EQ(sent(), repeated({"GET c1/X/3", "GET c1/X/REFERENCES/Y", "GET c1/X/BLOCK_MAP_FILE"},
                               triesFor(c.status)));
  }
}

TEST_F(ScriptedServerTest, RangedDownloadAsksForTheRangeOfTheNamedObject) {
  https_.setHandler([](const ReceivedRequest&) { return HttpReply::answer(206, "0123456789"); });
  auto img = image("X");
  char buffer[10];
  // A leaf that starts with "#" names an object of another image in the same container: "#Y/3" is
  // object 3 of Y, although the call is made for X. The range counts its last byte, so 10 bytes
  // from 100 end at 100 + 10 - 1 = 109.
  ASSERT_EQ(api_->objects.downloadRange(kContainer, "X", "#Y/3", buffer, 100, 10), 0);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(what(https_.lastRequest()), "GET c1/Y/3");
  EXPECT_EQ(https_.lastRequest().header("Range"), "bytes=100-109");

  nimbtest::LogCapture log;
  // In turn the image name, the slash with the object, and the object alone are left out; none of
  // these names a single object.
  for (const char* leaf : {"#/3", "#Y", "#Y/"})
    EXPECT_EQ(api_->objects.downloadRange(kContainer, "X", leaf, buffer, 0, 1), kInvalid) << leaf;
  // No range with an inclusive end can say "no bytes", so a length of 0 is refused. It does not
  // log the line about naming an object, which is why that count below stays at 3.
  EXPECT_EQ(api_->objects.downloadRange(kContainer, "X", "3", buffer, 0, 0), kInvalid);
  EXPECT_EQ(https_.requestCount(), 1u);
  EXPECT_EQ(log.count("does not name an object", 4), 3u) << log.all();
}

// Names that would reach another image's objects are refused before anything
// is sent.
TEST_F(ScriptedServerTest, BadImageNamesAreRefusedBeforeSending) {
  // Besides plain slashes the list has "X/metadata/x" and "X/REFERENCES", which begin like paths
  // the store really uses; an exception for "X/metadata" must not let them through.
  const std::vector<std::string> bad = {"", "/", "a/b", "X/", "/X", "X/metadata/x",
                                        "X/REFERENCES", "../X"};
  for (const std::string& name : bad) {
    https_.reset();
    nimbtest::LogCapture log;
    ImageProperties props;
    ImagePropertiesMask all;
    all.all = 1;
    char buffer[4];
    Nimbulon::ObjectTransfer::StoredObject stored;
    Nimbulon::ObjectTransfer::FetchedBlockMap map;
    // Nine calls, matching the nine log lines expected below. uploadReference() is there twice
    // because both of its names, the image and the referring image, become part of the path. A new
    // call here raises that count.
    const int results[] = {
        api_->objects.fetchImageProperties(kContainer, name.c_str(), props, true),
        api_->objects.storeImageProperties(kContainer, name, props, all),
        api_->objects.uploadDataObject(kContainer, name, 0, 0, "abc", 3, stored),
        api_->objects.uploadBlockMap(kContainer, name, "abc"),
        api_->objects.uploadReference(kContainer, name, "Y", "x", 1),
        api_->objects.uploadReference(kContainer, "X", name, "x", 1),
        api_->objects.downloadRange(kContainer, name, "0", buffer, 0, 4),
        api_->objects.fetchBlockMap(kContainer, name, map),
        api_->deleter.deleteImage(kContainer, name),
    };
    for (int rv : results) EXPECT_EQ(rv, kInvalid) << "'" << name << "'";
    EXPECT_EQ(https_.requestCount(), 0u) << "'" << name << "'";
    EXPECT_EQ(log.count("must not be empty or contain \"/\"", 4), 9u) << log.all();
  }

  // The metadata sub-image is the one name with a "/" that is sent.
  ImageProperties props;
  https_.reset();
  https_.enqueue(HttpReply::answer(200));
  EXPECT_EQ(api_->objects.fetchImageProperties(kContainer, "X/metadata", props, false), 0);
  EXPECT_EQ(what(https_.lastRequest()), "GET c1/X/metadata/IMAGE_PROPERTIES");
}

// A login answered as by a path that is no authentication endpoint is told
// apart from a refusal of the credentials (both are 2060029 for the host).
TEST_F(ScriptedServerTest, ALoginAtAWrongPathIsNamedAsSuch) {
  struct Case {
    int status;
    bool wrongPath;
  };
  const Case cases[] = {{400, true}, {404, true}, {405, true}, {401, false}, {403, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    https_.enqueue(HttpReply::answer(c.status, "answer"));
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->containers.checkCredential(), kAuth);
    // Compared with the flag and not just expected, so the rows for 401 and 403 also prove that
    // the hint stays out of the log when the credentials were refused.
    EXPECT_EQ(log.contains("was answered HTTP code " + std::to_string(c.status) +
                               ": not an authentication endpoint (check the URL and its path)",
                           4),
              c.wrongPath)
        << log.all();
    // The line of today stays beside it.
    EXPECT_EQ(log.count("Error checking credential, HTTP code " + std::to_string(c.status), 4),
              1u)
        << log.all();
  }
}

TEST_F(ScriptedServerTest, CredentialCheckNeverLogsTheKey) {
  // Must equal the password that the fixture gives the client. The check of the X-Auth-Key header
  // below confirms that, and so shows that the log is searched for the text really sent.
  const std::string key = "key-s3cret-42";
  struct Case {
    HttpReply reply;
    int code;
  };
  // Two of the bodies repeat the key, so a log line that quotes the server's answer unchanged
  // would give it away. The last case shows that a 200 with a storage URL but no token is still a
  // failed login.
  const Case cases[] = {
      {HttpReply::answer(200)
           .header("X-Storage-Url", https_.baseUrl() + "/v1/AUTH_test")
           .header("X-Auth-Token", "AUTH_tkNEW0123456789"),
       0},
      {HttpReply::answer(401, "<html><body>Bad key " + key + " for tester</body></html>"),
       kAuth},
      {HttpReply::answer(200, "no token for key " + key)
           .header("X-Storage-Url", https_.baseUrl() + "/v1/AUTH_test"),
       kAuth},
  };
  for (const Case& c : cases) {
    https_.enqueue(c.reply);
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->containers.checkCredential(), c.code);
    EXPECT_EQ(log.count("Authenticating as: tester | *HIDDEN*", 3), 1u) << log.all();
    const std::string all = log.all();
    EXPECT_EQ(all.find(key), std::string::npos) << all;
    // The encoded form of the password must stay out of the log as well; searching for the plain
    // key would not find it.
    EXPECT_EQ(all.find(server_->encodedPassword), std::string::npos) << all;
    EXPECT_EQ(all.find("AUTH_tkNEW0123456789"), std::string::npos) << all;
    EXPECT_EQ(https_.lastRequest().header("X-Auth-Key"), key);
    EXPECT_EQ(https_.lastRequest().header("X-Auth-User"), "tester");
    if (c.code != 0) {
      EXPECT_EQ(log.count("Error checking credential, HTTP code", 4), 1u) << log.all();
    }
  }
}

TEST_F(ScriptedServerTest, ListImagesDropsRepeatsAcrossPages) {
  // An image is named by its property object, here on the page after its
  // first data object.
  std::vector<std::string> first = numbered("a-b/%05d", 0, 9998);
  // 9998 data objects and the two names added here make exactly 10000, a full page, so that a
  // second one is asked for.
  first.push_back("a-b/IMAGE_PROPERTIES");
  // The order is the store's: "-" sorts before "/", so the objects of a-b come before those of a.
  // Image a is cut by the page end, and its last name becomes the marker, sent with the slash
  // encoded as %2F.
  first.push_back("a/0");
  https_.enqueue(HttpReply::answer(200, objectListing(first)));
  https_.enqueue(
      HttpReply::answer(200, objectListing({"a/1", "a/IMAGE_PROPERTIES", "b/0",
                                            "b/IMAGE_PROPERTIES"})));
  std::vector<std::string> names{"earlier"};
  ASSERT_EQ(api_->containers.listImages(kContainer, names), 0);
  // The entry the list already held stays in front, and the names found are added in sorted order,
  // a before a-b, although a-b came first in the listing. An image with many objects is named
  // once.
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "a", "a-b", "b"}));
  ASSERT_EQ(https_.requestCount(), 2u);
  EXPECT_EQ(https_.requests()[0].query, "format=xml");
  EXPECT_EQ(https_.requests()[1].query, "format=xml&marker=a%2F0");
}

TEST_F(ScriptedServerTest, ListImagesAnswers) {
  struct Case {
    HttpReply reply;
    int code;
  };
  // An empty container is told by 204 or by a listing without entries. A 200 with no body at all
  // is an error, since a broken answer must not pass for "no images".
  const Case cases[] = {{HttpReply::answer(204), 0},
                        {HttpReply::answer(200, objectListing({})), 0},
                        {HttpReply::answer(200), kSystem},
                        {HttpReply::answer(200, "<container>"), kSystem},
                        {HttpReply::answer(302), kSystem},
                        {HttpReply::answer(500), kSystem},
                        {HttpReply::answer(503), kShutDown}};
  for (const Case& c : cases) {
    https_.reset();
    https_.setHandler([&c](const ReceivedRequest&) { return c.reply; });
    std::vector<std::string> names;
    EXPECT_EQ(api_->containers.listImages(kContainer, names), c.code) << c.reply.status;
    EXPECT_EQ(https_.requestCount(), triesFor(c.reply.status)) << c.reply.status;
    EXPECT_TRUE(names.empty());
  }
}

TEST_F(ScriptedServerTest, DeleteAllObjectsAnswers) {
  struct Case {
    int status;
    int code;
  };
  // An empty listing is a success: with nothing left to delete, the work is done.
  for (const Case& c : {Case{204, 0}, Case{302, kSystem}, Case{404, kNotFound}}) {
    https_.reset();
    https_.enqueue(HttpReply::answer(c.status));
    Nimbulon::Response listing;
    EXPECT_EQ(api_->deleter.deleteAllObjects(kContainer, "X", listing), c.code) << c.status;
    // This is the status of the listing itself and not of the deletions that follow it, so the
    // caller can see how the listing was answered.
    EXPECT_EQ(listing.status, c.status);
    // The listing first; after an empty one the block map and the property
    // object are still deleted by name, since a listing can lag.
    EXPECT_EQ(https_.requests()[0].query, "prefix=X%2F&format=xml");
  }
}

// --- deletion ---

class ScriptedDeleteTest : public ScriptedServerTest {
 protected:
  int deleteX() {
    return api_->deleter.deleteImage(kContainer, "X");
  }
  // Counts by method alone; a login would count as a GET, which does not matter for the DELETE and
  // PUT counts asked for here.
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : https_.requests()) n += r.method == method;
    return n;
  }
};

TEST_F(ScriptedDeleteTest, FailedReferenceListingDeletesNothing) {
  struct Case {
    const char* name;
    HttpReply reply;
    int code;
  };
  // Without a reliable list of references it is unknown which data objects are still needed, so
  // every doubtful listing has to stop the deletion. The last case is well formed, but a blank
  // stands before the name element; the entry is reported as an error and not passed over as if X
  // had no reference.
  const Case cases[] = {
      {"Unavailable", HttpReply::answer(503), kShutDown},
      {"Unauthorized", HttpReply::answer(401), kAuth},
      {"Redirect", HttpReply::answer(302), kSystem},
      {"EmptyBody", HttpReply::answer(200), kSystem},
      {"Unparsable", HttpReply::answer(200, "<container><object>"), kSystem},
      {"MalformedEntry",
       HttpReply::answer(200, "<container><object> <name>X/REFERENCES/Y</name></object></container>"),
       kSoftware},
  };
  for (const Case& c : cases) {
    https_.reset();
    answerWithLogins([&c](const ReceivedRequest&) { return c.reply; });
    EXPECT_EQ(deleteX(), c.code) << c.name;
    // Only the listing, tried again while the store says so (and once more
    // after the login that a refused token asks for).
    ASSERT_EQ(https_.requestCount(), requestsFor(c.reply.status)) << c.name;
    for (const auto& r : https_.requests()) {
      // The login has no query, so it would fail the check of the listing's prefix.
      if (r.path == "/auth/v1.0") continue;
      EXPECT_EQ(r.query, "prefix=X%2FREFERENCES&format=xml") << c.name;
    }
  }
}

TEST_F(ScriptedDeleteTest, UnreadableReferenceObjectKeepsEveryDataObject) {
  // Y shares object 1, and the first line of Z names object 1 too. Objects 0 and 2 look free, but
  // the second line of Z cannot be read and might name them, so none of the three may go. The
  // deletion still succeeds: it is put off by storing the X_DELETED marker among the references.
  route({
      {"GET c1", HttpReply::answer(200, objectListing({"X/REFERENCES/Y", "X/REFERENCES/Z"}))},
      {"GET c1/X/BLOCK_MAP_FILE", HttpReply::answer(200, "0:0:0:10\n1:10:0:10\n2:20:0:10\n")},
      {"GET c1/X/REFERENCES/Y", HttpReply::answer(200, "Y:1:0:10\n")},
      {"GET c1/X/REFERENCES/Z", HttpReply::answer(200, "Z:1:0:10\nnot a reference line\n")},
      {"PUT c1/X/REFERENCES/X_DELETED", HttpReply::answer(201)},
  });
  nimbtest::LogCapture log;
  EXPECT_EQ(deleteX(), 0);
  EXPECT_EQ(count("DELETE"), 0u);
  EXPECT_EQ(count("PUT"), 1u);
  EXPECT_EQ(what(https_.lastRequest()), "PUT c1/X/REFERENCES/X_DELETED");
  EXPECT_EQ(https_.lastRequest().body, "X_DELETED");
  EXPECT_EQ(log.count("Error: reference object X/REFERENCES/Z holds no valid reference line", 4),
            1u)
      << log.all();
}

TEST_F(ScriptedDeleteTest, ReferencedImageDeletesOnlyUnreferencedBlocks) {
  // The block map uses object 1 twice, for bytes 10 to 19 and from 20 on, and Y refers to both
  // parts. That leaves objects 0 and 2 to delete, while object 1, the block map and the reference
  // stay for Y.
  route({
      {"GET c1", HttpReply::answer(200, objectListing({"X/REFERENCES/Y"}))},
      {"GET c1/X/BLOCK_MAP_FILE",
       HttpReply::answer(200, "0:0:0:10\n1:10:0:10\n1:20:5:5\n2:25:0:10\n")},
      {"GET c1/X/REFERENCES/Y", HttpReply::answer(200, "Y:1:0:10\nY:1:5:5\n")},
      {"GET c1/X/IMAGE_PROPERTIES", HttpReply::answer(200)
                                        .header("X-Object-Meta-Status", "4")
                                        .header("X-Object-Meta-Policy", "weekly")
                                        .header("X-Object-Meta-Writer", "5eed")},
      {"PUT c1/X/IMAGE_PROPERTIES", HttpReply::answer(201)},
      {"DELETE c1/X/0", HttpReply::answer(204)},
      // X/2 is gone already (an earlier run): counts as deleted.
      {"DELETE c1/X/2", HttpReply::answer(404)},
      {"PUT c1/X/REFERENCES/X_DELETED", HttpReply::answer(201)},
  });
  nimbtest::LogCapture log;
  EXPECT_EQ(deleteX(), 0);
  // The second listing (prefix X/) looks for data objects the block map no
  // longer names; here it finds only the reference object. Before the first
  // deletion X's property object is stored back saying 33.
  std::vector<std::string> expected{"GET c1",
                                    "GET c1/X/BLOCK_MAP_FILE",
                                    "GET c1/X/REFERENCES/Y",
                                    "GET c1",
                                    "GET c1/X/IMAGE_PROPERTIES",
                                    "PUT c1/X/IMAGE_PROPERTIES",
                                    "DELETE c1/X/0",
                                    "DELETE c1/X/2",
                                    "PUT c1/X/REFERENCES/X_DELETED"};
  // The order is the point of this check. Rewriting the property object before the first DELETE
  // means that a run broken off in between leaves an image already marked incomplete, and the
  // X_DELETED marker is stored after the deletions.
  EXPECT_EQ(sent(), expected);
  // Index 5 is the PUT of the property object in the list above; a request added before it moves
  // this index.
  const ReceivedRequest rewrite = https_.requests().at(5);
  // Just the status changes, from 4 to 33. The policy and the writer read from the old object must
  // be sent again, because the PUT replaces the object together with its metadata.
  EXPECT_EQ(rewrite.header("X-Object-Meta-status"), "33");
  EXPECT_EQ(rewrite.header("X-Object-Meta-policy"), "weekly");
  EXPECT_EQ(rewrite.header("X-Object-Meta-writer"), "5eed");
  EXPECT_EQ(log.count("image X marked incomplete before its objects are deleted"), 1u)
      << log.all();
  // The repeated leaf 1 is counted once in the list, and once per line.
  EXPECT_EQ(log.count("Adding to reference count list 1:0; size(2)"), 2u) << log.all();
  EXPECT_EQ(log.count("Reference updated (1), count (2); size(3)"), 1u) << log.all();
  // Object 1 is still in use, so not all data objects are gone.
  EXPECT_EQ(log.count("allDataObjectsDeleted(0)"), 1u);
}

TEST_F(ScriptedDeleteTest, WaitingImageWithAnEmptyReferenceListingIsLeftAlone) {
  // The marker object could be read, yet it must not be asked for: with no entry in the listing
  // there is no proof that X waits for deletion, and the operation ends after its one request.
  route({
      {"GET c1/X/REFERENCES/X_DELETED", HttpReply::answer(200, "X_DELETED")},
      {"GET c1", HttpReply::answer(204)},
  });
  api_->deleter.finishDeferredDelete(kContainer, "X", "Y");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET c1"}));
}

TEST_F(ScriptedDeleteTest, DeferredDeleteStopsListingAtTwoHundredFifty) {
  // The page is full, so a listing carried to its end would ask for another one. A single request
  // shows that the limit is applied to the first page and that none of the reference objects is
  // downloaded.
  route({{"GET c1", HttpReply::answer(200, objectListing(numbered("X/REFERENCES/R%05d", 0,
                                                                         10000)))}});
  nimbtest::LogCapture log;
  api_->deleter.finishDeferredDelete(kContainer, "X", "Y");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET c1"}));
  EXPECT_EQ(log.count("Target image(X) is too heavily referenced, skipping delete", 2), 1u);
}

TEST_F(ScriptedDeleteTest, UnreadableReferenceInDeferredDeleteDeletesNothing) {
  // The listing shows that X waits for deletion, but the reference object of Y answers 503 on
  // every try. What Y shares is then unknown, so X has to be kept.
  route({
      {"GET c1", HttpReply::answer(200, objectListing({"X/REFERENCES/X_DELETED",
                                                       "X/REFERENCES/Y"}))},
      {"GET c1/X/REFERENCES/X_DELETED", HttpReply::answer(200, "X_DELETED")},
      {"GET c1/X/REFERENCES/Y", HttpReply::answer(503)},
  });
  nimbtest::LogCapture log;
  api_->deleter.finishDeferredDelete(kContainer, "X", "Y");
  EXPECT_EQ(count("DELETE"), 0u);
  // Logged once, after the last try, and not for each of them.
  EXPECT_EQ(log.count("Could not download reference file(X/REFERENCES/REFERENCES/Y), skipping", 4), 1u)
      << log.all();
}

}  // namespace
