// MinidumpWritable: the base of every piece of a minidump file (header, stream, record,
// string, memory block), and the layout engine that turns a tree of them into a file.
//
// A tree is built (Mutable), frozen (Frozen: nothing may change any more), laid out
// (Writable: every object knows its offset and has told every place that refers to it)
// and written (Written), exactly once:
//
//   root->WriteEverything(&file);
//
// Layout runs in two phases. Early objects (everything structured) are placed first,
// depth first with each parent before its children; Late objects (the bulk memory
// contents) are then placed after all of them, so that the directory and every record
// sit together at the start of the file and the memory follows. Memory that would lie
// past the format's 32-bit offsets is cut off (logged), so that a dump of a process
// with more memory than that still comes out whole and readable.
//
// References between objects are registered places: a writable that must be pointed at
// is told the address of each field (an RVA, a location descriptor or their 64-bit
// forms) that must receive its offset and size. The fields live inside other writables,
// which never move once created (they are owned through unique_ptr), so the addresses
// stay valid until the tree is destroyed.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_WRITABLE_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_WRITABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "faultbay/minidump_format/minidump_format.h"

namespace faultbay {

class FileWriterInterface;

class MinidumpWritable {
 public:
  MinidumpWritable(const MinidumpWritable&) = delete;
  MinidumpWritable& operator=(const MinidumpWritable&) = delete;
  virtual ~MinidumpWritable();

  // Freezes, lays out and writes this object and all its descendants into `file`,
  // starting at the file's current position. Only called on the root of a tree.
  [[nodiscard]] virtual bool WriteEverything(FileWriterInterface* file);

  // Registration of places that receive this object's position. May only be called
  // while the object is still Mutable. The pointed-at fields must outlive the layout.
  void RegisterRVA(RVA* rva);
  void RegisterRVA64(RVA64* rva);
  void RegisterLocationDescriptor(MinidumpLocationDescriptor* location);
  void RegisterLocationDescriptor64(MinidumpLocationDescriptor64* location);

  // Sentinel returned by ObjectSize for an object that cannot say (a failed read).
  static constexpr size_t kInvalidSize = static_cast<size_t>(-1);

  // Every byte of a dump lies below this offset: file offsets are 32-bit RVAs, and a
  // reader adds an object's size to its RVA in 32 bits.
  static constexpr uint64_t kMaxFileEnd = 0xFFFFFFFF;

 protected:
  enum class State {
    kMutable,
    kFrozen,
    kWritable,
    kWritten,
  };

  enum class Phase {
    kEarly,
    kLate,
  };

  MinidumpWritable();

  State state() const { return state_; }

  // Mutable -> Frozen, for this object and (in subclasses) its children. Subclasses
  // that override it call the base first and then freeze what they own.
  [[nodiscard]] virtual bool Freeze();

  // Size in bytes of this object alone, without padding and without children. Only
  // valid once Frozen.
  virtual size_t ObjectSize() = 0;

  // Required alignment of this object's offset; at most 16.
  virtual size_t Alignment();

  // The objects laid out directly after this one, in order.
  virtual std::vector<MinidumpWritable*> Children();

  virtual Phase WritePhase();

  // Told the final offset before any registered place is filled; a subclass may refuse
  // or remember it.
  [[nodiscard]] virtual bool PlaceAtOffset(uint64_t offset);

  // Asked during layout when the object would end past kMaxFileEnd, with the room
  // that is left there (possibly 0). An object that can be cut (a memory block) cuts
  // itself to at most `size` bytes, logs it and returns true; ObjectSize then gives
  // the new size. The default refuses, and the layout fails.
  [[nodiscard]] virtual bool ShrinkToFit(size_t size);

  // Writes the object's own bytes (not the padding before it).
  [[nodiscard]] virtual bool WriteObject(FileWriterInterface* file) = 0;

 private:
  // Places this object (if it belongs to `phase`) and then its children, starting at
  // *offset. Appends every object placed to `write_sequence`. On return *offset is
  // the end of everything placed.
  [[nodiscard]] bool Layout(Phase phase, uint64_t* offset,
                            std::vector<MinidumpWritable*>* write_sequence);
  [[nodiscard]] bool FillRegisteredPlaces(uint64_t offset, size_t size);
  [[nodiscard]] bool WritePaddingAndObject(FileWriterInterface* file);

  std::vector<RVA*> registered_rvas_;
  std::vector<RVA64*> registered_rva64s_;
  std::vector<MinidumpLocationDescriptor*> registered_locations_;
  std::vector<MinidumpLocationDescriptor64*> registered_location64s_;
  size_t leading_pad_bytes_ = 0;
  State state_ = State::kMutable;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_WRITABLE_H_
