// Secure random bytes through ProcessPrng or BCryptGenRandom.
#include "faultbay/util/secure_random_win.h"

#include <stdint.h>

#include <algorithm>

#include "base/logging.h"
#include "base/win/windows_include.h"

#include <bcrypt.h>

namespace faultbay {

namespace {

// BOOL WINAPI ProcessPrng(PBYTE, SIZE_T): documented to always succeed.
using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

ProcessPrngFunction LookUpProcessPrng() {
  // Loaded from the system directory only, never from the application's directory,
  // so that a planted DLL cannot supply the generator. The module stays loaded for
  // the life of the process.
  HMODULE module =
      LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<ProcessPrngFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
}

ProcessPrngFunction ProcessPrngOrNull() {
  // Thread-safe one-time initialisation of a function-local static.
  static const ProcessPrngFunction function = [] {
    DWORD last_error = GetLastError();
    ProcessPrngFunction f = LookUpProcessPrng();
    SetLastError(last_error);
    return f;
  }();
  return function;
}

}  // namespace

SecureRandomSource SecureRandomSourceInUse() {
  return ProcessPrngOrNull() ? SecureRandomSource::kProcessPrng
                             : SecureRandomSource::kBCryptGenRandom;
}

void SecureRandomBytes(void* data, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  if (ProcessPrngFunction prng = ProcessPrngOrNull()) {
    CHECK(prng(out, size)) << "ProcessPrng";
    return;
  }
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    NTSTATUS status =
        BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      LOG_CODE(FATAL, static_cast<uint32_t>(status)) << "BCryptGenRandom";
    }
    out += chunk;
    size -= chunk;
  }
}

}  // namespace faultbay
