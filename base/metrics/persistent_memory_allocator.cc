// The segment allocator. Nothing here assumes that the segment is well formed: it may
// be a file written by another (possibly broken or hostile) process, or be changed by
// one while we read it. Every offset is validated against this object's own size
// before it is used, and loops are bounded by the number of blocks that fit.
#include "base/metrics/persistent_memory_allocator.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "base/metrics/allocation_granularity.h"
#include "base/metrics/histogram.h"

namespace base {

namespace {

template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}
template <typename T>
T Load(const T& value) {
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_acquire);
}

constexpr uint32_t kBlockAlignment = 8;
constexpr uint32_t kMaxPageTailWaste = 23;  // a smaller rest could hold no block
constexpr uint8_t kMemoryStateInitialized = 1;

// Usage percentages are recorded from inside Allocate; the usage histogram may need
// a block of its own for that, which must not record again.
thread_local bool t_recording_usage = false;

}  // namespace

SegmentAllocator::SegmentAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                                   std::string_view name, AccessMode mode)
    : base_(static_cast<char*>(base)),
      size_(size),
      page_size_(page_size ? page_size : size),
      vm_granularity_(SystemAllocationGranularity()),
      mode_(mode) {
  // The caller owns this memory; a bad request is a programming error.
  CHECK(base_ != nullptr);
  CHECK_EQ(reinterpret_cast<uintptr_t>(base_) % kBlockAlignment, 0u);
  CHECK(size_ >= kMinSegmentSize && size_ <= kMaxSegmentSize) << "segment size " << size_;
  CHECK(mode_ == kReadOnly || size_ % kBlockAlignment == 0) << "segment size " << size_;
  CHECK(page_size_ >= kMinSegmentSize && page_size_ <= size_ && size_ % page_size_ == 0 &&
        (mode_ == kReadOnly || page_size_ % kBlockAlignment == 0))
      << "page size " << page_size_;

  SegmentHeader* h = header();
  if (Load(h->cookie) != kSegmentCookie) {
    if (mode_ != kReadWrite) {
      MarkCorrupt();
      return;
    }
    // A segment that was never initialised must be all zero; anything else means
    // the memory is not what the caller thinks. Initialise it anyway (the caller
    // asked for a segment here), but never trust it.
    bool dirty = Load(h->size) != 0 || Load(h->version) != 0 || Load(h->id) != 0 ||
                 Load(h->name) != 0 || Load(h->flags) != 0 || Load(h->free_ptr) != 0 ||
                 Load(h->tail_ptr) != 0 || Load(h->queue.cookie) != 0 ||
                 Load(h->queue.next) != 0;
    if (size_ >= sizeof(SegmentHeader) + sizeof(BlockHeader)) {
      const BlockHeader* first = reinterpret_cast<const BlockHeader*>(base_ + sizeof(SegmentHeader));
      dirty = dirty || Load(first->size) != 0 || Load(first->cookie) != 0 ||
              Load(first->type_id) != 0 || Load(first->next) != 0;
    }
    if (dirty) MarkCorrupt();

    Atomic(h->cookie).store(kSegmentCookie, std::memory_order_relaxed);
    Atomic(h->size).store(static_cast<uint32_t>(size_), std::memory_order_relaxed);
    Atomic(h->page_size).store(static_cast<uint32_t>(page_size_), std::memory_order_relaxed);
    Atomic(h->version).store(kSegmentVersion, std::memory_order_relaxed);
    Atomic(h->id).store(id, std::memory_order_relaxed);
    // Another process initialising the same memory at the same time may have set the
    // free pointer (and allocated) already: its value stays.
    uint32_t expected = 0;
    Atomic(h->free_ptr).compare_exchange_strong(expected, sizeof(SegmentHeader));
    Atomic(h->queue.size).store(sizeof(BlockHeader), std::memory_order_relaxed);
    Atomic(h->queue.cookie).store(kQueueCookie, std::memory_order_relaxed);
    Atomic(h->queue.next).store(kQueueRef, std::memory_order_release);
    Atomic(h->tail_ptr).store(kQueueRef, std::memory_order_release);

    if (!name.empty()) {
      Ref name_ref = Allocate(name.size() + 1, 0);
      if (char* dest = BlockAt<char>(name_ref, kTypeIdAny, name.size() + 1)) {
        memcpy(dest, name.data(), name.size());  // the zero-filled block ends it
        Atomic(h->name).store(name_ref, std::memory_order_release);
      }
    }
    Atomic(h->memory_state).store(kMemoryStateInitialized, std::memory_order_release);
    return;
  }

  // An initialised segment: its own header decides its size.
  uint32_t seg_size = Load(h->size);
  uint32_t seg_page = Load(h->page_size);
  uint32_t version = Load(h->version);
  if (seg_size == 0 || (version != 2 && version != 3) || Load(h->free_ptr) == 0 ||
      Load(h->tail_ptr) == 0 || Load(h->queue.cookie) == 0 || Load(h->queue.next) == 0) {
    MarkCorrupt();
  }
  if (mode_ != kReadOnly) {
    if (seg_size < size_) size_ = seg_size;
    if (seg_page < page_size_) page_size_ = seg_page;
    if (size_ % kBlockAlignment != 0 || size_ < kMinSegmentSize || size_ > kMaxSegmentSize ||
        page_size_ == 0 || size_ % page_size_ != 0) {
      MarkCorrupt();
      // Keep later arithmetic defined even though nothing is allocated any more.
      if (page_size_ == 0 || page_size_ > size_) page_size_ = size_;
    }
  }
}

