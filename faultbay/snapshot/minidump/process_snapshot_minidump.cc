// A dump file read back into memory.
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/snapshot/minidump/minidump_simple_string_dictionary_reader.h"
#include "faultbay/snapshot/minidump/minidump_string_reader.h"

namespace faultbay {

namespace {

// The program's own stream types; custom streams are the others above 0xFFFF.
constexpr uint32_t kFaultbayReservedFirst = 0x46420001;
// Both bounds are inclusive: ReadCustomStreams skips 0x46420001 and 0x4642FFFF but would keep
// 0x46420000 and 0x46430000.
constexpr uint32_t kFaultbayReservedLast = 0x4642FFFF;

// Reads the uint32 count at the start of a list stream.
[[nodiscard]] bool ReadCount(MinidumpFileSource* source, const MinidumpLocationDescriptor& location,
                             uint32_t* count) {
  // The size test comes first so that a stream shorter than four bytes is never read. The count is
  // still only the file's claim, and nothing is logged here; callers report the failure.
  return location.DataSize >= sizeof(*count) &&
         source->ReadAt(location.Rva, count, sizeof(*count));
}

// Copies raw bytes into the elements, so T must be a trivially copyable record laid out as in the
// file. `count` times the size of T must fit in 64 bits: callers pass a 32-bit count or one they
// have already bounded.
template <typename T>
[[nodiscard]] bool ReadTable(MinidumpFileSource* source, uint64_t offset, uint64_t count,
                             std::vector<T>* out) {
  std::string bytes;
  // The read comes before the resize, so a false count is refused by the file's bounds or the copy
  // budget before `out` grows.
  if (!source->ReadBytesAt(offset, count * sizeof(T), &bytes)) return false;
  out->resize(static_cast<size_t>(count));
  // With no entries data() may be null, which memcpy must not be given even for zero bytes.
  if (count) memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

std::string Hex(uint32_t value) {
  // A uint32 needs at most eight hex digits and a NUL, so 16 bytes can't be overrun.
  char text[16];
  snprintf(text, sizeof(text), "%x", value);
  return text;
}

}  // namespace

MinidumpProcessReader::MinidumpProcessReader() = default;
MinidumpProcessReader::~MinidumpProcessReader() = default;

// Null means that the dump has no such stream, which the callers treat as success. The pointer
// leads into streams_, which ReadDirectory fills before the first lookup.
const MinidumpLocationDescriptor* MinidumpProcessReader::StreamLocation(uint32_t type) const {
  auto it = streams_.find(type);
  return it == streams_.end() ? nullptr : &it->second;
}

// Call once per object: streams_ is not cleared, so a second dump that shares a stream type would
// be refused as having duplicates. After a failure the members filled by the earlier steps keep
// their values.
bool MinidumpProcessReader::Initialize(FileReaderInterface* reader) {
  source_.emplace(reader);
  if (!source_->Initialize()) {
    LOG(ERROR) << "minidump file size not readable";
    return false;
  }
  if (!source_->ReadAt(0, &header_, sizeof(header_))) {
    LOG(ERROR) << "minidump header not readable";
    return false;
  }
  if (header_.Signature != kMinidumpSignature) {
    LOG(ERROR) << "minidump signature mismatch";
    return false;
  }
  if (header_.Version != kMinidumpVersion) {
    LOG(ERROR) << "minidump version mismatch";
    return false;
  }
  // The order matters. ReadDirectory fills the map that the other steps look up, and ReadModules
  // needs the module links and the info_read_ flag left by ReadFaultbayInfo. The chain stops at
  // the first failure.
  return ReadDirectory() && ReadFaultbayInfo() && ReadMiscInfo() && ReadModules() &&
         ReadSystemInfo() && ReadMemoryInfo() && ReadMemoryList() && ReadThreads() &&
         ReadCustomStreams() && ReadException();
}

bool MinidumpProcessReader::ReadDirectory() {
  if (!ReadTable(&*source_, header_.StreamDirectoryRva, header_.NumberOfStreams,
                 &directory_)) {
    LOG(ERROR) << "minidump stream directory not readable";
    return false;
  }
  for (const MinidumpDirectory& entry : directory_) {
    // emplace keeps the first entry and reports false for a repeated type. Refusing it means a
    // type names exactly one location, whatever the order of the directory.
    if (!streams_.emplace(entry.StreamType, entry.Location).second) {
      LOG(ERROR) << "duplicate streams for type " << entry.StreamType;
      return false;
    }
  }
  return true;
}

// A dump without this stream passes here but leaves info_read_ false, and ReadModules then refuses
// it if it has a module list.
bool MinidumpProcessReader::ReadFaultbayInfo() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeFaultbayInfo);
  if (!location) return true;
  // Version 1 records grew twice (reserved, then pointer_mask); what an older writer
  // left out reads as 0.
  constexpr size_t kMinimumSize = offsetof(MinidumpFaultbayInfo, reserved);
  static_assert(kMinimumSize == 52);
  MinidumpFaultbayInfo info = {};
  // Picks the longest known layout that fits in DataSize. A size between two layouts falls back to
  // the shorter one, and a record longer than the struct is read only up to the struct's end, so
  // `info` can't be overrun.
  size_t size = kMinimumSize;
  if (location->DataSize >= offsetof(MinidumpFaultbayInfo, pointer_mask)) {
    size = offsetof(MinidumpFaultbayInfo, pointer_mask);
  }
  if (location->DataSize >= sizeof(MinidumpFaultbayInfo)) size = sizeof(MinidumpFaultbayInfo);
  if (location->DataSize < kMinimumSize || !source_->ReadAt(location->Rva, &info, size)) {
    LOG(ERROR) << "faultbay_info size mismatch";
    return false;
  }
  if (info.version != kMinidumpFaultbayInfoVersion) {
    LOG(ERROR) << "faultbay_info version mismatch";
    return false;
  }
  info_version_ = info.version;
  report_id_.InitializeFromBytes(info.report_id);
  client_id_.InitializeFromBytes(info.client_id);
  info_module_list_ = info.module_list;
  if (!ReadMinidumpSimpleStringDictionary(&*source_, info.simple_dictionary,
                                          &simple_annotations_)) {
    return false;
  }
  // Set only after the version check and the dictionary have succeeded, since ReadModules takes it
  // as proof that info_module_list_ is usable.
  info_read_ = true;
  return true;
}

