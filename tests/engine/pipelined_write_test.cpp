// Pipelined writes (WRITE_BUFFER_NUM above 1) against the real store: for
// every buffer count the image reads back exactly and its stored form (object
// names, data objects, block map) is byte for byte that of the one-buffer
// path; eight host threads with a pipelined image each on one server handle
// (the tsan suite runs this label).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace {

using namespace enginetest;

constexpr uint64_t W = kWriteBuffer;

std::string pipelinedConfig(int buffers) {
  return "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nWRITE_BUFFER_NUM=" + std::to_string(buffers) +
         "\nREAD_BUFFER_SIZE=0\n";
}

// One host write: offset and length.
struct Piece {
  uint64_t offset;
  uint64_t length;
};

// Pieces that straddle buffers (larger, smaller and exactly one buffer, one
// byte), a jump back that rewrites bytes already uploaded or still buffered,
// and a tail that ends inside a buffer.
std::vector<Piece> piecePlan() {
  const uint64_t sizes[] = {700000, W + 1, 333333, 2 * W, 1, W / 2, W, 77777};
  std::vector<Piece> plan;
  uint64_t at = 0;
  for (int round = 0; round < 2; ++round) {
    for (uint64_t n : sizes) {
      plan.push_back({at, n});
      at += n;
    }
    if (round == 0) plan.push_back({W - 100, 300});  // back over a buffer boundary
  }
  return plan;
}

// The image's bytes after the plan: later pieces win.
std::vector<unsigned char> expectedImage(const std::vector<Piece>& plan,
                                         const std::vector<unsigned char>& source) {
  uint64_t size = 0;
  for (const Piece& p : plan) size = std::max(size, p.offset + p.length);
  std::vector<unsigned char> image(size);
  for (const Piece& p : plan) {
    if (p.offset + p.length > source.size()) return {};
    std::copy(source.begin() + static_cast<long>(p.offset),
              source.begin() + static_cast<long>(p.offset + p.length),
              image.begin() + static_cast<long>(p.offset));
  }
  return image;
}

class PipelinedWrite : public EngineStore, public ::testing::WithParamInterface<int> {
 protected:
  static std::map<int, Session>& sessions() {
    static std::map<int, Session> s;
    return s;
  }
  static void TearDownTestSuite() {
    for (auto& entry : sessions()) closeSession(entry.second);
    sessions().clear();
    EngineStore::TearDownTestSuite();
  }
  // A server of its own with WRITE_BUFFER_NUM = buffers, on the suite's
  // container.
  sts_lsu_handle_t lsuWith(int buffers) {
    Session& s = sessions()[buffers];
    if (s.lsu == nullptr) {
      const std::string error = openSession(pipelinedConfig(buffers), container(), s);
      EXPECT_EQ("", error);
    }
    return s.lsu;
  }

  // Writes the plan (source bytes at each piece's offset) as a new image and
  // closes it. Empty text on success.
  std::string writePlan(sts_lsu_handle_t onLsu, const std::string& image,
                        const std::vector<Piece>& plan, const std::vector<unsigned char>& source) {
    sts_image_handle_t h = nullptr;
    sts_err_t rv = calls::create(onLsu, image, &h);
    if (rv != 0) return "create returned " + std::to_string(rv);
    for (const Piece& p : plan) {
      uint64_t written = 0;
      rv = calls::write(h, source.data() + p.offset, p.length, p.offset, &written);
      if (rv != 0 || written != p.length)
        return "write at " + std::to_string(p.offset) + " returned " + std::to_string(rv) +
               ", wrote " + std::to_string(written);
    }
    rv = calls::close(h, 1);
    if (rv != 0) return "close returned " + std::to_string(rv);
    return std::string();
  }

  // Leaf name -> body of every object of the image but its property object
  // (which names the image).
  std::map<std::string, std::string> storedForm(const std::string& image) {
    std::map<std::string, std::string> form;
    for (const std::string& name : inspector.list(container(), image + "/")) {
      const std::string leaf = name.substr(image.size() + 1);
      form[leaf] = leaf == "IMAGE_PROPERTIES" ? std::string() : inspector.body(container(), name);
    }
    return form;
  }
};

TEST_P(PipelinedWrite, StoresExactlyWhatTheOneBufferPathStores) {
  const int buffers = GetParam();
  const std::vector<Piece> plan = piecePlan();
  uint64_t end = 0;
  for (const Piece& p : plan) end = std::max(end, p.offset + p.length);
  const auto source = randomBytes(end, 1234);
  const auto expected = expectedImage(plan, source);

  const std::string reference = name("pipe-ref");
  ASSERT_EQ("", writePlan(lsu(), reference, plan, source));
  const std::string image = name("pipe" + std::to_string(buffers));
  sts_lsu_handle_t pipelined = lsuWith(buffers);
  ASSERT_NE(nullptr, pipelined);
  ASSERT_EQ("", writePlan(pipelined, image, plan, source));

  const auto referenceForm = storedForm(reference);
  const auto form = storedForm(image);
  ASSERT_GT(referenceForm.size(), 8u);  // data objects, block map, properties
  EXPECT_EQ(referenceForm.size(), form.size());
  for (const auto& entry : referenceForm) {
    auto it = form.find(entry.first);
    ASSERT_NE(form.end(), it) << "missing " << entry.first;
    EXPECT_TRUE(it->second == entry.second) << entry.first << " differs";
  }
  EXPECT_EQ(blockMapText(reference), blockMapText(image));
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  EXPECT_EQ(std::to_string(expected.size()),
            inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes"));
  EXPECT_EQ(sha256(expected), sha256(readImage(image, expected.size())));

  EXPECT_EQ(0, remove(image));
  EXPECT_EQ(0, remove(reference));
}

INSTANTIATE_TEST_SUITE_P(Buffers, PipelinedWrite, ::testing::Range(1, 17),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "N" + std::to_string(info.param);
                         });

