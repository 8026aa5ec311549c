// The image check against a scripted store, for what the real one cannot be
// made to send: an ETag that is not the MD5 of the body, a token that expires
// in the middle of the check, an object that fails on every try. (Rot, loss
// and short objects on the real store: tests/nimbctl, ImageCheck/*.)
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/ImageCheck.h"
#include "records/Codes.h"
#include "tests/cloud/CloudTestSupport.h"
#include "tests/support/OpensslMd5.h"

namespace {

using nimbtest::HttpReply;
using nimbtest::ReceivedRequest;
using nimbtest::opensslMd5;

struct StoredObject {
  std::string body;
  std::string etag;  // sent as the ETag header; "" for none
};

// What a scripted object answers besides its body.
enum class Fault { None, WrongEtag, ExpiredTokenOnce, ServerErrorAlways };

struct CheckCase {
  const char* label;
  Fault fault;  // on X/0
  std::vector<std::string> problems;  // {md5} and {etag} stand for the digests
  bool logsInAgain;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class ImageCheckScripted : public cloudtest::ScriptedStoreTest,
                           public ::testing::WithParamInterface<CheckCase> {
 protected:
  // Image X: property object, block map, data objects 0 and 1 of 4 bytes,
  // and one reference object.
  void SetUp() override {
    ScriptedStoreTest::SetUp();
    objects_["X/IMAGE_PROPERTIES"] = {"Unused content", ""};
    objects_["X/BLOCK_MAP_FILE"] = {"0:0:0:4\n1:4:0:4\n", ""};
    objects_["X/0"] = {"aaaa", ""};
    objects_["X/1"] = {"bbbb", ""};
    objects_["X/REFERENCES/Y"] = {"Y:0:0:4\n", ""};
    for (auto& [name, object] : objects_) object.etag = opensslMd5(object.body);
  }

  void serve(Fault fault) {
    https_.setHandler([this, fault](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string path = cloudtest::percentDecode(r.path);
      if (path == "/auth/v1.0")
        return HttpReply::answer(200)
            .header("X-Storage-Url", https_.baseUrl() + "/v1/AUTH_test")
            .header("X-Auth-Token", "AUTH_tkFRESH");
      const std::string container = "/v1/AUTH_test/c1";
      if (path == container) return listing();
      if (path.compare(0, container.size() + 1, container + "/") != 0)
        return HttpReply::answer(404);
      const std::string name = path.substr(container.size() + 1);
      const auto it = objects_.find(name);
      if (it == objects_.end()) return HttpReply::answer(404);
      if (name == "X/0") {
        if (fault == Fault::ServerErrorAlways) return HttpReply::answer(500);
        if (fault == Fault::ExpiredTokenOnce && !expired_) {
          expired_ = true;
          return HttpReply::answer(401, "token expired");
        }
      }
      HttpReply reply = HttpReply::answer(200, it->second.body);
      std::string etag = it->second.etag;
      if (name == "X/0" && fault == Fault::WrongEtag) etag = opensslMd5("not the body");
      reply.header("ETag", etag);
      return reply;
    });
  }

  // One page with every object, each listed with the MD5 of its body.
  HttpReply listing() const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c1\">";
    for (const auto& [name, object] : objects_)
      xml += "<object><name>" + name + "</name><hash>" + opensslMd5(object.body) +
             "</hash><bytes>" + std::to_string(object.body.size()) + "</bytes></object>";
    return HttpReply::answer(200, xml + "</container>");
  }

  std::map<std::string, StoredObject> objects_;
  std::mutex mutex_;
  bool expired_ = false;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

TEST_P(ImageCheckScripted, JudgesEachObjectAndGoesOn) {
  const CheckCase& c = GetParam();
  serve(c.fault);
  Nimbulon::ImageCheck check(server_.get(), "c1");
  Nimbulon::ImageCheckResult result;
  ASSERT_EQ(0, check.run("X", result));

  std::vector<std::string> expected;
  for (const std::string& line : c.problems)
    expected.push_back(replaced(replaced(line, "{md5}", opensslMd5("aaaa")), "{etag}",
                                opensslMd5("not the body")));
  EXPECT_EQ(expected, result.problems);
  // Every object is counted, the one that failed included; the bytes are
  // those that came.
  EXPECT_EQ(objects_.size(), result.objectsChecked);
  uint64_t bytes = 0;
  for (const auto& [name, object] : objects_) bytes += object.body.size();
  if (c.fault == Fault::ServerErrorAlways) bytes -= 4;
  EXPECT_EQ(bytes, result.bytesChecked);

  std::set<std::string> read;
  size_t logins = 0;
  for (const auto& r : https_.requests()) {
    if (r.path == "/auth/v1.0") ++logins;
    else if (r.method == "GET") read.insert(cloudtest::percentDecode(r.path));
  }
  EXPECT_EQ(c.logsInAgain ? 1u : 0u, logins);
  for (const auto& [name, object] : objects_)
    EXPECT_EQ(1u, read.count("/v1/AUTH_test/c1/" + name)) << name << " was read";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ImageCheckScripted,
    ::testing::Values(
        CheckCase{"Sound", Fault::None, {}, false},
        // The listing's hash matches the body, the answer's ETag does not.
        CheckCase{"EtagIsNotTheBodysMd5", Fault::WrongEtag,
                  {"X/0: rotted (MD5 {md5}, store's checksum {etag})"}, false},
        // A token that expires between two objects: one login, then on.
        CheckCase{"TokenExpiresOnTheWay", Fault::ExpiredTokenOnce, {}, true},
        // A failure of one object is its line; the objects after it are read.
        CheckCase{"ServerErrorOnEveryTry", Fault::ServerErrorAlways,
                  {"X/0: unreadable (rv = 2060017)"}, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

// The report fits the host's field: every line while they fit, else as many
// as fit and a count of the rest.
TEST(ImageCheckReport, CutsWithTheCountOfTheRest) {
  const std::vector<std::string> few = {"A/0: missing", "A/1: short (3 of 4 bytes)"};
  EXPECT_EQ("A/0: missing\nA/1: short (3 of 4 bytes)\n",
            Nimbulon::ImageCheck::reportText(few, 64));
  // 39 bytes of lines: a field of 40 holds them with its terminating zero,
  // one of 39 does not.
  EXPECT_EQ(39u, Nimbulon::ImageCheck::reportText(few, 40).size());
  EXPECT_EQ("A/0: missing\n... and 1 more problem\n", Nimbulon::ImageCheck::reportText(few, 39));
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("A/" + std::to_string(100 + i) + ": missing");
  const std::string text = Nimbulon::ImageCheck::reportText(many, 200);
  EXPECT_LT(text.size(), 200u);
  EXPECT_EQ(0u, text.find("A/100: missing\nA/101: missing\n")) << text;
  const size_t shown = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  EXPECT_NE(std::string::npos,
            text.find("\n... and " + std::to_string(100 - shown) + " more problems\n"))
      << text;
  EXPECT_GT(text.size() + 15, 200u) << "the field is filled before the cut: " << text;
}

}  // namespace
