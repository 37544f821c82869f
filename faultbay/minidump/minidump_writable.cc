// Layout and writing of a MinidumpWritable tree (see the header for the phases).
#include "faultbay/minidump/minidump_writable.h"

#include <string.h>

#include <limits>

#include "base/logging.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

constexpr size_t kMaximumAlignment = 16;

}  // namespace

MinidumpWritable::MinidumpWritable() = default;

MinidumpWritable::~MinidumpWritable() = default;

bool MinidumpWritable::WriteEverything(FileWriterInterface* file) {
  CHECK_EQ(state_, State::kMutable);

  // Freeze depth first, each parent before its children: Children() is only
  // meaningful once a writable is frozen, because a parent may decide in Freeze which
  // children it has (the memory list does).
  std::vector<MinidumpWritable*> pending{this};
  while (!pending.empty()) {
    MinidumpWritable* writable = pending.back();
    pending.pop_back();
    if (!writable->Freeze()) {
      return false;
    }
    CHECK_EQ(writable->state_, State::kFrozen);
    std::vector<MinidumpWritable*> children = writable->Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      pending.push_back(*it);
    }
  }

  FileOffset start = file->Seek(0, FileSeekOrigin::kCurrent);
  if (start < 0) {
    return false;
  }

  std::vector<MinidumpWritable*> write_sequence;
  uint64_t offset = static_cast<uint64_t>(start);
  if (!Layout(Phase::kEarly, &offset, &write_sequence)) {
    return false;
  }
  if (!Layout(Phase::kLate, &offset, &write_sequence)) {
    return false;
  }

  for (MinidumpWritable* writable : write_sequence) {
    if (!writable->WritePaddingAndObject(file)) {
      return false;
    }
  }
  return true;
}

void MinidumpWritable::RegisterRVA(RVA* rva) {
  CHECK(state_ == State::kMutable || state_ == State::kFrozen);
  registered_rvas_.push_back(rva);
}

void MinidumpWritable::RegisterRVA64(RVA64* rva) {
  CHECK(state_ == State::kMutable || state_ == State::kFrozen);
  registered_rva64s_.push_back(rva);
}

void MinidumpWritable::RegisterLocationDescriptor(MinidumpLocationDescriptor* location) {
  CHECK(state_ == State::kMutable || state_ == State::kFrozen);
  registered_locations_.push_back(location);
}

void MinidumpWritable::RegisterLocationDescriptor64(MinidumpLocationDescriptor64* location) {
  CHECK(state_ == State::kMutable || state_ == State::kFrozen);
  registered_location64s_.push_back(location);
}

bool MinidumpWritable::Freeze() {
  CHECK_EQ(state_, State::kMutable);
  state_ = State::kFrozen;
  return true;
}

size_t MinidumpWritable::Alignment() { return 4; }

std::vector<MinidumpWritable*> MinidumpWritable::Children() { return {}; }

MinidumpWritable::Phase MinidumpWritable::WritePhase() { return Phase::kEarly; }

bool MinidumpWritable::PlaceAtOffset(uint64_t offset) { return true; }

bool MinidumpWritable::ShrinkToFit(size_t size) { return false; }

bool MinidumpWritable::Layout(Phase phase, uint64_t* offset,
                              std::vector<MinidumpWritable*>* write_sequence) {
  if (WritePhase() == phase) {
    CHECK_EQ(state_, State::kFrozen);
    size_t size = ObjectSize();
    if (size == kInvalidSize) {
      return false;
    }
    write_sequence->push_back(this);

    // An empty object needs no alignment: nothing will be written at its offset, and
    // padding for it would only waste bytes.
    if (size != 0) {
      size_t alignment = Alignment();
      CHECK(alignment != 0 && alignment <= kMaximumAlignment);
      leading_pad_bytes_ = (alignment - *offset % alignment) % alignment;
      const uint64_t start = *offset + leading_pad_bytes_;
      if (start > kMaxFileEnd || size > kMaxFileEnd - start) {
        // Past the 32-bit offsets nothing can point at the bytes. An object that can
        // do without its tail (a memory block) keeps what fits; the others fail below.
        const uint64_t room = start >= kMaxFileEnd ? 0 : kMaxFileEnd - start;
        if (ShrinkToFit(static_cast<size_t>(room))) {
          size = ObjectSize();
          if (size == 0) leading_pad_bytes_ = 0;
        }
      }
      *offset += leading_pad_bytes_;
    }

    if (!PlaceAtOffset(*offset) || !FillRegisteredPlaces(*offset, size)) {
      return false;
    }
    *offset += size;
    state_ = State::kWritable;
  }

  // Children follow their parent also when the parent belongs to the other phase:
  // the late pass must still reach the memory blocks below early records.
  for (MinidumpWritable* child : Children()) {
    if (!child->Layout(phase, offset, write_sequence)) {
      return false;
    }
  }
  return true;
}

bool MinidumpWritable::FillRegisteredPlaces(uint64_t offset, size_t size) {
  const bool needs_rva32 = !registered_rvas_.empty() || !registered_locations_.empty();
  if (needs_rva32 && offset > std::numeric_limits<RVA>::max()) {
    LOG(ERROR) << "offset " << offset << " out of range";
    return false;
  }
  if (!registered_locations_.empty() && size > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "size " << size << " out of range";
    return false;
  }
  for (RVA* rva : registered_rvas_) {
    *rva = static_cast<RVA>(offset);
  }
  for (MinidumpLocationDescriptor* location : registered_locations_) {
    location->DataSize = static_cast<uint32_t>(size);
    location->Rva = static_cast<RVA>(offset);
  }
  // The 64-bit fields sit misaligned in packed records: copied, never stored
  // through a typed pointer.
  for (RVA64* rva : registered_rva64s_) {
    const RVA64 value = offset;
    memcpy(rva, &value, sizeof(value));
  }
  for (MinidumpLocationDescriptor64* location : registered_location64s_) {
    location->DataSize = size;
    location->Rva = offset;
  }
  return true;
}

bool MinidumpWritable::WritePaddingAndObject(FileWriterInterface* file) {
  CHECK_EQ(state_, State::kWritable);
  static constexpr uint8_t kZeros[kMaximumAlignment] = {};
  if (leading_pad_bytes_ != 0 && !file->Write(kZeros, leading_pad_bytes_)) {
    return false;
  }
  if (!WriteObject(file)) {
    return false;
  }
  state_ = State::kWritten;
  return true;
}

}  // namespace faultbay