class PipelinedImages : public PipelinedWrite {};

// An inclusion into a pipelined image waits for its uploads, so the included
// range wins over bytes uploaded before it and loses to bytes written after.
TEST_F(PipelinedImages, InclusionBetweenPipelinedWritesKeepsTheirOrder) {
  sts_lsu_handle_t pipelined = lsuWith(4);
  ASSERT_NE(nullptr, pipelined);
  const auto sourceBytes = randomBytes(2 * W, 77);
  const std::string source = name("pipe-src");
  ASSERT_EQ("", storeImage(source, sourceBytes, 5));

  const auto data = randomBytes(5 * W, 78);
  const std::string image = name("pipe-inc");
  sts_image_handle_t from = nullptr;
  ASSERT_EQ(0, calls::open(pipelined, source, STS_OPEN_READ, &from));
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(pipelined, image, &h));
  ASSERT_EQ(0, write(h, data.data(), 4 * W, 0));
  uint64_t included = 0;
  ASSERT_EQ(0, include(h, W / 2, from, 0, W, &included));  // over uploaded bytes
  EXPECT_EQ(W, included);
  ASSERT_EQ(0, write(h, data.data() + 4 * W, W, 4 * W));
  ASSERT_EQ(0, write(h, data.data() + W, 100, W));  // after the inclusion: wins
  ASSERT_EQ(0, close(from));
  ASSERT_EQ(0, close(h));

  std::vector<unsigned char> expected(data);
  std::copy(sourceBytes.begin(), sourceBytes.begin() + static_cast<long>(W),
            expected.begin() + static_cast<long>(W / 2));
  std::copy(data.begin() + static_cast<long>(W), data.begin() + static_cast<long>(W + 100),
            expected.begin() + static_cast<long>(W));
  EXPECT_EQ(sha256(expected), sha256(readImage(image, expected.size())));
  EXPECT_EQ(0, remove(image));
  EXPECT_EQ(0, remove(source));
}

// A read through the handle being written sees every full buffer, as with
// one buffer, though its upload may still run.
TEST_F(PipelinedImages, AReadWhileWritingSeesTheBuffersHandedOver) {
  sts_lsu_handle_t pipelined = lsuWith(4);
  ASSERT_NE(nullptr, pipelined);
  const auto data = randomBytes(3 * W + 10, 79);
  const std::string image = name("pipe-rw");
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(pipelined, image, &h));
  ASSERT_EQ(0, write(h, data.data(), data.size(), 0));
  std::vector<unsigned char> back(3 * W);
  uint64_t got = 0;
  EXPECT_EQ(0, read(h, back.data(), back.size(), 0, &got));
  EXPECT_EQ(3 * W, got);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  ASSERT_EQ(0, close(h));
  EXPECT_EQ(sha256(data), sha256(readImage(image, data.size())));
  EXPECT_EQ(0, remove(image));
}

// Eight host threads, each with a pipelined image of its own on one server
// handle: every image reads back exactly (and ThreadSanitizer sees no race).
TEST_F(PipelinedImages, EightThreadsWithAPipelinedImageEachOnOneServer) {
  sts_lsu_handle_t pipelined = lsuWith(4);
  ASSERT_NE(nullptr, pipelined);
  constexpr int kThreads = 8;
  const uint64_t size = 3 * W + 4321;
  std::vector<std::vector<unsigned char>> data;
  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    data.push_back(randomBytes(size, 900 + t));
    names.push_back(name("pipe-t" + std::to_string(t)));
  }
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sts_image_handle_t h = nullptr;
      sts_err_t rv = calls::create(pipelined, names[t], &h);
      if (rv != 0) {
        errors[t] = "create " + std::to_string(rv);
        return;
      }
      const uint64_t piece = 300000 + 1000 * static_cast<uint64_t>(t);
      for (uint64_t at = 0; at < size && rv == 0; at += piece) {
        const uint64_t n = std::min(piece, size - at);
        uint64_t written = 0;
        rv = calls::write(h, data[t].data() + at, n, at, &written);
        if (rv == 0 && written != n) rv = -1;
      }
      const sts_err_t closed = calls::close(h, 1);
      if (rv != 0 || closed != 0)
        errors[t] = "write " + std::to_string(rv) + ", close " + std::to_string(closed);
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ("", errors[t]) << names[t];
    EXPECT_EQ(sha256(data[t]), sha256(readImage(names[t], size))) << names[t];
    EXPECT_EQ(0, remove(names[t]));
  }
}

}  // namespace
