// An image's x64 function table and unwind records.
#include "faultbay/triage/pe_unwind_data.h"

#include "absl/strings/str_format.h"

namespace faultbay {

namespace {

// Finds the function-table entry covering an RVA and decodes the unwind record it names, reading
// through PeImageBytes so that file and dump images work alike. Initialize locates and bounds the
// table and must succeed first; LookupFunction then searches it, and ReadUnwindInfo takes the
// entry found. A chained entry is only returned in the record, so walking a chain is left to the
// caller.
struct HeaderContext {
  PeImageBytes* image;
};

bool ReadImageHeader(void* context, uint32_t offset, void* data, size_t size) {
  return static_cast<HeaderContext*>(context)->image->ReadRva(offset, data, size);
}

bool EntryIsSane(const PeRuntimeFunction& entry, uint32_t image_size) {
  return entry.begin < entry.end && entry.end <= image_size;
}

}  // namespace

// `image` must already be initialized, since its size bounds the reads. The table position and
// count are stored only on success, so a new object whose Initialize failed has a count of zero
// and finds nothing.
bool PeUnwindData::Initialize(PeImageBytes* image, std::string* why) {
  image_ = image;
  HeaderContext context{image};
  PeHeaderFacts facts;
  if (!ReadPeHeaderFacts(&ReadImageHeader, &context, &facts, why)) return false;
  const uint32_t size = image->image_size();
  if (facts.exception_directory_rva == 0 || facts.exception_directory_size == 0) {
    *why = "no exception directory";
    return false;
  }
  if (facts.exception_directory_rva > size ||
      facts.exception_directory_size > size - facts.exception_directory_rva) {
    *why = absl::StrFormat("exception directory 0x%x+0x%x lies outside the image",
                           facts.exception_directory_rva, facts.exception_directory_size);
    return false;
  }
  // The division drops a trailing partial entry: 40 bytes give 3 entries of 12, and fewer than 12
  // bytes give none and are refused.
  const uint32_t count = facts.exception_directory_size / sizeof(PeRuntimeFunction);
  if (count == 0 || count > kMaxFunctions) {
    *why = absl::StrFormat("exception directory of %u entries", count);
    return false;
  }
  table_rva_ = facts.exception_directory_rva;
  count_ = count;
  return true;
}

bool PeUnwindData::ReadEntry(uint32_t index, PeRuntimeFunction* entry) {
  return index < count_ &&
         image_->ReadRva(table_rva_ + index * uint32_t{sizeof(PeRuntimeFunction)}, entry,
                         sizeof(*entry));
}

bool PeUnwindData::LookupFunction(uint32_t rva, PeRuntimeFunction* function) {
  // Binary search: at most 22 reads for the largest table allowed. A table that is not
  // sorted (a damaged image) just fails to find the entry.
  uint32_t low = 0, high = count_;
  // The search range is [low, high). With entries [0x1000, 0x1040) and [0x1040, 0x1080), RVA
  // 0x1040 is found in the second, while 0x1090 moves low to 2 and ends the loop with false.
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    PeRuntimeFunction entry;
    if (!ReadEntry(middle, &entry)) return false;
    if (rva < entry.begin) {
      high = middle;
    } else if (rva >= entry.end) {
      low = middle + 1;
    } else {
      // This branch already implies begin < end, so what the check adds here is that the end lies
      // inside the image.
      if (!EntryIsSane(entry, image_->image_size())) return false;
      *function = entry;
      return true;
    }
  }
  return false;
}

bool PeUnwindData::ReadUnwindInfo(const PeRuntimeFunction& function, UnwindInfoRecord* info) {
  PeRuntimeFunction entry = function;
  if (entry.unwind_data & 1) {
    // An indirect entry shares another entry's unwind data; follow it once only.
    PeRuntimeFunction target;
    // The low bit is only a mark: 0x5001 names the entry at RVA 0x5000.
    if (!image_->ReadRva(entry.unwind_data & ~1u, &target, sizeof(target)) ||
        (target.unwind_data & 1)) {
      return false;
    }
    entry = target;
  }
  uint8_t header[4];
  if (!image_->ReadRva(entry.unwind_data, header, sizeof(header))) return false;
  // Two fields share the byte: 0x21 gives version 1 and flags 4, which is the chain flag.
  info->version = header[0] & 0x7;
  info->flags = header[0] >> 3;
  info->size_of_prolog = header[1];
  const uint8_t count = header[2];
  info->frame_register = header[3] & 0xF;
  info->frame_offset = header[3] >> 4;
  if (info->version != 1 && info->version != 2) return false;
  info->codes.assign(count, 0);
  if (count && !image_->ReadRva(entry.unwind_data + 4, info->codes.data(), count * 2u)) {
    return false;
  }
  // Cleared so that a record reused by the caller does not keep the chained entry of an earlier
  // call.
  info->chained = {};
  if (info->flags & kUnwindFlagChainInfo) {
    // The chained entry follows the codes, which are padded to an even count.
    const uint32_t slots = (count + 1u) & ~1u;
    // With 3 codes, slots is 4 and the chained entry starts 4 + 8 = 12 bytes into the record.
    if (!image_->ReadRva(entry.unwind_data + 4 + slots * 2, &info->chained,
                         sizeof(info->chained)) ||
        !EntryIsSane(info->chained, image_->image_size())) {
      return false;
    }
  }
  return true;
}

}  // namespace faultbay
