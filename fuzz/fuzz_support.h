// What every fuzz target of the host build shares: quiet logging (a parser's error
// records would cost more than the parse; fatal checks still end the run) and
// FUZZ_ASSERT, which names the property that failed and aborts, so that libFuzzer
// keeps the input.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     kestrel_fuzz::Init();
//     ...
//     FUZZ_ASSERT(again == first);
//   }
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/logging.h"

namespace kestrel_fuzz {

inline void Init() {
  static const bool done = [] {
    // KESTREL_FUZZ_LOG=1 keeps the records, for looking at one input.
    const char* keep = getenv("KESTREL_FUZZ_LOG");
    if (!keep || *keep != '1') {
      // The host build's system debug log goes nowhere: even the records that pass
      // no severity gate (a segment's corruption record) stay off the output.
      logging::LoggingSettings settings;
      settings.destinations = logging::LOG_TO_SYSTEM_DEBUG_LOG;
      (void)logging::ConfigureLogging(settings);
      logging::SetMinLogLevel(logging::LOGGING_FATAL);
    }
    return true;
  }();
  (void)done;
}

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace kestrel_fuzz

#define FUZZ_ASSERT(condition)                                                    \
  do {                                                                            \
    if (!(condition)) {                                                           \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

#endif  // FUZZ_FUZZ_SUPPORT_H_
