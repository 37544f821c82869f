// Raw reading of fallback dumps for tests (see fallback_dump_bytes.h).
#include "quasar/app/test/fallback_dump_bytes.h"

#include <string.h>

namespace quasar::test {

namespace {

// Testing the offset first keeps the subtraction from wrapping. With 10 bytes, offset 6 can be
// read, while offset 7 leaves 3 bytes and fails.
bool ReadU32(const std::string& bytes, uint64_t offset, uint32_t* value) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  memcpy(value, bytes.data() + offset, 4);
  return true;
}

bool ReadText(const std::string& bytes, uint32_t rva, std::string* text) {
  uint32_t length = 0;
  if (!ReadU32(bytes, rva, &length)) return false;
  // The length was read at rva, so at least rva + 4 bytes exist and this subtraction cannot go
  // below zero.
  if (bytes.size() - rva - 4 < length) return false;
  *text = bytes.substr(rva + 4, length);
  return true;
}

}  // namespace

// The result points into `streams` and is valid only while that vector is unchanged. The first
// match wins.
const FallbackDumpBytes::Stream* FallbackDumpBytes::Find(uint32_t type) const {
  for (const Stream& stream : streams)
    if (stream.type == type) return &stream;
  return nullptr;
}

std::optional<std::string> FallbackDumpBytes::Value(const std::string& key) const {
  for (const Entry& entry : entries)
    if (entry.key == key) return entry.value;
  return std::nullopt;
}

std::optional<FallbackDumpBytes> ParseFallbackDumpBytes(const std::string& bytes) {
  FallbackDumpBytes dump;
  uint32_t signature = 0, directory_rva = 0;
  if (!ReadU32(bytes, 0, &signature) || signature != 0x504D444D) return std::nullopt;
  // The 32-byte minimum covers the flags at bytes 24 to 31, which the memcpy below copies without
  // a check of its own.
  if (!ReadU32(bytes, 4, &dump.version) || !ReadU32(bytes, 8, &dump.number_of_streams) ||
      !ReadU32(bytes, 12, &directory_rva) || bytes.size() < 32) {
    return std::nullopt;
  }
  memcpy(&dump.flags, bytes.data() + 24, 8);
  for (uint32_t i = 0; i < dump.number_of_streams; ++i) {
    FallbackDumpBytes::Stream stream;
    // The 12ull makes the sum 64-bit, so a large rva cannot wrap to a low offset. With a directory
    // at 32, stream 2 starts at 56.
    const uint64_t at = directory_rva + 12ull * i;
    if (!ReadU32(bytes, at, &stream.type) || !ReadU32(bytes, at + 4, &stream.size) ||
        !ReadU32(bytes, at + 8, &stream.rva)) {
      return std::nullopt;
    }
    dump.streams.push_back(stream);
  }
  // A dump without this stream keeps both exception fields at 0; one whose stream cannot be read
  // is rejected.
  if (const FallbackDumpBytes::Stream* exception = dump.Find(6)) {
    if (!ReadU32(bytes, exception->rva, &dump.exception_thread_id) ||
        !ReadU32(bytes, exception->rva + 8, &dump.exception_code)) {
      return std::nullopt;
    }
  }
  // This record is required. Once its 64 bytes are known to be present, the reads inside it cannot
  // fail, so their results are discarded.
  const FallbackDumpBytes::Stream* info = dump.Find(0x46420001);
  if (!info || info->size != 64 || bytes.size() < info->rva ||
      bytes.size() - info->rva < 64) {
    return std::nullopt;
  }
  (void)ReadU32(bytes, info->rva, &dump.info_version);
  dump.report_id = bytes.substr(info->rva + 4, 16);
  dump.client_id = bytes.substr(info->rva + 20, 16);
  (void)ReadU32(bytes, info->rva + 36, &dump.dictionary_size);
  (void)ReadU32(bytes, info->rva + 40, &dump.dictionary_rva);
  uint32_t count = 0;
  if (!ReadU32(bytes, dump.dictionary_rva, &count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    FallbackDumpBytes::Entry entry;
    // Key and value offsets follow the 4-byte count in pairs. With the dictionary at 200, entry 1
    // has its key rva at 212 and its value rva at 216.
    const uint64_t at = dump.dictionary_rva + 4ull + 8ull * i;
    if (!ReadU32(bytes, at, &entry.key_rva) || !ReadU32(bytes, at + 4, &entry.value_rva) ||
        !ReadText(bytes, entry.key_rva, &entry.key) ||
        !ReadText(bytes, entry.value_rva, &entry.value)) {
      return std::nullopt;
    }
    dump.entries.push_back(entry);
  }
  return dump;
}

}  // namespace quasar::test
