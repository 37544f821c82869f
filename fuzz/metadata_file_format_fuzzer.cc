// The report database's metadata file: a whole image decoded. What decodes must
// encode to an image that decodes to the same records with nothing damaged, and that
// image must encode to itself again; every kept record's file name must be one that
// may be joined to the reports directory.
#include <string>
#include <vector>

#include "faultbay/client/metadata_file_format.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameEntries(const std::vector<faultbay::MetadataEntry>& a,
                 const std::vector<faultbay::MetadataEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const faultbay::MetadataEntry& x = a[i];
    const faultbay::MetadataEntry& y = b[i];
    if (!(x.uuid == y.uuid) || x.file_name != y.file_name || x.server_id != y.server_id ||
        x.creation_time != y.creation_time || x.last_attempt_time != y.last_attempt_time ||
        x.attempt_count != y.attempt_count || x.state != y.state || x.uploaded != y.uploaded ||
        x.requested_by_user != y.requested_by_user || x.has_lease_owner != y.has_lease_owner ||
        (x.has_lease_owner && !(x.lease_owner == y.lease_owner))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  std::vector<faultbay::MetadataEntry> first;
  size_t damaged = 0;
  if (!faultbay::DecodeMetadataImage(kestrel_fuzz::Bytes(data, size), &first, &damaged)) {
    FUZZ_ASSERT(first.empty());
    return 0;
  }
  for (const faultbay::MetadataEntry& entry : first) {
    FUZZ_ASSERT(faultbay::IsValidStoredFileName(entry.file_name));
  }
  const std::string image = faultbay::EncodeMetadataImage(first);
  std::vector<faultbay::MetadataEntry> second;
  size_t damaged_again = 0;
  FUZZ_ASSERT(faultbay::DecodeMetadataImage(image, &second, &damaged_again));
  FUZZ_ASSERT(damaged_again == 0);
  FUZZ_ASSERT(SameEntries(first, second));
  FUZZ_ASSERT(faultbay::EncodeMetadataImage(second) == image);
  return 0;
}
