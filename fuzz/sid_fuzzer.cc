// SIDs from bytes, as Windows calls hand them back (a PSID whose length only its count
// byte tells) and as records hold them (bytes of a known size). What FromBytes accepts
// is revision 1 with at most 15 sub-authorities and exactly its size; built again from
// its parts it gives the same bytes; its text has the S-1-<authority>(-<sub>)* form and
// names the same numbers; FromSidPointer over the same bytes (in a block of exactly
// that size) reads no further than the SID and gives the same SID.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/security/sid.h"

namespace {

std::string Expected(uint64_t authority, const std::vector<uint32_t>& subs) {
  char buffer[32];
  if (authority >= (uint64_t{1} << 32)) {
    snprintf(buffer, sizeof(buffer), "0x%012llX", static_cast<unsigned long long>(authority));
  } else {
    snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(authority));
  }
  std::string text = std::string("S-1-") + buffer;
  for (uint32_t sub : subs) text += "-" + std::to_string(sub);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  std::unique_ptr<uint8_t, decltype(&free)> block(static_cast<uint8_t*>(malloc(size ? size : 1)),
                                                   &free);
  memcpy(block.get(), data, size);
  std::optional<sandbox::Sid> sid = sandbox::Sid::FromBytes(block.get(), size);
  if (sid) {
    FUZZ_ASSERT(sid->size() == size);
    FUZZ_ASSERT(size >= 8 && data[0] == 1 && data[1] <= 15 && size == 8 + 4u * data[1]);
    const std::vector<uint32_t> subs = sid->sub_authorities();
    FUZZ_ASSERT(subs.size() == data[1]);
    std::optional<sandbox::Sid> rebuilt = sandbox::Sid::FromParts(sid->authority(), subs);
    FUZZ_ASSERT(rebuilt && *rebuilt == *sid);
    FUZZ_ASSERT(sid->ToString() == Expected(sid->authority(), subs));
  }
  // The pointer form reads the count byte and then only what it says; AddressSanitizer
  // sees a read past the block.
  if (size >= 2 && size >= 8 + 4u * data[1]) {
    std::optional<sandbox::Sid> pointed = sandbox::Sid::FromSidPointer(block.get());
    if (pointed) {
      FUZZ_ASSERT(pointed->size() == 8 + 4u * data[1]);
      FUZZ_ASSERT(memcmp(pointed->get(), data, pointed->size()) == 0);
    }
    if (sid) FUZZ_ASSERT(pointed && *pointed == *sid);
  }
  return 0;
}
