#include "common/BlockMap.h"

#include "common/Codes.h"
#include "common/SizeLimits.h"
#include "host/sts_errors.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <queue>
#include <utility>

namespace Nimbulon::Common {

namespace {

// End of [start, start + length), clamped so a corrupt entry cannot wrap.
uint64_t endOf(uint64_t start, uint64_t length) {
  return length > kMaxU64 - start ? kMaxU64 : start + length;
}

// Unsigned decimal digits only (no sign, no blanks), within uint64.
bool parseU64(const char* p, size_t n, uint64_t& out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (kMaxU64 - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// An own data-object name as the writer produces it: a non-negative decimal
// int32 without leading zeros. INT32_MAX is refused because no counter value
// could then lie beyond it.
bool parseOwnNumber(const std::string& name, int32_t& out) {
  uint64_t v = 0;
  if (!parseU64(name.data(), name.size(), v)) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  if (v >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// "#<image>/<leaf>" with a non-empty image and leaf.
bool isWellFormedReference(const std::string& name) {
  if (name.size() < 4 || name[0] != '#') return false;
  const size_t slash = name.find('/', 1);
  return slash != std::string::npos && slash > 1 && slash + 1 < name.size();
}

// One line without its line feed. The three numbers are the last three
// fields, so a name may itself contain ':'.
bool parseLine(const char* p, size_t n, image_block_desc_s& entry, int32_t& ownNumber,
               bool& isOwn) {
  size_t cut[3];
  size_t found = 0;
  for (size_t i = n; i > 0 && found < 3; --i) {
    if (p[i - 1] == ':') cut[found++] = i - 1;
  }
  if (found < 3) return false;
  // cut[0] is the last ':', cut[2] the third from last.
  const size_t nameEnd = cut[2];
  if (nameEnd == 0) return false;
  uint64_t imageOffset = 0, objectOffset = 0, length = 0;
  if (!parseU64(p + cut[2] + 1, cut[1] - cut[2] - 1, imageOffset) ||
      !parseU64(p + cut[1] + 1, cut[0] - cut[1] - 1, objectOffset) ||
      !parseU64(p + cut[0] + 1, n - cut[0] - 1, length)) {
    return false;
  }
  // A piece that would run past the end of the address space is corrupt.
  if (length > kMaxU64 - imageOffset || length > kMaxU64 - objectOffset) return false;
  std::string name(p, nameEnd);
  if (name[0] == '#') {
    if (!isWellFormedReference(name)) return false;
    isOwn = false;
  } else {
    if (!parseOwnNumber(name, ownNumber)) return false;
    isOwn = true;
  }
  entry.name = std::move(name);
  entry.imageOffset = imageOffset;
  entry.objectOffset = objectOffset;
  entry.length = length;
  return true;
}

}  // namespace

std::string BlockMap::toText(const std::vector<image_block_desc_s>& blocks) {
  std::string text;
  for (const auto& b : blocks) {
    if (b.length == 0) continue;
    text += b.name;
    text += ':';
    text += std::to_string(b.imageOffset);
    text += ':';
    text += std::to_string(b.objectOffset);
    text += ':';
    text += std::to_string(b.length);
    text += '\n';
  }
  // A stored block map is never an empty object.
  if (text.empty()) text = " ";
  return text;
}

int BlockMap::buildBlockMap(const char* text, uint64_t length,
                            std::vector<image_block_desc_s>& blocks, int32_t& blockCounter,
                            uint32_t& changed) {
  if (text == nullptr && length != 0) return Codes::kInvalid;
  std::vector<image_block_desc_s> parsed;
  int32_t counter = 0;
  const bool emptyMap = length == 0 || (length == 1 && text[0] == ' ');
  if (!emptyMap) {
    try {
      uint64_t pos = 0;
      while (pos < length) {
        uint64_t eol = pos;
        while (eol < length && text[eol] != '\n') ++eol;
        image_block_desc_s entry;
        int32_t number = 0;
        bool isOwn = false;
        if (!parseLine(text + pos, static_cast<size_t>(eol - pos), entry, number, isOwn)) {
          return Codes::kSoftware;
        }
        if (isOwn && number + 1 > counter) counter = number + 1;
        parsed.push_back(std::move(entry));
        pos = eol + 1;  // past the line feed, or past the end for a last line without one
      }
    } catch (const std::bad_alloc&) {
      return Codes::kNoMemory;
    }
  }
  blocks.swap(parsed);
  blockCounter = counter;
  changed = 0;
  return 0;
}

std::vector<image_block_desc_s> BlockMap::buildRequestList(
    uint64_t offset, uint64_t length, const std::vector<image_block_desc_s>& blocks,
    uint32_t& status) {
  std::vector<image_block_desc_s> requests;
  const uint64_t end = endOf(offset, length);
  if (length == 0) {
    status = 0;
    return requests;
  }

  // Entries that touch the range, clipped to it, ordered by where they start.
  struct Candidate {
    uint64_t start;
    uint64_t end;
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.length == 0) continue;
    const uint64_t bEnd = endOf(b.imageOffset, b.length);
    if (bEnd <= offset || b.imageOffset >= end) continue;
    candidates.push_back({std::max(b.imageOffset, offset), std::min(bEnd, end), i});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.start < b.start; });

  // Sweep from offset; at each position the covering entry latest in the list
  // holds the byte. A max-heap on the list index, with entries that ended
  // dropped lazily.
  auto byIndex = [](const Candidate& a, const Candidate& b) { return a.index < b.index; };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(byIndex)> active(byIndex);
  size_t next = 0;
  uint64_t pos = offset;
  while (pos < end) {
    while (next < candidates.size() && candidates[next].start <= pos) active.push(candidates[next++]);
    while (!active.empty() && active.top().end <= pos) active.pop();
    if (active.empty()) break;  // a gap: nothing may be placed beyond it
    const Candidate winner = active.top();
    uint64_t pieceEnd = winner.end;
    if (next < candidates.size() && candidates[next].start < pieceEnd) {
      pieceEnd = candidates[next].start;
    }
    const auto& entry = blocks[winner.index];
    const uint64_t objectOffset = entry.objectOffset + (pos - entry.imageOffset);
    const uint64_t pieceLength = pieceEnd - pos;
    if (!requests.empty()) {
      auto& last = requests.back();
      if (last.name == entry.name && last.imageOffset + last.length == pos &&
          last.objectOffset + last.length == objectOffset) {
        last.length += pieceLength;
        pos = pieceEnd;
        continue;
      }
    }
    image_block_desc_s piece;
    piece.name = entry.name;
    piece.imageOffset = pos;
    piece.objectOffset = objectOffset;
    piece.length = pieceLength;
    requests.push_back(std::move(piece));
    pos = pieceEnd;
  }
  status = (pos >= end && end - offset == length) ? 0 : 1;
  return requests;
}

int BlockMap::findLastBlock(const std::vector<image_block_desc_s>& blocks) {
  // Entries without bytes say nothing about the image's size, unless there
  // is nothing else.
  int last = -1;
  uint64_t lastEnd = 0;
  bool lastHasBytes = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const bool hasBytes = b.length != 0;
    const uint64_t bEnd = endOf(b.imageOffset, b.length);
    if (last < 0 || (hasBytes && !lastHasBytes) ||
        (hasBytes == lastHasBytes && bEnd >= lastEnd)) {
      last = static_cast<int>(i);
      lastEnd = bEnd;
      lastHasBytes = hasBytes;
    }
  }
  return last;
}

void BlockMap::eraseFromBlockMap(std::vector<image_block_desc_s>& blocks, uint64_t offset,
                                 uint64_t length, uint32_t& changed) {
  if (length == 0) return;
  const uint64_t end = endOf(offset, length);
  bool cut = false;
  for (const auto& b : blocks) {
    if (b.length != 0 && b.imageOffset < end && endOf(b.imageOffset, b.length) > offset) {
      cut = true;
      break;
    }
  }
  if (!cut) return;

  // Built aside and swapped in, so a failed allocation leaves the map whole.
  std::vector<image_block_desc_s> kept;
  kept.reserve(blocks.size() + 1);
  for (const auto& b : blocks) {
    const uint64_t bEnd = endOf(b.imageOffset, b.length);
    if (b.length == 0 || b.imageOffset >= end || bEnd <= offset) {
      kept.push_back(b);
      continue;
    }
    if (b.imageOffset < offset) {
      image_block_desc_s left = b;
      left.length = offset - b.imageOffset;
      kept.push_back(std::move(left));
    }
    if (bEnd > end) {
      image_block_desc_s right = b;
      right.imageOffset = end;
      right.objectOffset = b.objectOffset + (end - b.imageOffset);
      right.length = bEnd - end;
      kept.push_back(std::move(right));
    }
  }
  blocks.swap(kept);
  changed = 1;
}

}  // namespace Nimbulon::Common
