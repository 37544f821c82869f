// Dump-like file content for the upload benchmarks: runs of zeros, a repeated code-like
// pattern with small changes, and random bytes, in 64 KiB blocks, the way process memory
// alternates between them. The same seed always gives the same file.
#ifndef BENCH_BENCH_DUMP_FILE_WIN_H_
#define BENCH_BENCH_DUMP_FILE_WIN_H_

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faultbay/util/file_writer_win.h"

namespace bench {

[[nodiscard]] inline bool WriteDumpLikeFile(const std::wstring& path, uint64_t size) {
  faultbay::FileWriter writer;
  if (!writer.Open(path, faultbay::FileWriteMode::kTruncateOrCreate)) return false;
  std::vector<uint8_t> pattern(4096);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (auto& b : pattern) b = static_cast<uint8_t>(next() % 48);
  std::vector<uint8_t> block(65536);
  const char header[] = "MDMP\x93\xa7\0\0";
  for (uint64_t written = 0; written < size; written += block.size()) {
    const uint64_t kind = next() % 10;
    if (kind < 4) {
      memset(block.data(), 0, block.size());
      for (int i = 0; i < 64; ++i) block[next() % block.size()] = static_cast<uint8_t>(next());
    } else if (kind < 7) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % pattern.size()];
      for (int i = 0; i < 512; ++i) block[next() % block.size()] = static_cast<uint8_t>(next());
    } else {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = next();
        memcpy(&block[i], &v, 8);
      }
    }
    if (written == 0) memcpy(block.data(), header, 8);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - written));
    if (!writer.Write(block.data(), n)) return false;
  }
  return true;
}

}  // namespace bench

#endif  // BENCH_BENCH_DUMP_FILE_WIN_H_
