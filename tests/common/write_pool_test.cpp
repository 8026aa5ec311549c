// WritePool: placement of pieces, when it reports full, the MD5 of each
// buffer, the uploads it runs in the background (collected in the order they
// were started, never more buffers than configured, none outliving the pool),
// plus a seeded model test of the pool and block map against a plain byte
// array.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


#include "common/BlockMap.h"
#include "common/WritePool.h"
#include "tests/support/Gate.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/Sanitizers.h"

namespace Common = Nimbulon::Common;
using Nimbulon::Common::BlockMap;
using Nimbulon::Common::FinishedUpload;
using Nimbulon::Common::WriteBuffer;

namespace {

using nimbtest::kSanitized;

std::vector<unsigned char> bytes(uint64_t length, unsigned char seed) {
  std::vector<unsigned char> v(length);
  for (uint64_t i = 0; i < length; ++i) v[i] = static_cast<unsigned char>(seed + i);
  return v;
}


// "imageOffset+length" for each buffer in list order.
std::string layout(Common::WritePool& pool) {
  std::string s;
  for (WriteBuffer* b : pool.getBufList()) {
    s += std::to_string(b->imageOffset) + "+" + std::to_string(b->length) + " ";
  }
  return s;
}

struct WritePool : ::testing::Test {
  Common::WritePool pool;
  uint64_t push(uint64_t offset, uint64_t length, unsigned char seed = 0) {
    const auto data = bytes(length, seed);
    uint64_t pushed = 12345;
    EXPECT_EQ(pool.append(data.data(), offset, length, &pushed), 0);
    return pushed;
  }
};

TEST_F(WritePool, ContiguousPiecesShareOneBuffer) {
  ASSERT_EQ(pool.enable(nullptr, 1, 16), 0);
  EXPECT_EQ(push(0, 5, 0), 5u);
  EXPECT_EQ(push(5, 5, 5), 5u);
  EXPECT_EQ(layout(pool), "0+10 ");
  EXPECT_EQ(pool.isFull(), 0);
  const auto expected = bytes(10, 0);
  EXPECT_EQ(std::memcmp(pool.getBufList()[0]->data, expected.data(), 10), 0);
}

TEST_F(WritePool, ExactFillReportsFull) {
  ASSERT_EQ(pool.enable(nullptr, 1, 16), 0);
  EXPECT_EQ(push(0, 16), 16u);
  EXPECT_EQ(pool.isFull(), 1);
  EXPECT_EQ(push(16, 1), 0u);  // nothing more fits
}

TEST_F(WritePool, ExactFillWithAFreeBufferLeftIsNotFull) {
  ASSERT_EQ(pool.enable(nullptr, 2, 16), 0);
  EXPECT_EQ(push(0, 16), 16u);
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(16, 16), 16u);
  EXPECT_EQ(layout(pool), "0+16 16+16 ");
  EXPECT_EQ(pool.isFull(), 1);
}

TEST_F(WritePool, NonContiguousPieceWaitsForAFreeBuffer) {
  ASSERT_EQ(pool.enable(nullptr, 1, 16), 0);
  EXPECT_EQ(push(0, 5), 5u);
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(100, 5, 7), 0u);  // takes nothing...
  EXPECT_EQ(pool.isFull(), 1);   // ...and says so
  EXPECT_EQ(layout(pool), "0+5 ");
  pool.freeBuf(pool.getBufList()[0]);
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(100, 5, 7), 5u);
  EXPECT_EQ(layout(pool), "100+5 ");
  const auto expected = bytes(5, 7);
  EXPECT_EQ(std::memcmp(pool.getBufList()[0]->data, expected.data(), 5), 0);
}

TEST_F(WritePool, RewriteOfBytesInTheCurrentBufferStartsANewOne) {
  // Storing order decides which bytes win, so a rewrite never lands in an
  // older buffer.
  ASSERT_EQ(pool.enable(nullptr, 3, 16), 0);
  EXPECT_EQ(push(0, 10), 10u);
  EXPECT_EQ(push(50, 4), 4u);
  EXPECT_EQ(push(10, 2), 2u);  // continues buffer 1, which is no longer current
  EXPECT_EQ(layout(pool), "0+10 50+4 10+2 ");
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(3, 1), 0u);
  EXPECT_EQ(pool.isFull(), 1);
}

