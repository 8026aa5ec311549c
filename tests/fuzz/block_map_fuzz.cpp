// Block-map text: buildBlockMap on any bytes, the round trip through toText,
// and the range operations on whatever map the text gave, each compared with a
// plain scan of the entries.
//
// Input: the block-map text, optionally followed by a 0 byte and the bytes
// that choose the ranges to look up and cut.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "common/BlockMap.h"
#include "host/sts_errors.h"

using Nimbulon::Common::BlockMap;
using Blocks = std::vector<image_block_desc_s>;

namespace {

uint64_t endOf(uint64_t start, uint64_t length) {
  return length > UINT64_MAX - start ? UINT64_MAX : start + length;
}

// The entry latest in the list that holds byte `pos`, or -1.
int holder(const Blocks& blocks, uint64_t pos) {
  for (size_t i = blocks.size(); i > 0; --i) {
    const auto& b = blocks[i - 1];
    if (b.length != 0 && b.imageOffset <= pos && pos < endOf(b.imageOffset, b.length))
      return static_cast<int>(i - 1);
  }
  return -1;
}

void checkRequestList(const Blocks& blocks, uint64_t offset, uint64_t length) {
  uint32_t status = 7;
  const Blocks pieces = BlockMap::buildRequestList(offset, length, blocks, status);
  if (length == 0) {
    FUZZ_CHECK(pieces.empty() && status == 0);
    return;
  }
  const uint64_t end = endOf(offset, length);
  uint64_t pos = offset;
  for (const auto& p : pieces) {
    FUZZ_CHECK(p.length != 0);
    FUZZ_CHECK(p.imageOffset == pos);
    FUZZ_CHECK(p.length <= end - pos);
    // The first byte of every piece comes from the entry that holds it.
    const int h = holder(blocks, pos);
    FUZZ_CHECK(h >= 0);
    const auto& e = blocks[static_cast<size_t>(h)];
    FUZZ_CHECK(p.name == e.name);
    FUZZ_CHECK(p.objectOffset == e.objectOffset + (pos - e.imageOffset));
    // So does its last byte.
    const uint64_t last = pos + p.length - 1;
    const int hl = holder(blocks, last);
    FUZZ_CHECK(hl >= 0);
    FUZZ_CHECK(blocks[static_cast<size_t>(hl)].name == p.name);
    FUZZ_CHECK(blocks[static_cast<size_t>(hl)].objectOffset +
                   (last - blocks[static_cast<size_t>(hl)].imageOffset) ==
               p.objectOffset + (p.length - 1));
    pos += p.length;
  }
  const bool whole = pos == end && end - offset == length;
  FUZZ_CHECK(status == (whole ? 0u : 1u));
  // A list that stops short stops at a byte nobody holds.
  if (!whole && pos < end) FUZZ_CHECK(holder(blocks, pos) < 0);
}

void checkErase(const Blocks& blocks, uint64_t offset, uint64_t length) {
  Blocks cut = blocks;
  uint32_t changed = 0;
  BlockMap::eraseFromBlockMap(cut, offset, length, changed);
  if (length == 0) {
    FUZZ_CHECK(cut == blocks && changed == 0);
    return;
  }
  const uint64_t end = endOf(offset, length);
  // Lengths near 2^64 add up past uint64.
  unsigned __int128 before = 0, after = 0;
  for (const auto& b : blocks) before += b.length;
  for (const auto& b : cut) {
    after += b.length;
    if (b.length != 0)
      FUZZ_CHECK(b.imageOffset >= end || endOf(b.imageOffset, b.length) <= offset);
  }
  FUZZ_CHECK(after <= before);
  FUZZ_CHECK((changed == 1) == (cut != blocks));
  // Outside the cut range every byte keeps the object and place it had.
  std::vector<uint64_t> probes;
  for (const auto& b : blocks) {
    probes.push_back(b.imageOffset);
    if (b.imageOffset > 0) probes.push_back(b.imageOffset - 1);
    const uint64_t e = endOf(b.imageOffset, b.length);
    probes.push_back(e);
    if (e > 0) probes.push_back(e - 1);
  }
  if (offset > 0) probes.push_back(offset - 1);
  probes.push_back(end);
  for (const uint64_t p : probes) {
    if (p >= offset && p < end) continue;
    const int h0 = holder(blocks, p);
    const int h1 = holder(cut, p);
    FUZZ_CHECK((h0 < 0) == (h1 < 0));
    if (h0 < 0) continue;
    const auto& a = blocks[static_cast<size_t>(h0)];
    const auto& c = cut[static_cast<size_t>(h1)];
    FUZZ_CHECK(a.name == c.name);
    FUZZ_CHECK(a.objectOffset + (p - a.imageOffset) == c.objectOffset + (p - c.imageOffset));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(data, 0, size);
  const size_t textLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  nimbfuzz::ByteReader params(nul ? data + textLength + 1 : data, nul ? size - textLength - 1 : 0);

  // A failed parse leaves the three outputs as they were.
  const image_block_desc_s sentinel{"sentinel", 1, 2, 3};
  Blocks blocks{sentinel};
  int32_t counter = -5;
  uint32_t changed = 9;
  const int rv = BlockMap::buildBlockMap(text, textLength, blocks, counter, changed);
  if (rv != 0) {
    FUZZ_CHECK(rv == static_cast<int>(STS_ESOFTWARE));
    FUZZ_CHECK(blocks.size() == 1 && blocks[0] == sentinel && counter == -5 && changed == 9);
    return 0;
  }
  FUZZ_CHECK(changed == 0 && counter >= 0);
  bool zeroLength = false;
  for (const auto& b : blocks) {
    FUZZ_CHECK(!b.name.empty());
    FUZZ_CHECK(b.name.find('\n') == std::string::npos);
    // No piece may run past the end of the address space, in the image or
    // in its object.
    FUZZ_CHECK(b.length <= UINT64_MAX - b.imageOffset);
    FUZZ_CHECK(b.length <= UINT64_MAX - b.objectOffset);
    if (b.length == 0) zeroLength = true;
  }

  // Round trip: the text of the map reads back as the same map.
  const std::string stored = BlockMap::toText(blocks);
  Blocks again;
  int32_t counterAgain = 0;
  uint32_t changedAgain = 1;
  FUZZ_CHECK(BlockMap::buildBlockMap(stored.data(), stored.size(), again, counterAgain,
                                     changedAgain) == 0);
  Blocks withBytes;
  for (const auto& b : blocks)
    if (b.length != 0) withBytes.push_back(b);
  FUZZ_CHECK(again == withBytes);
  // Entries without bytes are not written, so they cannot raise the counter
  // read back; all others must give the same counter.
  if (zeroLength) {
    FUZZ_CHECK(counterAgain <= counter);
  } else {
    FUZZ_CHECK(counterAgain == counter);
  }
  FUZZ_CHECK(BlockMap::toText(again) == stored);

  const int last = BlockMap::findLastBlock(blocks);
  FUZZ_CHECK((last < 0) == blocks.empty());
  if (last >= 0) {
    uint64_t maxEnd = 0;
    for (const auto& b : blocks)
      if (b.length != 0) maxEnd = std::max(maxEnd, endOf(b.imageOffset, b.length));
    const auto& l = blocks[static_cast<size_t>(last)];
    if (!withBytes.empty()) FUZZ_CHECK(l.length != 0 && endOf(l.imageOffset, l.length) == maxEnd);
  }

  // Ranges: the whole image, then what the parameters choose.
  if (!withBytes.empty()) {
    const auto& l = blocks[static_cast<size_t>(last)];
    checkRequestList(blocks, 0, endOf(l.imageOffset, l.length));
  }
  for (int i = 0; i < 4 && !params.empty(); ++i) {
    const uint64_t offset = params.number();
    const uint64_t length = params.number();
    if (params.byte() & 1) {
      checkErase(blocks, offset, length);
    } else {
      checkRequestList(blocks, offset, length);
    }
  }
  return 0;
}