SegmentAllocator::~SegmentAllocator() = default;

void SegmentAllocator::MarkCorrupt() const {
  if (corrupt_.exchange(true)) return;
  if (!CheckFlag(kFlagCorrupt)) {
    // Log scanners look for this record by its file and line, which stay fixed.
    ::logging::LogRecord("base/metrics/persistent_memory_allocator.cc", 891,
                         ::logging::LOGGING_ERROR)
            .stream()
        << "Corruption detected in shared-memory segment.";
  }
  if (mode_ != kReadOnly) SetFlag(kFlagCorrupt);
}

void SegmentAllocator::SetFlag(uint32_t flag) const {
  std::atomic_ref<uint32_t> flags(header()->flags);
  uint32_t value = flags.load(std::memory_order_relaxed);
  while ((value & flag) == 0 && !flags.compare_exchange_weak(value, value | flag)) {
  }
}

bool SegmentAllocator::CheckFlag(uint32_t flag) const {
  return (Load(header()->flags) & flag) != 0;
}

bool SegmentAllocator::IsFull() const { return CheckFlag(kFlagFull); }

bool SegmentAllocator::IsCorrupt() const {
  return corrupt_.load(std::memory_order_relaxed) || CheckFlag(kFlagCorrupt);
}

uint64_t SegmentAllocator::Id() const { return Load(header()->id); }

size_t SegmentAllocator::used() const {
  return std::min<size_t>(Load(header()->free_ptr), size_);
}

std::string SegmentAllocator::Name() const {
  Ref ref = Load(header()->name);
  const char* name = BlockAt<char>(ref, kTypeIdAny, 1);
  if (!name) return std::string();
  size_t room = UsableSize(ref);
  size_t length = strnlen(name, room);
  if (length == room) return std::string();  // not terminated inside its block
  return std::string(name, length);
}

