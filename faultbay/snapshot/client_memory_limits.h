// Limits on the memory that a client process names for its own report.
//
// A module's info record lists extra memory ranges and user streams, each with a base
// and a size that the client chose. A damaged or compromised client can claim
// gigabytes there; the handler must neither try to allocate that nor lose the report
// because the file would grow past what the minidump format can address. The snapshot
// applies these limits while it decides what goes into a report, and logs every range
// or stream it cuts or leaves out:
//
//   - an extra memory range is cut to its first kMaxExtraRangeSize bytes;
//   - a user stream larger than kMaxUserStreamSize is left out whole (a cut stream
//     would be a body that its reader cannot parse);
//   - all extra ranges and user streams of one dump together take at most
//     kMaxClientDeclaredBytes; what comes after the budget is spent (in module order,
//     extra ranges before user streams) is left out.
//
// The minidump writer reads every client-sized block in pieces of at most
// kMaxReadPieceSize bytes, so its own memory use stays flat whatever the client claims
// (one piece buffer per capture, plus the small structured records). Independently of
// these limits, the writer leaves out memory that would be placed past the format's
// 32-bit file offsets (see MinidumpWritable).
#ifndef FAULTBAY_SNAPSHOT_CLIENT_MEMORY_LIMITS_H_
#define FAULTBAY_SNAPSHOT_CLIENT_MEMORY_LIMITS_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

// One user stream of a module: the largest streams of this system's modules are a few
// hundred KiB.
inline constexpr uint64_t kMaxUserStreamSize = uint64_t{4} << 20;

// One extra memory range of a module (a heap block or a log buffer that the module
// wants in its reports).
inline constexpr uint64_t kMaxExtraRangeSize = uint64_t{32} << 20;

// All extra ranges and user streams of one dump together.
inline constexpr uint64_t kMaxClientDeclaredBytes = uint64_t{512} << 20;

// The largest piece of client memory that the writer holds at once.
inline constexpr size_t kMaxReadPieceSize = size_t{4} << 20;

// What one capture adds to the handler's committed memory at its peak, whatever the
// client claims: the read piece, the file buffer, the system's handle and thread
// tables, and the snapshot's records of a client of ordinary size.
inline constexpr uint64_t kMaxCaptureMemoryGrowth = uint64_t{48} << 20;

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_CLIENT_MEMORY_LIMITS_H_
