// Two small handlers of what comes from or goes to the collection server. The URL query
// encoding of any bytes: only letters, digits, "-_.~" and "%XX" with upper-case hex may
// come out, and decoding gives the bytes back. The server's answer to an upload, which
// becomes the report's server id in the metadata file: stored and read back, it comes
// back as the answer up to its first NUL (the file's strings are NUL-terminated), and
// the other fields of the record are untouched by whatever the answer holds.
#include <string>
#include <vector>

#include "faultbay/client/metadata_file_format.h"
#include "faultbay/util/net/url.h"
#include "fuzz/fuzz_support.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  const std::string input(kestrel_fuzz::Bytes(data, size));
  const std::string encoded = faultbay::UrlEncode(input);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      FUZZ_ASSERT(i + 2 < encoded.size());
      const int high = HexValue(encoded[i + 1]);
      const int low = HexValue(encoded[i + 2]);
      FUZZ_ASSERT(high >= 0 && low >= 0);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    FUZZ_ASSERT(unreserved);
    decoded += c;
  }
  FUZZ_ASSERT(decoded == input);

  faultbay::MetadataEntry entry;
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x40 + i);
  entry.uuid.InitializeFromBytes(id);
  entry.file_name = entry.uuid.ToString() + ".dmp";
  entry.state = faultbay::ReportState::kCompleted;
  entry.uploaded = true;
  entry.attempt_count = 1;
  entry.creation_time = 1700000000;
  entry.last_attempt_time = 1700000100;
  entry.server_id = input;
  faultbay::MetadataEntry next = entry;
  next.server_id = "after";
  next.file_name = "second.dmp";
  std::vector<faultbay::MetadataEntry> back;
  FUZZ_ASSERT(faultbay::DecodeMetadataImage(faultbay::EncodeMetadataImage({entry, next}), &back));
  FUZZ_ASSERT(back.size() == 2);
  FUZZ_ASSERT(back[0].server_id == input.substr(0, input.find('\0')));
  FUZZ_ASSERT(back[0].file_name == entry.file_name && back[0].uploaded &&
              back[0].attempt_count == 1 && back[0].state == faultbay::ReportState::kCompleted);
  FUZZ_ASSERT(back[1].server_id == "after" && back[1].file_name == "second.dmp");
  return 0;
}
