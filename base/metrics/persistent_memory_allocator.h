// SegmentAllocator: a lock-free allocator of typed blocks inside one memory segment.
//
// The byte layout of the segment is the on-disk format of the metrics files (".pma"):
// a 64-byte SegmentHeader, then blocks that each start with a 16-byte BlockHeader.
// Blocks are only ever appended (the free pointer grows), never freed or moved; a
// block nobody wants any more keeps its space with type 0. Blocks can be made
// "iterable" by linking them into a singly linked list that starts at the header's
// queue head, so that another process (or a later run) finds them again.
//
// Several threads and several processes may use one segment at the same time: every
// shared field lives in the segment and is changed only with 32-bit atomic operations
// (compare-and-swap on the free and tail pointers and the type ids; atomic adds for
// counters). The segment is outside input: every Ref read from it is validated, and a
// segment that breaks the rules is marked corrupt (one ERROR record per allocator),
// after which allocation refuses and iteration stops. Nothing read from a segment can
// make this code read or write outside the segment.
//
//   SegmentAllocator a(buffer, sizeof(buffer), 0, /*id=*/0, "Test",
//                      SegmentAllocator::kReadWrite);
//   SegmentAllocator::Ref ref = a.Allocate(sizeof(Thing), kThingType);
//   Thing* thing = a.BlockAt<Thing>(ref, kThingType);
//   a.PublishBlock(ref);
//   SegmentAllocator::Iterator it(&a);
//   uint32_t type;
//   while (SegmentAllocator::Ref r = it.NextPublished(&type)) { ... }
#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

namespace base {

class HistogramBase;

// Every field of the two headers sits at its natural alignment, so the compiler adds
// no padding and the structs are the bytes of the file; the static_asserts hold that.
// All values are little-endian (the only byte order this program runs on).
struct BlockHeader {
  uint32_t size;     // whole block in bytes, header included; multiple of 8, >= 24
  uint32_t cookie;   // kBlockCookieAllocated, kBlockCookieWasted or 1 (queue head)
  uint32_t type_id;  // atomic; 0 free/abandoned, 0xFFFFFFFF while being changed
  uint32_t next;     // atomic; 0 not iterable, else Ref of the next iterable block
};
static_assert(sizeof(BlockHeader) == 16);
static_assert(offsetof(BlockHeader, size) == 0);
static_assert(offsetof(BlockHeader, cookie) == 4);
static_assert(offsetof(BlockHeader, type_id) == 8);
static_assert(offsetof(BlockHeader, next) == 12);

struct SegmentHeader {
  uint32_t cookie;        // kSegmentCookie once initialised
  uint32_t size;          // segment size in bytes
  uint32_t page_size;     // blocks never cross a multiple of this
  uint32_t version;       // written as 3; 2 and 3 are accepted
  uint64_t id;            // caller-chosen identifier
  uint32_t name;          // Ref of a type-0 block holding the name, or 0
  uint32_t reserved1;
  uint8_t memory_state;   // 1 once initialisation is complete
  uint8_t reserved2[3];
  uint32_t flags;         // atomic; kFlagCorrupt | kFlagFull
  uint32_t free_ptr;      // atomic; offset of the next free byte
  uint32_t tail_ptr;      // atomic; Ref of the last iterable block (48 when empty)
  BlockHeader queue;      // head of the iterable list
};
static_assert(sizeof(SegmentHeader) == 64);
static_assert(offsetof(SegmentHeader, cookie) == 0);
static_assert(offsetof(SegmentHeader, size) == 4);
static_assert(offsetof(SegmentHeader, page_size) == 8);
static_assert(offsetof(SegmentHeader, version) == 12);
static_assert(offsetof(SegmentHeader, id) == 16);
static_assert(offsetof(SegmentHeader, name) == 24);
static_assert(offsetof(SegmentHeader, memory_state) == 32);
static_assert(offsetof(SegmentHeader, flags) == 36);
static_assert(offsetof(SegmentHeader, free_ptr) == 40);
static_assert(offsetof(SegmentHeader, tail_ptr) == 44);
static_assert(offsetof(SegmentHeader, queue) == 48);

class SegmentAllocator {
 public:
  // Byte offset from the start of the segment; 0 means "none".
  using Ref = uint32_t;

  enum AccessMode : uint32_t {
    kReadOnly = 0,           // never writes to the segment
    kReadWrite = 1,          // may initialise a zero-filled segment
    kReadWriteExisting = 2,  // writes, but only to an already initialised segment
  };

  static constexpr uint32_t kSegmentCookie = 0x408305DC;
  static constexpr uint32_t kSegmentVersion = 3;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
  static constexpr uint32_t kBlockCookieWasted = 0x4B594F52;
  static constexpr uint32_t kQueueCookie = 1;
  static constexpr uint32_t kFlagCorrupt = 1u << 0;
  static constexpr uint32_t kFlagFull = 1u << 1;
  static constexpr uint32_t kTypeIdAny = 0;
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;
  static constexpr Ref kQueueRef = offsetof(SegmentHeader, queue);  // 48, the list's end
  static constexpr size_t kMinSegmentSize = sizeof(SegmentHeader);
  static constexpr size_t kMaxSegmentSize = size_t{1} << 30;
  static constexpr size_t kMaxAllocationSize = 0x3FFFFFF0;
  static constexpr size_t kMinBlockSize = sizeof(BlockHeader) + 1;  // 17, 24 once rounded