SegmentAllocator::Ref SegmentAllocator::Allocate(size_t size, uint32_t type_id) {
  if (mode_ == kReadOnly) return 0;
  if (size > kMaxAllocationSize) {
    logging::RequestDiagnosticDump("AllocateImpl");
    return 0;
  }
  const uint32_t block_size =
      static_cast<uint32_t>((size + sizeof(BlockHeader) + kBlockAlignment - 1) &
                            ~size_t{kBlockAlignment - 1});
  if (block_size < kMinBlockSize || block_size > page_size_) {
    logging::RequestDiagnosticDump("AllocateImpl");
    return 0;
  }
  if (corrupt_.load(std::memory_order_relaxed)) return 0;

  SegmentHeader* h = header();
  std::atomic_ref<uint32_t> free_ptr(h->free_ptr);
  uint32_t free = free_ptr.load(std::memory_order_acquire);
  // Every turn either allocates, fails, or moves the free pointer forward (ours or
  // another process's), so the loop ends; the bound only guards against a segment
  // that is being rewritten under us.
  for (size_t turns = 0;; ++turns) {
    if (CheckFlag(kFlagCorrupt) || turns > size_ / kBlockAlignment) {
      MarkCorrupt();
      return 0;
    }
    if (uint64_t{free} + block_size > size_) {
      SetFlag(kFlagFull);
      return 0;
    }
    if (free < sizeof(SegmentHeader) || free % kBlockAlignment != 0 ||
        uint64_t{free} + sizeof(BlockHeader) > size_ || free >= 0xFFFFFFF0u) {
      MarkCorrupt();
      return 0;
    }
    uint32_t room = static_cast<uint32_t>(page_size_ - free % page_size_);
    if (room >= block_size) {
      uint32_t take = block_size;
      if (room - block_size <= kMaxPageTailWaste) {
        // The rest of the page could hold no other block: give it to this one.
        take = room;
        if (uint64_t{free} + room > size_) {
          MarkCorrupt();
          return 0;
        }
      }
      if (!free_ptr.compare_exchange_strong(free, free + take)) {
        if (corrupt_.load(std::memory_order_relaxed)) return 0;
        continue;  // `free` now holds the value another allocation left
      }
      BlockHeader* block = reinterpret_cast<BlockHeader*>(base_ + free);
      if (Load(block->size) != 0 || Load(block->cookie) != 0 || Load(block->type_id) != 0 ||
          Load(block->next) != 0) {
        MarkCorrupt();
        return 0;
      }
      // Fault the block's memory in now, so that later atomic updates to it (from
      // a crash filter, say) do not have to.
      volatile char* bytes = base_;
      size_t first = ((free + sizeof(BlockHeader) + vm_granularity_ - 1) / vm_granularity_) *
                     vm_granularity_;
      for (size_t offset = first; offset < free + take; offset += vm_granularity_)
        bytes[offset] = 0;
      Atomic(block->size).store(take, std::memory_order_relaxed);
      Atomic(block->cookie).store(kBlockCookieAllocated, std::memory_order_relaxed);
      Atomic(block->type_id).store(type_id, std::memory_order_release);
      RecordUsage();
      return free;
    }
    if (room < kMinBlockSize) {
      MarkCorrupt();
      return 0;
    }
    // The block does not fit into the rest of this page: skip the tail.
    logging::RequestDiagnosticDump("AllocateImpl");
    uint32_t tail = free;
    if (free_ptr.compare_exchange_strong(free, free + room)) {
      BlockHeader* wasted = reinterpret_cast<BlockHeader*>(base_ + tail);
      Atomic(wasted->size).store(room, std::memory_order_relaxed);
      Atomic(wasted->cookie).store(kBlockCookieWasted, std::memory_order_release);
      free = tail + room;
    }
  }
}

const BlockHeader* SegmentAllocator::BlockHeaderAt(Ref ref, uint32_t type_id, size_t min_size,
                                                   bool queue_ok, bool free_ok) const {
  if (queue_ok && ref == kQueueRef) return &header()->queue;
  if (ref % kBlockAlignment != 0 || ref < sizeof(SegmentHeader)) return nullptr;
  uint64_t end_of_minimum = uint64_t{ref} + sizeof(BlockHeader) + min_size;
  if (end_of_minimum > 0xFFFFFFFFu || end_of_minimum > size_) return nullptr;
  const BlockHeader* block = reinterpret_cast<const BlockHeader*>(base_ + ref);
  uint32_t cookie = Load(block->cookie);
  uint32_t block_size = Load(block->size);
  if (!free_ok) {
    if (cookie != kBlockCookieAllocated) return nullptr;
    if (block_size % kBlockAlignment != 0 || block_size < kMinBlockSize ||
        block_size < min_size + sizeof(BlockHeader)) {
      return nullptr;
    }
    if (uint64_t{ref} + block_size > size_) {
      // A block that claims to run past the end: the segment is damaged.
      MarkCorrupt();
      return nullptr;
    }
  }
  if (type_id != kTypeIdAny && Load(block->type_id) != type_id) return nullptr;
  return block;
}