TEST_F(WritePool, PieceLargerThanABufferSpreadsInOrder) {
  ASSERT_EQ(pool.enable(nullptr, 3, 8), 0);
  EXPECT_EQ(push(0, 20), 20u);
  EXPECT_EQ(layout(pool), "0+8 8+8 16+4 ");
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(20, 30), 4u);  // only the rest of the last buffer
  EXPECT_EQ(pool.isFull(), 1);
  pool.freeBufs();
  EXPECT_EQ(layout(pool), "");
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(24, 26), 24u);
  EXPECT_EQ(layout(pool), "24+8 32+8 40+8 ");
}

// Each buffer's MD5 follows exactly the bytes it holds, whether it is built
// as the bytes come in or when asked for: pieces split across buffers, a
// buffer that grows after its digest was read (an upload that failed and a
// later contiguous write), and a buffer used again after it was freed, which
// starts a fresh digest.
struct WritePoolDigest : WritePool, ::testing::WithParamInterface<Common::BufferDigest> {};

TEST_P(WritePoolDigest, Md5FollowsTheBytesOfEachBuffer) {
  ASSERT_EQ(pool.enable(nullptr, 2, 16, GetParam()), 0);
  EXPECT_EQ(pool.digestMode(), GetParam());
  const unsigned char abc[] = {'a', 'b', 'c'};
  uint64_t pushed = 0;
  ASSERT_EQ(pool.append(abc, 0, 3, &pushed), 0);
  auto list = pool.getBufList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(pool.bufferMd5(list[0]), "900150983cd24fb0d6963f7d28e17f72");

  EXPECT_EQ(push(3, 5, 10), 5u);  // grows the same buffer after its digest was read
  EXPECT_EQ(pool.bufferMd5(list[0]), nimbtest::opensslMd5(list[0]->data, 8));
  EXPECT_EQ(push(8, 20, 40), 20u);  // fills it and spills into the second
  list = pool.getBufList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->length, 16u);
  EXPECT_EQ(pool.bufferMd5(list[0]), nimbtest::opensslMd5(list[0]->data, 16));
  EXPECT_EQ(pool.bufferMd5(list[1]), nimbtest::opensslMd5(list[1]->data, 12));

  WriteBuffer* first = list[0];
  pool.freeBuf(first);
  EXPECT_EQ(pool.bufferMd5(first), "");  // not in use
  EXPECT_EQ(push(100, 4, 7), 4u);  // not contiguous: the freed buffer again
  list = pool.getBufList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->imageOffset, 100u);
  EXPECT_EQ(pool.bufferMd5(list[1]), nimbtest::opensslMd5(bytes(4, 7).data(), 4));

  WriteBuffer outside;
  EXPECT_EQ(pool.bufferMd5(&outside), "");
  EXPECT_EQ(pool.bufferMd5(nullptr), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, WritePoolDigest,
                         ::testing::Values(Common::BufferDigest::WhileFilling,
                                           Common::BufferDigest::OnRequest),
                         [](const ::testing::TestParamInfo<Common::BufferDigest>& info) {
                           return info.param == Common::BufferDigest::WhileFilling
                                      ? std::string("WhileFilling")
                                      : std::string("OnRequest");
                         });

TEST_F(WritePool, ArgumentsAndState) {
  uint64_t pushed = 1;
  const unsigned char b = 0;
  EXPECT_FALSE(pool.isEnabled());
  EXPECT_EQ(pool.append(&b, 0, 1, &pushed), 2060001);
  EXPECT_EQ(pushed, 0u);
  EXPECT_EQ(pool.enable(nullptr, 0, 16), 2060001);
  EXPECT_EQ(pool.enable(nullptr, 1, 0), 2060001);
  ASSERT_EQ(pool.enable(nullptr, 2, 16), 0);
  EXPECT_TRUE(pool.isEnabled());
  EXPECT_EQ(pool.append(nullptr, 0, 1, &pushed), 2060001);
  EXPECT_EQ(pool.append(&b, UINT64_MAX, 1, &pushed), 2060001);
  EXPECT_EQ(pool.append(&b, 0, 0, &pushed), 0);
  EXPECT_EQ(layout(pool), "");
  EXPECT_EQ(push(0, 1), 1u);
  // Re-enabling would drop the byte that was never stored.
  EXPECT_EQ(pool.enable(nullptr, 4, 16), 2060001);
  pool.freeBuf(nullptr);  // ignored
  WriteBuffer stranger;
  pool.freeBuf(&stranger);  // not ours: ignored
  EXPECT_EQ(layout(pool), "0+1 ");
}

