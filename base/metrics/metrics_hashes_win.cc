// Histogram name hashes through CNG (bcrypt): MD5 is only an identifier here, never
// a security measure, and the system's implementation is the one to trust for it.
#include "base/metrics/metrics_hashes.h"

#include <stddef.h>

#include "base/logging.h"
#include "base/win/windows_include.h"

#include <bcrypt.h>

namespace base {

namespace {

constexpr size_t kMd5Length = 16;

// The algorithm handle is opened once and kept for the life of the process (CNG
// algorithm handles may be used by several threads at once).
BCRYPT_ALG_HANDLE Md5Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    CHECK(BCRYPT_SUCCESS(status)) << "BCryptOpenAlgorithmProvider(MD5): 0x" << std::hex
                                  << static_cast<uint32_t>(status);
    return handle;
  }();
  return provider;
}

}  // namespace

uint64_t HashMetricName(std::string_view name) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(Md5Provider(), &hash, nullptr, 0, nullptr, 0, 0);
  CHECK(BCRYPT_SUCCESS(status)) << "BCryptCreateHash: 0x" << std::hex
                                << static_cast<uint32_t>(status);
  // BCryptHashData takes a ULONG length; names are far below that, but feed any
  // length in pieces rather than truncate.
  const unsigned char* data = reinterpret_cast<const unsigned char*>(name.data());
  size_t left = name.size();
  while (left > 0 && BCRYPT_SUCCESS(status)) {
    ULONG piece = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
    status = BCryptHashData(hash, const_cast<PUCHAR>(data), piece, 0);
    data += piece;
    left -= piece;
  }
  unsigned char digest[kMd5Length] = {};
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest, sizeof(digest), 0);
  NTSTATUS destroy_status = BCryptDestroyHash(hash);
  CHECK(BCRYPT_SUCCESS(status)) << "BCryptHashData/BCryptFinishHash: 0x" << std::hex
                                << static_cast<uint32_t>(status);
  CHECK(BCRYPT_SUCCESS(destroy_status)) << "BCryptDestroyHash";
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

}  // namespace base