  // Builds the allocator over `base` (non-null, 8-aligned) of `size` bytes (64 B to
  // 1 GiB, and a multiple of 8 when writable); anything else is a fatal check, since
  // the caller owns that memory. `page_size` 0 means no paging (= size). In mode
  // kReadWrite a zero-filled segment is initialised with `id` and `name`; an existing
  // segment keeps its own id and name. A bad segment marks the allocator corrupt.
  SegmentAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                   std::string_view name, AccessMode mode);
  SegmentAllocator(const SegmentAllocator&) = delete;
  SegmentAllocator& operator=(const SegmentAllocator&) = delete;
  virtual ~SegmentAllocator();

  // A new zero-filled block with at least `size` usable bytes and the given type, or
  // 0 (refused size, corrupt or full segment). The block is not iterable until
  // PublishBlock. Thread- and process-safe.
  [[nodiscard]] Ref Allocate(size_t size, uint32_t type_id);

  // The data of the block at `ref` (just after its header) when the block is valid,
  // has the type `type_id` (kTypeIdAny: any type) and at least `min_size` usable
  // bytes; null otherwise. A block that claims to run past the end of the segment
  // marks the allocator corrupt.
  [[nodiscard]] void* BlockAt(Ref ref, uint32_t type_id, size_t min_size) const;
  template <typename T>
  [[nodiscard]] T* BlockAt(Ref ref, uint32_t type_id, size_t min_size = sizeof(T)) const {
    return static_cast<T*>(BlockAt(ref, type_id, min_size));
  }
  // The reverse of BlockAt: the Ref of the block whose data starts at `data`,
  // validated the same way; 0 when `data` is not such a block.
  Ref RefForData(const void* data, uint32_t type_id) const;

  // The current type of a valid block (0 for an invalid one) and its usable size.
  uint32_t TypeOf(Ref ref) const;
  size_t UsableSize(Ref ref) const;

  // Changes the block's type from `from` to `to` with one compare-and-swap. With
  // `clear`, the block first goes to kTypeIdTransitioning and its data is zeroed.
  // False when the block is invalid or its type was not `from`.
  [[nodiscard]] bool SwapType(Ref ref, uint32_t to, uint32_t from, bool clear);

  // Appends the block to the iterable list (lock-free, also across processes). A
  // block already in the list stays where it is.
  void PublishBlock(Ref ref);

  // Walks the iterable list in the order blocks were published. Several iterators
  // may walk one allocator; one iterator may be shared by threads (each block is
  // returned once). Blocks published after the walk reached the end are returned by
  // a later call.
  class Iterator {
   public:
    explicit Iterator(const SegmentAllocator* allocator);
    // Continues after `starting_after` (a Ref previously returned).
    Iterator(const SegmentAllocator* allocator, Ref starting_after);
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next published block and its type, or 0 at the end of the list (a loop
    // or an invalid link marks the allocator corrupt and ends the walk).
    [[nodiscard]] Ref NextPublished(uint32_t* type_id_out);
    // The next published block of type `type_id`, or 0.
    [[nodiscard]] Ref NextOfType(uint32_t type_id);
    // Starts again at the front.
    void Reset();

   private:
    const SegmentAllocator* allocator_;
    std::atomic<Ref> last_;
    std::atomic<uint32_t> record_count_;
  };

  bool IsFull() const;
  bool IsCorrupt() const;
  bool IsReadOnly() const { return mode_ == kReadOnly; }
  // The segment's name ("" when it has none or the name block is bad) and id.
  std::string Name() const;
  uint64_t Id() const;

  // The size in use by this object (never more than the memory it was given), the
  // bytes allocated so far, and the start of the segment.
  size_t size() const { return size_; }
  size_t page_size() const { return page_size_; }
  size_t used() const;
  const void* data() const { return base_; }

  // Creates the linear histogram "Metrix.PersistentAllocator." + name + ".UsedPct"
  // (1 to 101, 21 buckets) for this allocator, when the name is not empty and the
  // allocator is writable. The used percentage is then recorded whenever it grows
  // and by UpdateTrackingHistograms.
  void AddUsageHistogram(std::string_view name);
  void UpdateTrackingHistograms();

 private:
  friend class Iterator;

  SegmentHeader* header() const { return reinterpret_cast<SegmentHeader*>(base_); }
  [[nodiscard]] const BlockHeader* BlockHeaderAt(Ref ref, uint32_t type_id, size_t min_size,
                                                 bool queue_ok, bool free_ok) const;
  void MarkCorrupt() const;
  void SetFlag(uint32_t flag) const;
  bool CheckFlag(uint32_t flag) const;
  void RecordUsage();

  char* const base_;
  size_t size_;
  size_t page_size_;
  const size_t vm_granularity_;
  const AccessMode mode_;
  mutable std::atomic<bool> corrupt_{false};
  std::atomic<HistogramBase*> used_histogram_{nullptr};
  std::atomic<uint32_t> last_used_pct_{0};
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