TEST_F(WritePool, MemoryFailureIsReported) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
  ASSERT_EQ(pool.enable(nullptr, 1, uint64_t(1) << 62), 0);
  uint64_t pushed = 1;
  const unsigned char b = 0;
  EXPECT_EQ(pool.append(&b, 0, 1, &pushed), 2060002);
  EXPECT_EQ(pushed, 0u);
  EXPECT_EQ(layout(pool), "");
}

// --- uploads in the background ---

using nimbtest::Gate;

// Uploads end in the reverse order of their start; they are collected in
// start order, each with its own result, offset and length, and a job sees
// its buffer's bytes unchanged while the host fills other buffers.
TEST_F(WritePool, UploadsAreCollectedInStartOrderWhateverOrderTheyEnd) {
  ASSERT_EQ(pool.enable(nullptr, 3, 8), 0);
  Gate gates[3];
  std::atomic<int> endedCount{0};
  std::atomic<int> intact{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(push(8 * i, 8, static_cast<unsigned char>(10 * i)), 8u);
    WriteBuffer* b = pool.getBufList().back();
    const unsigned char* data = b->data;
    ASSERT_EQ(pool.startUpload(b, 100 + i, [&, i, data]() -> int {
      gates[i].wait();
      const auto expected = bytes(8, static_cast<unsigned char>(10 * i));
      if (std::memcmp(data, expected.data(), 8) == 0) ++intact;
      ++endedCount;
      return i == 1 ? 2060023 : 0;
    }), 0);
  }
  EXPECT_EQ(layout(pool), "");  // no buffer is being filled
  EXPECT_EQ(pool.uploadsRunning(), 3u);
  EXPECT_EQ(pool.isFull(), 1);
  EXPECT_EQ(push(24, 1), 0u);  // every buffer is taken

  gates[2].open();
  gates[1].open();
  while (endedCount.load() < 2) std::this_thread::yield();
  EXPECT_FALSE(pool.oldestUploadEnded());  // the first still runs
  gates[0].open();

  FinishedUpload done;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.collectOldest(&done));
    EXPECT_EQ(done.tag, 100 + i);
    EXPECT_EQ(done.imageOffset, 8u * i);
    EXPECT_EQ(done.length, 8u);
    EXPECT_EQ(done.result, i == 1 ? 2060023 : 0);
  }
  EXPECT_FALSE(pool.collectOldest(&done));
  EXPECT_EQ(intact.load(), 3);
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(24, 8), 8u);
}

// A buffer handed to an upload stays taken until its upload is collected:
// never more than num buffers exist.
TEST_F(WritePool, AnUploadingBufferCountsUntilCollected) {
  ASSERT_EQ(pool.enable(nullptr, 2, 4), 0);
  Gate gate;
  EXPECT_EQ(push(0, 4), 4u);
  ASSERT_EQ(pool.startUpload(pool.getBufList()[0], 0, [&] {
    gate.wait();
    return 0;
  }), 0);
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(4, 6), 4u);  // one buffer left: the rest waits
  EXPECT_EQ(pool.isFull(), 1);
  EXPECT_EQ(layout(pool), "4+4 ");
  gate.open();
  FinishedUpload done;
  ASSERT_TRUE(pool.collectOldest(&done));
  EXPECT_EQ(pool.isFull(), 0);
  EXPECT_EQ(push(8, 2), 2u);
  EXPECT_EQ(layout(pool), "4+4 8+2 ");
}