bool MinidumpProcessReader::ReadMiscInfo() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeMiscInfo);
  if (!location) return true;
  const uint32_t size = location->DataSize;
  MinidumpMiscInfo5 info = {};
  // Only the five exact sizes pass; one in between is refused rather than rounded down. For the
  // shorter layouts the tail of `info` stays zero.
  if ((size != kMinidumpMiscInfo1Size && size != kMinidumpMiscInfo2Size &&
       size != kMinidumpMiscInfo3Size && size != kMinidumpMiscInfo4Size &&
       size != kMinidumpMiscInfo5Size) ||
      !source_->ReadAt(location->Rva, &info, size)) {
    LOG(ERROR) << "misc_info size mismatch";
    return false;
  }
  process_id_ = info.ProcessId;
  create_time_ = info.ProcessCreateTime;
  user_time_ = info.ProcessUserTime;
  kernel_time_ = info.ProcessKernelTime;
  if (size >= kMinidumpMiscInfo4Size) {
    // The array's length bounds the scan, so a BuildString without a NUL is taken whole instead of
    // being read past. The memcpy below relies on wchar_t being 16 bits, as it is on Windows.
    size_t length = 0;
    while (length < std::size(info.BuildString) && info.BuildString[length] != 0) ++length;
    std::wstring wide(length, L'\0');
    memcpy(wide.data(), info.BuildString, length * sizeof(char16_t));
    full_version_ = WideToUTF8(wide);
    // Keeps what precedes the first semicolon: "10.0.1;extra" becomes "10.0.1". Text without one
    // is kept whole.
    const size_t semicolon = full_version_.find(';');
    if (semicolon != std::string::npos) full_version_.resize(semicolon);
  }
  return true;
}

