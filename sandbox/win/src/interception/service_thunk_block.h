// The service thunk block: where a target keeps the unpatched copies of its ntdll
// service stubs. The broker reserves 64 KiB in the child, places the block at a random
// offset inside it, copies each stub into a slot and writes the header. The layout and
// the choice of offset need no Windows; the installer does the rest
// (interception_installer_win.h).
//
//   header   block size (8), bytes used (8), 8 zero bytes, thunk count (8)
//   slot i   at 32 + 64 * i; its first 32 bytes are the copied stub
//
//   std::optional<size_t> offset = ChooseThunkBlockOffset(count, draw_random_u64);
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_THUNK_BLOCK_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_THUNK_BLOCK_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>

#include "absl/functional/function_ref.h"

namespace sandbox {

#pragma pack(push, 1)
struct ServiceThunkBlockHeader {
  uint64_t block_size;
  uint64_t bytes_used;
  uint64_t reserved;  // zero
  uint64_t thunk_count;
};
#pragma pack(pop)
static_assert(sizeof(ServiceThunkBlockHeader) == 32);
static_assert(offsetof(ServiceThunkBlockHeader, thunk_count) == 24);

inline constexpr size_t kThunkReservationSize = 64 * 1024;
inline constexpr size_t kThunkSlotSize = 64;
inline constexpr size_t kThunkHeaderSize = sizeof(ServiceThunkBlockHeader);
// The largest number of services one block holds (its size stays within 64 KiB).
inline constexpr size_t kMaxThunkCount = (kThunkReservationSize - 96) / kThunkSlotSize;

// 96 + 64 * count bytes: the header, the slots and one slot's worth of room.
size_t ThunkBlockSize(size_t count);
// The smallest power of two not below the block size, at most 4096.
size_t ThunkBlockAlignment(size_t count);
// Where slot `index` starts, from the block's start.
size_t ThunkSlotOffset(size_t index);
// How many bytes are committed at the block (the pages holding it):
// (64 * count + 4160) rounded down to 4 KiB.
size_t ThunkCommitLength(size_t count);
// The header's bytes for `count` services.
std::array<uint8_t, kThunkHeaderSize> ThunkBlockHeaderBytes(size_t count);

// The block's offset inside the 64 KiB reservation, drawn with `draw` (64-bit values
// from a secure generator; nullopt when it failed): values at or above the largest
// multiple of (65441 - 64 * count) are drawn again, so that every offset is equally
// likely; the value modulo that number, rounded down to the block's alignment. The
// result plus the block size never passes the reservation's end. nullopt when `draw`
// failed. REQUIRES: 1 <= count <= kMaxThunkCount.
std::optional<size_t> ChooseThunkBlockOffset(size_t count,
                                             absl::FunctionRef<std::optional<uint64_t>()> draw);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_THUNK_BLOCK_H_