// A buffer given back (stored, or its upload collected) lends its memory to
// the next buffer started, which holds only its own bytes.
TEST_F(WritePool, AGivenBackBufferLendsItsMemoryToTheNext) {
  ASSERT_EQ(pool.enable(nullptr, 1, 8), 0);
  EXPECT_EQ(push(0, 8, 1), 8u);
  const unsigned char* memory = pool.getBufList()[0]->data;
  pool.freeBuf(pool.getBufList()[0]);
  EXPECT_EQ(push(100, 3, 2), 3u);
  WriteBuffer* again = pool.getBufList()[0];
  EXPECT_EQ(again->data, memory);
  EXPECT_EQ(layout(pool), "100+3 ");
  EXPECT_EQ(pool.bufferMd5(again), nimbtest::opensslMd5(bytes(3, 2).data(), 3));

  ASSERT_EQ(pool.startUpload(again, 0, [] { return 0; }), 0);
  FinishedUpload done;
  ASSERT_TRUE(pool.collectOldest(&done));
  EXPECT_EQ(done.length, 3u);
  EXPECT_EQ(push(200, 8, 3), 8u);
  EXPECT_EQ(pool.getBufList()[0]->data, memory);
  EXPECT_EQ(std::memcmp(pool.getBufList()[0]->data, bytes(8, 3).data(), 8), 0);
}

TEST_F(WritePool, UploadArgumentsAndFailures) {
  ASSERT_EQ(pool.enable(nullptr, 2, 4), 0);
  auto ok = [] { return 0; };
  EXPECT_EQ(pool.startUpload(nullptr, 0, ok), 2060001);
  WriteBuffer stranger;
  EXPECT_EQ(pool.startUpload(&stranger, 0, ok), 2060001);
  EXPECT_EQ(push(0, 2), 2u);
  WriteBuffer* b = pool.getBufList()[0];
  EXPECT_EQ(pool.startUpload(b, 0, nullptr), 2060001);
  EXPECT_EQ(layout(pool), "0+2 ");  // a refused start leaves the buffer filling
  ASSERT_EQ(pool.startUpload(b, 7, [] () -> int { throw std::runtime_error("job"); }), 0);
  EXPECT_EQ(pool.startUpload(b, 8, ok), 2060001);  // already uploading
  // Re-enabling would drop the upload.
  EXPECT_EQ(pool.enable(nullptr, 2, 4), 2060001);
  FinishedUpload done;
  ASSERT_TRUE(pool.collectOldest(&done));
  EXPECT_EQ(done.tag, 7);
  EXPECT_EQ(done.result, 2060017);  // an exception is a failure, not an escape
  EXPECT_EQ(pool.enable(nullptr, 2, 4), 0);
}

// abandon() and the destructor wait for running uploads and give back every
// buffer; no upload outlives its pool.
TEST_F(WritePool, AbandonAndDestructionWaitForUploads) {
  ASSERT_EQ(pool.enable(nullptr, 3, 4), 0);
  EXPECT_EQ(push(0, 4), 4u);
  std::atomic<bool> firstEnded{false};
  ASSERT_EQ(pool.startUpload(pool.getBufList()[0], 0, [&] {
    firstEnded = true;
    return 0;
  }), 0);
  EXPECT_EQ(push(4, 2), 2u);
  pool.abandon();
  EXPECT_TRUE(firstEnded.load());
  EXPECT_EQ(pool.uploadsRunning(), 0u);
  EXPECT_EQ(layout(pool), "");

  std::atomic<bool> destroying{false};
  std::atomic<bool> ended{false};
  Gate gate;
  std::thread opener([&] {
    while (!destroying.load()) std::this_thread::yield();
    gate.open();
  });
  {
    Common::WritePool local;
    ASSERT_EQ(local.enable(nullptr, 1, 4), 0);
    const unsigned char b[4] = {1, 2, 3, 4};
    uint64_t pushed = 0;
    ASSERT_EQ(local.append(b, 0, 4, &pushed), 0);
    ASSERT_EQ(local.startUpload(local.getBufList()[0], 0, [&] {
      gate.wait();
      ended = true;
      return 0;
    }), 0);
    destroying = true;
  }
  EXPECT_TRUE(ended.load());
  opener.join();
}


// --- model test: write pool + block map against a byte array ---

// Drives the pool as the image write path does and stores each buffer as an
// object, then checks every byte read back through the block map.
struct ModelStore {
  Common::WritePool pool;
  std::vector<image_block_desc_s> blockMap;
  std::map<std::string, std::vector<unsigned char>> objects;
  int32_t blockCounter = 0;
  uint32_t modified = 0;

