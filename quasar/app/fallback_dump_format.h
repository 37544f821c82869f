// The fallback dump's own changes to the file that the system's dump writer produced:
// the choice of the dump type, the tidying of the stream directory, and the annotation
// dictionary appended at the end of the file.
//
// The system writer leaves its directory with unused entries and its own version word;
// readers of this program expect a directory of used entries and the plain format
// version. The annotations go into the FaultbayInfo stream that the system writer
// stored as a user stream, through a dictionary appended after everything else:
//
//   file end:  [len "channel"][len "dev"][len "plat"][len "Win64"]...   (key, value, ...)
//              [count][key RVA, value RVA]...                           (the dictionary)
//
// Strings there carry no NUL and no padding (readers take Length bytes), unlike the
// program's own writer. Works on any file interface, so that it can be checked on bytes.
//
//   if (!TidyMinidumpDirectory(&file, &file)) return false;
//   if (!AppendFallbackDictionary(&file, &file, annotations)) return false;
#ifndef QUASAR_APP_FALLBACK_DUMP_FORMAT_H_
#define QUASAR_APP_FALLBACK_DUMP_FORMAT_H_

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

#include "faultbay/util/file_io.h"

namespace quasar {

// Annotations of a fallback dump: key -> value, ordered by the keys' bytes (so
// "ProcessPrivateUsage" sorts before "channel").
using FallbackAnnotations = std::map<std::string, std::string>;

// MINIDUMP_TYPE flags of the fallback dump.
constexpr uint32_t kMiniDumpWithUnloadedModules = 0x20;
constexpr uint32_t kMiniDumpWithIndirectlyReferencedMemory = 0x40;
constexpr uint32_t kMiniDumpWithProcessThreadData = 0x100;
constexpr uint32_t kMiniDumpWithFullMemoryInfo = 0x800;
constexpr uint32_t kMiniDumpWithThreadInfo = 0x1000;
constexpr uint32_t kFallbackDumpType = kMiniDumpWithUnloadedModules |
                                       kMiniDumpWithProcessThreadData |
                                       kMiniDumpWithFullMemoryInfo | kMiniDumpWithThreadInfo;
static_assert(kFallbackDumpType == 0x1920);

// The header version that the tidied dump carries (the system writer's upper 16 bits
// cleared).
constexpr uint32_t kFallbackDumpVersion = 0xA793;

// 0x1920, plus indirectly referenced memory (0x1960) when `channel` starts with
// "canary" or "dev" (bytes, case-sensitive).
[[nodiscard]] uint32_t FallbackDumpType(std::string_view channel);

// Removes every UnusedStream (type 0) entry of the directory, keeping the others in
// order at the same StreamDirectoryRva, and sets the header's Version to 0xA793 and
// NumberOfStreams to the entries left. Bytes after the shortened directory stay as
// they were. `reader` and `writer` are the same file. False on a header that is not a
// minidump ("MDMP", at least one stream, the directory behind the header and inside
// the file) and on any short read or write.
[[nodiscard]] bool TidyMinidumpDirectory(faultbay::FileReaderInterface* reader,
                                         faultbay::FileWriterInterface* writer);

// Appends the entries of `annotations` whose value is not empty, in key order, and the
// dictionary of them at the end of the file, and points the simple_dictionary of the
// first FaultbayInfo stream (64 bytes, version 1) at it. False when there is no such
// stream (or it lies over the header or the directory), when the file's end lies
// beyond 32 bits, or on any short read or write.
[[nodiscard]] bool AppendFallbackDictionary(faultbay::FileReaderInterface* reader,
                                            faultbay::FileWriterInterface* writer,
                                            const FallbackAnnotations& annotations);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_DUMP_FORMAT_H_