void* SegmentAllocator::BlockAt(Ref ref, uint32_t type_id, size_t min_size) const {
  const BlockHeader* block = BlockHeaderAt(ref, type_id, min_size, false, false);
  if (!block) return nullptr;
  return base_ + ref + sizeof(BlockHeader);
}

SegmentAllocator::Ref SegmentAllocator::RefForData(const void* data, uint32_t type_id) const {
  const char* p = static_cast<const char*>(data);
  if (p < base_ + sizeof(SegmentHeader) + sizeof(BlockHeader) || p >= base_ + size_) return 0;
  Ref ref = static_cast<Ref>(p - base_ - sizeof(BlockHeader));
  return BlockHeaderAt(ref, type_id, 0, false, false) ? ref : 0;
}

uint32_t SegmentAllocator::TypeOf(Ref ref) const {
  const BlockHeader* block = BlockHeaderAt(ref, kTypeIdAny, 0, false, false);
  return block ? Load(block->type_id) : 0;
}

size_t SegmentAllocator::UsableSize(Ref ref) const {
  const BlockHeader* block = BlockHeaderAt(ref, kTypeIdAny, 0, false, false);
  return block ? Load(block->size) - sizeof(BlockHeader) : 0;
}

bool SegmentAllocator::SwapType(Ref ref, uint32_t to, uint32_t from, bool clear) {
  if (mode_ == kReadOnly) return false;
  BlockHeader* block =
      const_cast<BlockHeader*>(BlockHeaderAt(ref, kTypeIdAny, 0, false, false));
  if (!block) return false;
  std::atomic_ref<uint32_t> type(block->type_id);
  if (clear) {
    uint32_t expected = from;
    if (!type.compare_exchange_strong(expected, kTypeIdTransitioning)) return false;
    // Word by word: another process may be reading the block meanwhile.
    uint32_t* words = reinterpret_cast<uint32_t*>(base_ + ref + sizeof(BlockHeader));
    size_t count = (Load(block->size) - sizeof(BlockHeader)) / sizeof(uint32_t);
    for (size_t i = 0; i < count; ++i) Atomic(words[i]).store(0, std::memory_order_relaxed);
    if (to == kTypeIdTransitioning) return true;
    from = kTypeIdTransitioning;
  }
  uint32_t expected = from;
  return type.compare_exchange_strong(expected, to);
}

void SegmentAllocator::PublishBlock(Ref ref) {
  if (mode_ == kReadOnly || IsCorrupt()) return;
  BlockHeader* block =
      const_cast<BlockHeader*>(BlockHeaderAt(ref, kTypeIdAny, 0, false, false));
  if (!block) return;
  uint32_t expected = 0;
  if (!Atomic(block->next).compare_exchange_strong(expected, kQueueRef)) return;  // listed

  SegmentHeader* h = header();
  std::atomic_ref<uint32_t> tail_ptr(h->tail_ptr);
  // Each failed turn moves the tail one block on; more turns than blocks can exist
  // means the list has a loop.
  const size_t max_turns = size_ / (kMinBlockSize + 7) + 2;
  for (size_t turns = 0; turns < max_turns; ++turns) {
    uint32_t tail = tail_ptr.load(std::memory_order_acquire);
    BlockHeader* tail_block =
        const_cast<BlockHeader*>(BlockHeaderAt(tail, kTypeIdAny, 0, true, false));
    if (!tail_block) {
      MarkCorrupt();
      return;
    }
    uint32_t next = kQueueRef;
    if (Atomic(tail_block->next).compare_exchange_strong(next, ref)) {
      uint32_t old_tail = tail;
      tail_ptr.compare_exchange_strong(old_tail, ref);  // losing is harmless
      return;
    }
    // Another writer appended first but has not moved the tail yet: do it for it.
    uint32_t old_tail = tail;
    tail_ptr.compare_exchange_strong(old_tail, next);
  }
  MarkCorrupt();
}