  void store(const unsigned char* data, uint64_t offset, uint64_t length) {
    const std::string name = std::to_string(blockCounter);
    objects[name].assign(data, data + length);
    BlockMap::eraseFromBlockMap(blockMap, offset, length, modified);
    blockMap.push_back({name, offset, 0, length});
    modified = 1;
    ++blockCounter;
  }
  void storeAll() {
    for (WriteBuffer* b : pool.getBufList()) {
      // The checksum built while the pieces came in is that of the bytes stored.
      EXPECT_EQ(pool.bufferMd5(b), nimbtest::opensslMd5(b->data, b->length));
      store(b->data, b->imageOffset, b->length);
      pool.freeBuf(b);
    }
  }
  void write(const unsigned char* data, uint64_t offset, uint64_t length) {
    int guard = 0;
    while (length > 0) {
      ASSERT_LT(++guard, 10000) << "write path would loop forever";
      if (pool.isFull() == 0) {
        uint64_t pushed = 0;
        ASSERT_EQ(pool.append(data, offset, length, &pushed), 0);
        data += pushed;
        offset += pushed;
        length -= pushed;
      }
      if (pool.isFull() != 0) storeAll();
    }
  }
};

TEST(WritePoolModel, RandomWritesReadBackExactly) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t num = 1 + rng() % 3;
    const uint64_t bufferSize = 1 + rng() % 40;
    // Small images make rewrites of buffered bytes common.
    const uint64_t kSize = 20 + rng() % 280;
    const uint64_t jumpOdds = 2 + rng() % 4;
    ModelStore store;
    ASSERT_EQ(store.pool.enable(nullptr, num, bufferSize), 0);
    std::vector<int> model(kSize, -1);  // -1: never written

    const int writes = 1 + static_cast<int>(rng() % 30);
    uint64_t cursor = 0;
    std::vector<uint64_t> ends;  // where earlier writes stopped
    for (int w = 0; w < writes; ++w) {
      // Mostly sequential, sometimes a jump anywhere or back to where an
      // earlier write stopped (continuing a buffer that is no longer current).
      uint64_t at = cursor;
      if (rng() % jumpOdds == 0 || cursor >= kSize) {
        at = (rng() % 2 && !ends.empty()) ? ends[rng() % ends.size()] : rng() % kSize;
        if (at >= kSize) at = rng() % kSize;
      }
      const uint64_t length = std::min<uint64_t>(rng() % (kSize / 4), kSize - at);
      std::vector<unsigned char> data(length);
      for (auto& b : data) b = static_cast<unsigned char>(rng());
      store.write(data.data(), at, length);
      if (HasFatalFailure()) return;
      for (uint64_t i = 0; i < length; ++i) model[at + i] = data[i];
      cursor = at + length;
      ends.push_back(cursor);
    }
    store.storeAll();

    // The stored text reads back as the same map.
    std::vector<image_block_desc_s> reloaded;
    int32_t counter = -1;
    uint32_t changed = 1;
    const std::string text = BlockMap::toText(store.blockMap);
    ASSERT_EQ(BlockMap::buildBlockMap(text.data(), text.size(), reloaded, counter, changed), 0);
    // The object stored last is never cut away, so the counter comes back.
    EXPECT_EQ(counter, store.blockCounter);

    // Random ranges: pieces cover a contiguous run from the offset, every
    // byte matches the model, and the run ends at the first unwritten byte.
    for (int r = 0; r < 50; ++r) {
      const uint64_t offset = rng() % kSize;
      const uint64_t length = 1 + rng() % (kSize - offset);
      uint32_t status = 9;
      const auto requests = BlockMap::buildRequestList(offset, length, reloaded, status);
      uint64_t pos = offset;
      for (const auto& q : requests) {
        ASSERT_EQ(q.imageOffset, pos);
        const auto& object = store.objects.at(q.name);
        ASSERT_LE(q.objectOffset + q.length, object.size());
        for (uint64_t i = 0; i < q.length; ++i) {
          ASSERT_EQ(model[pos + i], object[q.objectOffset + i]) << "image offset " << pos + i;
        }
        pos += q.length;
      }
      uint64_t expectedEnd = offset;
      while (expectedEnd < offset + length && model[expectedEnd] >= 0) ++expectedEnd;
      EXPECT_EQ(pos, expectedEnd);
      EXPECT_EQ(status, expectedEnd == offset + length ? 0u : 1u);
    }
  }
}

}  // namespace
