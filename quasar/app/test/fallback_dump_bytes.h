// Test support: a fallback dump read from its raw bytes, as the format of the fallback
// handler lays it out (header, directory, the FaultbayInfo record and the appended
// dictionary), without the program's own readers, so that tests can check exact bytes.
//
//   std::optional<FallbackDumpBytes> dump = ParseFallbackDumpBytes(file_bytes);
//   ASSERT_TRUE(dump);
//   EXPECT_EQ(dump->version, 0xA793u);
#ifndef QUASAR_APP_TEST_FALLBACK_DUMP_BYTES_H_
#define QUASAR_APP_TEST_FALLBACK_DUMP_BYTES_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quasar::test {

struct FallbackDumpBytes {
  uint32_t version = 0;
  uint32_t number_of_streams = 0;
  uint64_t flags = 0;
  // (stream type, data size, rva), in directory order.
  struct Stream {
    uint32_t type;
    uint32_t size;
    uint32_t rva;
  };
  std::vector<Stream> streams;
  // From the exception stream, when there is one.
  uint32_t exception_thread_id = 0;
  uint32_t exception_code = 0;
  // From the FaultbayInfo stream.
  uint32_t info_version = 0;
  std::string report_id;  // 16 raw bytes
  std::string client_id;  // 16 raw bytes
  uint32_t dictionary_size = 0;
  uint32_t dictionary_rva = 0;
  // The dictionary's entries in file order, with each key's and value's RVA.
  struct Entry {
    std::string key;
    std::string value;
    uint32_t key_rva;
    uint32_t value_rva;
  };
  std::vector<Entry> entries;

  const Stream* Find(uint32_t type) const;
  // The value of `key`, or nullopt.
  std::optional<std::string> Value(const std::string& key) const;
};

// Null when the bytes are not a dump with a readable FaultbayInfo record and
// dictionary (every offset is checked against the size).
std::optional<FallbackDumpBytes> ParseFallbackDumpBytes(const std::string& bytes);

}  // namespace quasar::test

#endif  // QUASAR_APP_TEST_FALLBACK_DUMP_BYTES_H_
