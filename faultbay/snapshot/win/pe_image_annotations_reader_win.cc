// PEImageAnnotationsReader: the tables behind a module's info record.
#include "faultbay/snapshot/win/pe_image_annotations_reader_win.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"
#include "faultbay/snapshot/win/pe_image_reader_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {
namespace {

// The chain of streams is a linked structure of the target; a ring must not keep
// the reader walking forever. A module asks for a handful of streams.
constexpr size_t kMaxUserStreams = 1024;

// The bytes of `field` up to its first NUL (or all of them).
std::string TerminatedField(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Reads up to `limit` bytes of a NUL-terminated name: as many as are readable, cut
// at the first NUL. False when not even the first byte can be read.
[[nodiscard]] bool ReadName(const ProcessMemory* memory, uint64_t address, size_t limit,
                            std::string* name) {
  char buffer[kAnnotationNameMaxLength];
  limit = std::min(limit, sizeof(buffer));
  size_t have = 0;
  while (have < limit) {
    // A read may return fewer bytes than asked for, so the loop goes on from where it stopped. A
    // name that runs into unreadable memory is kept as far as it got: three readable bytes "abc"
    // give "abc".
    const int64_t got = memory->ReadPartial(address + have, limit - have, buffer + have);
    if (got <= 0) break;
    if (memchr(buffer + have, '\0', static_cast<size_t>(got))) {
      have += static_cast<size_t>(got);
      break;
    }
    have += static_cast<size_t>(got);
  }
  if (have == 0) return false;
  // The last chunk can hold bytes past the NUL, which strnlen cuts off here. A name whose first
  // byte is NUL comes back empty, with true.
  name->assign(buffer, strnlen(buffer, have));
  return true;
}

}  // namespace

PEImageAnnotationsReader::PEImageAnnotationsReader(ProcessReader* process_reader,
                                                   const PEImageReader* image_reader,
                                                   const std::string& name)
    : process_reader_(process_reader), image_reader_(image_reader), name_(name) {}

// Whatever the module's bitness, the result has 64-bit fields, so callers need not care about the
// record's own width. Each public method locates the record anew and treats a zero pointer in it
// as a missing table.
bool PEImageAnnotationsReader::LocateRecord(FaultbayInfoLayout64* record) const {
  return image_reader_->LocateInfoRecordOfBitness(record);
}

std::map<std::string, std::string> PEImageAnnotationsReader::SimpleAnnotations() const {
  std::map<std::string, std::string> result;
  FaultbayInfoLayout64 record;
  if (!LocateRecord(&record) || record.simple_dictionary == 0) return result;

  // 32 KiB: too large for the stack of a thread-pool thread that may be deep in a
  // capture.
  auto entries = std::make_unique<SimpleStringDictionary::Entry[]>(
      SimpleStringDictionary::kNumEntries);
  const size_t size = SimpleStringDictionary::kNumEntries * sizeof(SimpleStringDictionary::Entry);
  // The table is read in one piece, so a failure anywhere in it yields no simple annotations at
  // all.
  if (!process_reader_->Memory()->Read(record.simple_dictionary, size, entries.get())) {
    LOG(WARNING) << "could not read simple annotations from " << name_;
    return result;
  }
  for (size_t i = 0; i < SimpleStringDictionary::kNumEntries; ++i) {
    const SimpleStringDictionary::Entry& entry = entries[i];
    std::string key = TerminatedField(entry.key, sizeof(entry.key));
    if (key.empty()) continue;
    std::string value = TerminatedField(entry.value, sizeof(entry.value));
    // emplace leaves an existing entry alone, so the first value wins. The key is copied, not
    // moved, because the log line still needs it.
    if (!result.emplace(key, std::move(value)).second) {
      LOG(INFO) << "duplicate simple annotation " << key << " in " << name_;
    }
  }
  return result;
}

std::vector<AnnotationSnapshot> PEImageAnnotationsReader::ListAnnotations() const {
  FaultbayInfoLayout64 record;
  if (!LocateRecord(&record) || record.annotations == 0) return {};
  return process_reader_->Is64Bit() ? ReadListAnnotations<uint64_t>(record.annotations)
                                    : ReadListAnnotations<uint32_t>(record.annotations);
}

// Pointer is an integer as wide as the target's pointers and sets the layout of the list and its
// nodes. The walk starts at the node after the head and ends at the tail's address. An unreadable
// node ends it early with what was gathered so far, as the next link is then unknown.
template <typename Pointer>
std::vector<AnnotationSnapshot> PEImageAnnotationsReader::ReadListAnnotations(
    uint64_t list_address) const {
  std::vector<AnnotationSnapshot> result;
  const ProcessMemory* memory = process_reader_->Memory();
  AnnotationListLayout<Pointer> list;
  if (!memory->Read(list_address, sizeof(list), &list)) {
    LOG(WARNING) << "could not read annotations list object in " << name_;
    return result;
  }
  // An empty list has its head linked straight to the tail; without this check the tail would be
  // read as an annotation.
  if (list.head.link_node == list.tail_pointer) return result;

  uint64_t current = list.head.link_node;
  // The bound counts visited nodes, including unset ones and those with an unreadable name or
  // value, so a ring ends too.
  for (size_t index = 0; index < kAnnotationListMaxEntries; ++index) {
    AnnotationLayout<Pointer> annotation;
    if (!memory->Read(current, sizeof(annotation), &annotation)) {
      LOG(WARNING) << "could not read annotation at index " << index << " in " << name_;
      break;
    }
    if (annotation.size != 0) {
      std::string name;
      if (!ReadName(memory, annotation.name, kAnnotationNameMaxLength, &name)) {
        LOG(WARNING) << "could not read annotation name at index " << index << " in "
                     << name_;
      } else {
        // The size comes from the target, so it is capped before the allocation: with a cap of
        // 20480, a size of 30000 yields the first 20480 bytes. A failed name or value read drops
        // this annotation alone, and the walk goes on.
        std::vector<uint8_t> value(
            std::min<size_t>(annotation.size, kAnnotationValueMaxSize));
        if (!memory->Read(annotation.value, value.size(), value.data())) {
          LOG(WARNING) << "could not read annotation value at index " << index << " in "
                       << name_;
        } else {
          result.emplace_back(std::move(name), annotation.type, std::move(value));
        }
      }
    }
    if (annotation.link_node == list.tail_pointer) break;
    current = annotation.link_node;
  }
  return result;
}

std::set<AddressRange> PEImageAnnotationsReader::ExtraMemoryRanges() const {
  std::set<AddressRange> result;
  FaultbayInfoLayout64 record;
  if (!LocateRecord(&record) || record.extra_ranges == 0) return result;
  ExtraRangeTableLayout table;
  if (!process_reader_->Memory()->Read(record.extra_ranges, sizeof(table), &table)) {
    LOG(WARNING) << "could not read simple address_ranges from " << name_;
    return result;
  }
  for (const ExtraRangeTableLayout::Entry& entry : table.entries) {
    // An entry is skipped only when both fields are zero. The table has a fixed number of entries,
    // so a gap does not end the scan.
    if (entry.base == 0 && entry.size == 0) continue;
    result.insert({entry.base, entry.size});
  }
  return result;
}

std::vector<PEImageAnnotationsReader::UserStream> PEImageAnnotationsReader::UserStreams()
    const {
  std::vector<UserStream> result;
  FaultbayInfoLayout64 record;
  if (!LocateRecord(&record)) return result;
  uint64_t current = record.user_streams;
  for (size_t walked = 0; current != 0; ++walked) {
    // Checked before the read, so a chain of exactly 1024 entries passes without a warning and a
    // 1025th triggers it. Empty streams count as well.
    if (walked == kMaxUserStreams) {
      LOG(WARNING) << "user data stream list cut at " << kMaxUserStreams << " entries in "
                   << name_;
      break;
    }
    ModuleStreamEntryLayout entry;
    if (!process_reader_->Memory()->Read(current, sizeof(entry), &entry)) {
      LOG(WARNING) << "could not read user data stream entry from " << name_;
      break;
    }
    if (entry.size != 0) result.push_back({entry.stream_type, entry.base, entry.size});
    current = entry.next;
  }
  return result;
}

}  // namespace faultbay