SegmentAllocator::Iterator::Iterator(const SegmentAllocator* allocator)
    : Iterator(allocator, kQueueRef) {}

SegmentAllocator::Iterator::Iterator(const SegmentAllocator* allocator, Ref starting_after)
    : allocator_(allocator), last_(starting_after), record_count_(0) {}

void SegmentAllocator::Iterator::Reset() {
  last_.store(kQueueRef);
  record_count_.store(0);
}

SegmentAllocator::Ref SegmentAllocator::Iterator::NextPublished(uint32_t* type_id_out) {
  *type_id_out = 0;
  Ref last = last_.load(std::memory_order_acquire);
  for (;;) {
    if (allocator_->IsCorrupt()) return 0;
    const BlockHeader* current = allocator_->BlockHeaderAt(last, kTypeIdAny, 0, true, false);
    if (!current) return 0;
    Ref next = Load(current->next);
    if (next == kQueueRef) return 0;
    const BlockHeader* next_block = allocator_->BlockHeaderAt(next, kTypeIdAny, 0, false, false);
    if (!next_block) {
      allocator_->MarkCorrupt();
      return 0;
    }
    if (!last_.compare_exchange_strong(last, next)) continue;  // another thread moved on
    // A list longer than the number of blocks that fit loops back on itself.
    size_t limit = std::min<size_t>(allocator_->size_, Load(allocator_->header()->free_ptr)) /
                   (kMinBlockSize + 7);
    if (record_count_.load(std::memory_order_relaxed) > limit) {
      allocator_->MarkCorrupt();
      return 0;
    }
    record_count_.fetch_add(1, std::memory_order_relaxed);
    *type_id_out = Load(next_block->type_id);
    return next;
  }
}

SegmentAllocator::Ref SegmentAllocator::Iterator::NextOfType(uint32_t type_id) {
  uint32_t type = 0;
  while (Ref ref = NextPublished(&type)) {
    if (type == type_id) return ref;
  }
  return 0;
}

void SegmentAllocator::AddUsageHistogram(std::string_view name) {
  if (name.empty() || mode_ == kReadOnly) return;
  std::string histogram_name = "Metrix.PersistentAllocator.";
  histogram_name.append(name);
  histogram_name.append(".UsedPct");
  HistogramBase* histogram = LinearHistogram::FactoryGet(
      histogram_name, 1, 101, 21, HistogramBase::kUmaTargetedHistogramFlag);
  used_histogram_.store(histogram, std::memory_order_release);
}

void SegmentAllocator::RecordUsage() {
  HistogramBase* histogram = used_histogram_.load(std::memory_order_acquire);
  if (!histogram || t_recording_usage) return;
  uint32_t pct = static_cast<uint32_t>(uint64_t{used()} * 100 / size_);
  uint32_t last = last_used_pct_.load(std::memory_order_relaxed);
  // Each new whole percentage is recorded once: the highest bucket with a count is
  // the use reached.
  while (pct > last) {
    if (last_used_pct_.compare_exchange_weak(last, pct)) {
      t_recording_usage = true;
      histogram->Add(static_cast<int32_t>(pct));
      t_recording_usage = false;
      return;
    }
  }
}

void SegmentAllocator::UpdateTrackingHistograms() {
  HistogramBase* histogram = used_histogram_.load(std::memory_order_acquire);
  if (!histogram || t_recording_usage) return;
  uint32_t pct = static_cast<uint32_t>(uint64_t{used()} * 100 / size_);
  last_used_pct_.store(std::max(pct, last_used_pct_.load()));
  t_recording_usage = true;
  histogram->Add(static_cast<int32_t>(pct));
  t_recording_usage = false;
}

}  // namespace base