// Works in two passes: first the links are gathered by module index, then each module is read with
// its link or with null. A link whose index is not below the module count is never looked up and
// has no effect.
bool MinidumpProcessReader::ReadModules() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeModuleList);
  if (!location) return true;
  // Module annotations can only be found through the info stream.
  if (!info_read_ || info_version_ != kMinidumpFaultbayInfoVersion) return false;

  std::map<uint32_t, MinidumpLocationDescriptor> links;
  if (info_module_list_.Rva != 0) {
    uint32_t count = 0;
    if (!ReadCount(&*source_, info_module_list_, &count) ||
        info_module_list_.DataSize !=
            sizeof(count) + uint64_t{count} * sizeof(MinidumpModuleFaultbayInfoLink)) {
      LOG(ERROR) << "module_faultbay_info_list size mismatch";
      return false;
    }
    std::vector<MinidumpModuleFaultbayInfoLink> table;
    if (!ReadTable(&*source_, uint64_t{info_module_list_.Rva} + sizeof(count), count,
                   &table)) {
      return false;
    }
    for (const MinidumpModuleFaultbayInfoLink& link : table) {
      // Two links for one index would leave it unclear which annotations belong to the module, so
      // the whole dump is refused.
      if (!links.emplace(link.minidump_module_list_index, link.location).second) {
        LOG(WARNING) << "duplicate module_faultbay_info_list minidump_module_list_index "
                     << link.minidump_module_list_index;
        return false;
      }
    }
  }

  uint32_t count = 0;
  // The size must match exactly: two modules of 108 bytes need 4 + 216 = 220. Widening the count
  // to 64 bits keeps a huge one from wrapping round to a matching size.
  if (!ReadCount(&*source_, *location, &count) ||
      location->DataSize != sizeof(count) + uint64_t{count} * sizeof(MinidumpModule)) {
    LOG(ERROR) << "module_list size mismatch";
    return false;
  }
  // DataSize and the count can agree and both be false. This check must precede the resize, or a
  // tiny file could ask for tens of millions of module readers.
  if (!source_->Contains(location->Rva, location->DataSize)) {
    LOG(ERROR) << "module_list lies outside the file";
    return false;
  }
  modules_.resize(count);
  for (uint32_t index = 0; index < count; ++index) {
    auto link = links.find(index);
    // Entries follow the count, so index 2 lies at Rva + 4 + 216. The sum is done in 64 bits and
    // can't wrap.
    if (!modules_[index].Initialize(
            &*source_, uint64_t{location->Rva} + sizeof(count) + uint64_t{index} * sizeof(MinidumpModule),
            link == links.end() ? nullptr : &link->second)) {
      return false;
    }
  }
  return true;
}

bool MinidumpProcessReader::ReadSystemInfo() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeSystemInfo);
  if (!location) return true;
  MinidumpSystemInfo info;
  // A longer stream is accepted and its extra bytes are ignored. system_info_ changes only after a
  // full read.
  if (location->DataSize < sizeof(info) || !source_->ReadAt(location->Rva, &info, sizeof(info))) {
    LOG(ERROR) << "system info size mismatch";
    return false;
  }
  system_info_ = info;
  return true;
}

bool MinidumpProcessReader::ReadMemoryInfo() {
  const MinidumpLocationDescriptor* location =
      StreamLocation(kMinidumpStreamTypeMemoryInfoList);
  if (!location) return true;
  MinidumpMemoryInfoList header;
  // NumberOfEntries is 64 bits: it must be bounded before the size is computed.
  constexpr uint64_t kMaxEntries = (uint64_t{1} << 32) / sizeof(MinidumpMemoryInfo);
  // The order of the tests matters: the header's fields mean something only once ReadAt has
  // succeeded, and the multiplication is reached only with a bounded count. With 48-byte entries,
  // an unbounded count of 2^60 would wrap to zero bytes and match a stream holding just the
  // header.
  if (location->DataSize < sizeof(header) ||
      !source_->ReadAt(location->Rva, &header, sizeof(header)) ||
      header.SizeOfHeader != sizeof(header) || header.SizeOfEntry != sizeof(MinidumpMemoryInfo) ||
      header.NumberOfEntries > kMaxEntries ||
      location->DataSize != sizeof(header) + header.NumberOfEntries * sizeof(MinidumpMemoryInfo)) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  return ReadTable(&*source_, uint64_t{location->Rva} + sizeof(header), header.NumberOfEntries,
                   &memory_map_);
}

bool MinidumpProcessReader::InsideFile(const MinidumpLocationDescriptor& location) const {
  // Rva is widened before the addition: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
  // An empty location passes as long as its offset is not beyond the file's end.
  return uint64_t{location.Rva} + location.DataSize <= source_->file_size();
}

bool MinidumpProcessReader::ReadMemoryList() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeMemoryList);
  if (!location) return true;
  uint32_t count = 0;
  if (!ReadCount(&*source_, *location, &count)) {
    LOG(ERROR) << "memory_list size mismatch";
    return false;
  }
  if (!ReadTable(&*source_, uint64_t{location->Rva} + sizeof(count), count, &memory_)) {
    LOG(ERROR) << "memory_list descriptors not readable";
    return false;
  }
  // The bytes of every range are the file's: a reader of the ranges must not be led
  // past its end.
  for (size_t index = 0; index < memory_.size(); ++index) {
    // Only descriptors are kept in memory_; the contents are neither read nor charged to the copy
    // budget here.
    if (!InsideFile(memory_[index].Memory)) {
      LOG(ERROR) << "memory_list range " << index << " lies outside the file";
      return false;
    }
  }
  return true;
}

