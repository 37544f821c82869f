// The crash signature of a dump: one line that names where a crash happened in terms
// that stay the same from one run, machine and load address to the next, so that
// reports of the same fault group together.
//
//   0xc0000005 kestrel.exe 1.2.0.7 +0x1a2b
//   0xc0000005 quasar.dll 1.2.0.7 +0x3f10 guard:heap-use-after-free
//   0xc0000005 unknown-module 0x00007ff6deadbeef
//
// Fields, separated by one space: the exception code (8 hex digits); the faulting
// module's file name (lower case, without its directory); its file version from the
// module record ("no-version" when the record has none); the offset of the faulting
// instruction in the module. When no module holds the address: "unknown-module" and
// the address itself. A component that writes a stream of its own may add one last
// field from it (the guard-page allocator: "guard:" and the error type it found): the
// first of the dump's streams for which the given reader returns a part.
//
//   std::string signature, why;
//   if (!ComputeCrashSignature(dump, reader, &signature, &why)) ...  // why: "no exception record"
#ifndef FAULTBAY_TRIAGE_CRASH_SIGNATURE_H_
#define FAULTBAY_TRIAGE_CRASH_SIGNATURE_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"

namespace faultbay {

// The module record's file version as "a.b.c.d", or "no-version".
std::string ModuleVersionText(const MinidumpModule& module);
// The file name of a module path (after the last '\' or '/'), lower case, with spaces
// and control characters as '_'; "unnamed-module" when empty.
std::string ModuleFileName(const std::string& path);

// A component's reading of one of its own dump streams for the signature's last
// field: the part (without spaces), or nothing for a stream it does not know.
using SignatureStreamReader =
    std::function<std::optional<std::string>(uint32_t stream_type, const std::string& data)>;

// False (with `why`) when the dump has no exception record. `stream_reader` may be empty.
[[nodiscard]] bool ComputeCrashSignature(const MinidumpProcessReader& dump,
                                         const SignatureStreamReader& stream_reader,
                                         std::string* signature, std::string* why);

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_CRASH_SIGNATURE_H_
