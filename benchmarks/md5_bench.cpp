// md5_bench: the CPU cost of the upload checksum. MD5 of 10 MiB buffers in
// one call, and the write pool's append (copy + MD5) beside a plain copy of
// the same pieces into a buffer of the same size. No store needed.
//
//   <build>/bin/md5_bench [--mib 1024] [--piece 1048576] [--buffer 10485760]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/WritePool.h"
#include "common/Md5.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nimbulon::Common::WritePool;
using Nimbulon::Common::Md5;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double mbPerSecond(uint64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  uint64_t piece = 1 << 20;
  uint64_t buffer = 10 << 20;
  CLI::App app{"MD5 cost of the write path"};
  app.add_option("--mib", mib, "bytes to digest, in MiB")->check(CLI::Range(1, 65536));
  app.add_option("--piece", piece, "bytes per host write")->check(CLI::Range(1, 1 << 30));
  app.add_option("--buffer", buffer, "WRITE_BUFFER_SIZE")->check(CLI::Range(1 << 20, 1 << 30));
  CLI11_PARSE(app, argc, argv);

  std::vector<unsigned char> source(buffer);
  std::mt19937_64 rng(1);
  for (auto& b : source) b = static_cast<unsigned char>(rng());
  const uint64_t total = mib << 20;
  const uint64_t rounds = (total + buffer - 1) / buffer;

  // 1. MD5 of whole buffers.
  auto start = Clock::now();
  unsigned sink = 0;
  for (uint64_t r = 0; r < rounds; ++r) sink += Md5::of(source.data(), source.size())[0];
  const double md5Seconds = secondsSince(start);

  // 2. Plain copy of the pieces into a buffer (the pool before the checksum).
  std::vector<unsigned char> target(buffer);
  start = Clock::now();
  for (uint64_t r = 0; r < rounds; ++r)
    for (uint64_t at = 0; at < buffer; at += piece) {
      const uint64_t n = std::min(piece, buffer - at);
      std::memcpy(target.data() + at, source.data() + at, n);
    }
  sink += target[rng() % buffer];
  const double copySeconds = secondsSince(start);

  // 3. append: copy and MD5 as the write path does it, one buffer per round.
  WritePool pool;
  pool.enable(nullptr, 1, buffer);
  start = Clock::now();
  for (uint64_t r = 0; r < rounds; ++r) {
    for (uint64_t at = 0; at < buffer; at += piece) {
      const uint64_t n = std::min(piece, buffer - at);
      uint64_t pushed = 0;
      pool.append(source.data() + at, r * buffer + at, n, &pushed);
    }
    sink += pool.bufferMd5(pool.getBufList().front())[0];
    pool.freeBufs();
  }
  const double pushSeconds = secondsSince(start);

  const uint64_t bytes = rounds * buffer;
  std::printf("%llu MiB in buffers of %llu bytes, pieces of %llu bytes\n",
              static_cast<unsigned long long>(bytes >> 20), static_cast<unsigned long long>(buffer),
              static_cast<unsigned long long>(piece));
  std::printf("MD5 of whole buffers      %8.1f MB/s  (%.2f ms per buffer)\n",
              mbPerSecond(bytes, md5Seconds), md5Seconds * 1e3 / rounds);
  std::printf("copy into buffer          %8.1f MB/s\n", mbPerSecond(bytes, copySeconds));
  std::printf("append (copy + MD5)       %8.1f MB/s  (%.2f ms per buffer)\n",
              mbPerSecond(bytes, pushSeconds), pushSeconds * 1e3 / rounds);
  return sink == 0xFFFFFFFFu ? 1 : 0;  // keeps the work from being optimised away
}