bool MinidumpProcessReader::ReadThreads() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeThreadList);
  if (location) {
    uint32_t count = 0;
    if (!ReadCount(&*source_, *location, &count) ||
        location->DataSize != sizeof(count) + uint64_t{count} * sizeof(MinidumpThread)) {
      LOG(ERROR) << "thread_list size mismatch";
      return false;
    }
    std::vector<MinidumpThread> raw;
    if (!ReadTable(&*source_, uint64_t{location->Rva} + sizeof(count), count, &raw)) return false;
    // Every thread is checked before any is stored, so a bad one leaves threads_ untouched. A
    // stack or context of offset 0 and size 0 passes.
    for (size_t index = 0; index < raw.size(); ++index) {
      if (!InsideFile(raw[index].Stack.Memory) || !InsideFile(raw[index].ThreadContext)) {
        LOG(ERROR) << "thread_list thread " << index << " has a stack or context outside the file";
        return false;
      }
    }
    threads_.reserve(raw.size());
    for (const MinidumpThread& thread : raw) threads_.push_back(Thread{thread, std::string()});
  }

  // The names come in a separate stream and are joined to the threads by id afterwards. Without
  // that stream the names stay empty.
  location = StreamLocation(kMinidumpStreamTypeThreadNameList);
  if (!location) return true;
  uint32_t count = 0;
  if (!ReadCount(&*source_, *location, &count) ||
      location->DataSize != sizeof(count) + uint64_t{count} * sizeof(MinidumpThreadName)) {
    LOG(ERROR) << "thread_name_list size mismatch";
    return false;
  }
  std::vector<MinidumpThreadName> names;
  if (!ReadTable(&*source_, uint64_t{location->Rva} + sizeof(count), count, &names)) {
    return false;
  }
  std::map<uint32_t, std::string> by_id;
  for (const MinidumpThreadName& entry : names) {
    std::string name;
    // An unreadable thread name fails the whole dump, whereas a module's name may be missing.
    if (!ReadMinidumpUtf16String(&*source_, entry.RvaOfThreadName, &name)) return false;
    // If an id occurs twice, the later name wins.
    by_id[entry.ThreadId] = std::move(name);
  }
  // Names whose id matches no thread are dropped.
  for (Thread& thread : threads_) {
    auto it = by_id.find(thread.raw.ThreadId);
    if (it != by_id.end()) thread.name = it->second;
  }
  return true;
}

bool MinidumpProcessReader::ReadCustomStreams() {
  // Walks directory_ rather than streams_, which keeps the file's order and gives the index for
  // the log message.
  for (size_t index = 0; index < directory_.size(); ++index) {
    const MinidumpDirectory& entry = directory_[index];
    if (entry.StreamType <= 0xFFFF ||
        (entry.StreamType >= kFaultbayReservedFirst && entry.StreamType <= kFaultbayReservedLast)) {
      continue;
    }
    CustomStream stream;
    stream.type = entry.StreamType;
    // The bytes are charged to the copy budget, so streams that share a range count separately: in
    // a 1000-byte file, two streams over the same 600 bytes can't both be copied.
    if (!source_->ReadBytesAt(entry.Location.Rva, entry.Location.DataSize, &stream.data)) {
      LOG(ERROR) << "Failed to read stream with ID 0x" << Hex(entry.StreamType) << " at index "
                 << index;
      return false;
    }
    custom_streams_.push_back(std::move(stream));
  }
  return true;
}

bool MinidumpProcessReader::ReadException() {
  const MinidumpLocationDescriptor* location = StreamLocation(kMinidumpStreamTypeException);
  if (!location) return true;
  MinidumpExceptionStream stream;
  // A longer stream is accepted and only the known record is read. exception_ is assigned after
  // success, so an absent or short stream leaves it as it was.
  if (location->DataSize < sizeof(stream) ||
      !source_->ReadAt(location->Rva, &stream, sizeof(stream))) {
    LOG(ERROR) << "exception stream size mismatch";
    return false;
  }
  exception_ = stream;
  return true;
}

}  // namespace faultbay
