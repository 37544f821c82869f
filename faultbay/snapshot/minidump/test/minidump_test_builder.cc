// Dump files assembled by hand for reader tests.
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"

#include <string.h>

#include "faultbay/minidump_format/minidump_extensions.h"

namespace faultbay::test {

namespace {

// Builds a minidump in memory as two growing parts, the data bytes in data_ and the directory
// entries in directory_. Content goes in from the inside out: strings and byte arrays first, then
// the tables that hold their offsets, then the stream that points to those tables, because a
// record can only store offsets that are already known. The append methods hand back an offset, or
// a size and offset pair, for the caller to place in the next record. The stream methods also
// register a directory entry, and Build joins header, directory and data.
MinidumpLocationDescriptor Location(uint32_t size, uint32_t rva) {
  MinidumpLocationDescriptor location;
  location.DataSize = size;
  location.Rva = rva;
  return location;
}

}  // namespace

MinidumpTestBuilder::MinidumpTestBuilder() = default;

// Pads what is already stored, not the new piece, so the data may end unaligned until the next
// call. As kDataStart is 416, a multiple of 4, aligning within data_ also aligns the file offset:
// with 5 bytes stored, data_ grows to 8 and the result is 424.
uint32_t MinidumpTestBuilder::Append(const std::string& bytes) {
  while (data_.size() % 4) data_ += '\0';
  const uint32_t rva = kDataStart + static_cast<uint32_t>(data_.size());
  data_ += bytes;
  return rva;
}

// The length prefix leaves out the closing NUL: "prod" is stored as the number 4, four letters and
// one zero byte, 9 bytes in all.
uint32_t MinidumpTestBuilder::AppendUtf8(const std::string& text) {
  return Append(Bytes(static_cast<uint32_t>(text.size())) + text + std::string(1, '\0'));
}

// The prefix counts bytes, not characters, and leaves out the two-byte terminator, so "worker"
// gets 12.
uint32_t MinidumpTestBuilder::AppendUtf16(const std::wstring& text) {
  std::string units(text.size() * 2, '\0');
  // Takes two bytes per character, which relies on the 16-bit wchar_t of Windows.
  memcpy(units.data(), text.data(), units.size());
  return Append(Bytes(static_cast<uint32_t>(units.size())) + units + std::string(2, '\0'));
}

uint32_t MinidumpTestBuilder::AppendByteArray(const std::string& bytes) {
  return Append(Bytes(static_cast<uint32_t>(bytes.size())) + bytes);
}

// The returned size covers only the count and the entries; the strings lie outside it and are
// reached by offset. Order and duplicate keys are kept as given, and an empty input still yields a
// count of 0.
MinidumpLocationDescriptor MinidumpTestBuilder::AppendDictionary(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<MinidumpSimpleStringDictionaryEntry> table;
  for (const auto& [key, value] : entries) {
    MinidumpSimpleStringDictionaryEntry entry;
    entry.key = AppendUtf8(key);
    entry.value = AppendUtf8(value);
    table.push_back(entry);
  }
  std::string body = Bytes(static_cast<uint32_t>(table.size()));
  for (const auto& entry : table) body += Bytes(entry);
  return Location(static_cast<uint32_t>(body.size()), Append(body));
}

// The body is a count followed by one 4-byte offset per string, so three strings give a size of
// 16.
MinidumpLocationDescriptor MinidumpTestBuilder::AppendStringList(
    const std::vector<std::string>& strings) {
  std::vector<RVA> rvas;
  for (const std::string& s : strings) rvas.push_back(AppendUtf8(s));
  std::string body = Bytes(static_cast<uint32_t>(rvas.size()));
  for (RVA rva : rvas) body += Bytes(rva);
  return Location(static_cast<uint32_t>(body.size()), Append(body));
}

MinidumpLocationDescriptor MinidumpTestBuilder::AppendAnnotationList(
    const std::vector<Annotation>& objects) {
  std::vector<MinidumpAnnotation> table;
  for (const Annotation& object : objects) {
    MinidumpAnnotation raw = {};
    raw.name = AppendUtf8(object.name);
    raw.type = object.type;
    // Stored with a length and no terminator, so a value may contain zero bytes.
    raw.value = AppendByteArray(object.value);
    table.push_back(raw);
  }
  std::string body = Bytes(static_cast<uint32_t>(table.size()));
  for (const auto& raw : table) body += Bytes(raw);
  return Location(static_cast<uint32_t>(body.size()), Append(body));
}

MinidumpLocationDescriptor MinidumpTestBuilder::AppendModuleInfo(
    const ModuleAnnotations& annotations) {
  MinidumpModuleFaultbayInfo info = {};
  info.version = kMinidumpModuleFaultbayInfoVersion;
  // An empty part keeps the zero location from the initializer instead of pointing at a table with
  // count 0. The same holds for the two parts below.
  if (!annotations.list.empty()) info.list_annotations = AppendStringList(annotations.list);
  if (!annotations.simple.empty()) info.simple_dictionary = AppendDictionary(annotations.simple);
  if (!annotations.objects.empty()) {
    info.annotation_objects = AppendAnnotationList(annotations.objects);
  }
  return Location(sizeof(info), Append(Bytes(info)));
}

// Anything the body refers to must be appended before this call, since the body is copied as it
// stands. Directory order follows call order.
MinidumpLocationDescriptor MinidumpTestBuilder::AddStream(uint32_t type,
                                                          const std::string& body) {
  MinidumpLocationDescriptor location =
      Location(static_cast<uint32_t>(body.size()), Append(body));
  AddStreamEntry(type, location);
  return location;
}

// The location is stored unchecked, so it may point outside the file or share data with another
// stream.
void MinidumpTestBuilder::AddStreamEntry(uint32_t type, MinidumpLocationDescriptor location) {
  MinidumpDirectory entry;
  entry.StreamType = type;
  entry.Location = location;
  directory_.push_back(entry);
}

void MinidumpTestBuilder::AddFaultbayInfo(
    const UUID& report_id, const UUID& client_id,
    const std::vector<std::pair<std::string, std::string>>& process,
    const std::vector<std::pair<uint32_t, ModuleAnnotations>>& modules) {
  MinidumpFaultbayInfo info = {};
  info.version = kMinidumpFaultbayInfoVersion;
  memcpy(info.report_id, &report_id, 16);
  memcpy(info.client_id, &client_id, 16);
  if (!process.empty()) info.simple_dictionary = AppendDictionary(process);
  if (!modules.empty()) {
    std::vector<MinidumpModuleFaultbayInfoLink> links;
    // Each module's record is appended while the links collect in a separate vector, which keeps
    // the link table in one piece. The index is written as given, without a check against the
    // module list.
    for (const auto& [index, annotations] : modules) {
      MinidumpModuleFaultbayInfoLink link;
      link.minidump_module_list_index = index;
      link.location = AppendModuleInfo(annotations);
      links.push_back(link);
    }
    std::string body = Bytes(static_cast<uint32_t>(links.size()));
    for (const auto& link : links) body += Bytes(link);
    info.module_list = Location(static_cast<uint32_t>(body.size()), Append(body));
  }
  info.pointer_mask = 0x00007FFFFFFFFFFFull;
  AddStream(kMinidumpStreamTypeFaultbayInfo, Bytes(info));
}

void MinidumpTestBuilder::AddModuleList(const std::vector<std::wstring>& names) {
  std::vector<MinidumpModule> modules;
  // Bases step by 0x100000 while each image spans 0x10000, so modules never overlap: the second
  // lies at 0x140100000.
  uint64_t base = 0x140000000ull;
  for (const std::wstring& name : names) {
    MinidumpModule module = {};
    module.BaseOfImage = base;
    module.SizeOfImage = 0x10000;
    module.ModuleNameRva = AppendUtf16(name);
    module.VersionInfo.dwSignature = kVSFixedFileInfoSignature;
    modules.push_back(module);
    base += 0x100000;
  }
  std::string body = Bytes(static_cast<uint32_t>(modules.size()));
  for (const auto& module : modules) body += Bytes(module);
  AddStream(kMinidumpStreamTypeModuleList, body);
}

std::string MinidumpTestBuilder::CompleteDump() {
  MinidumpTestBuilder dump;
  UUID report_id;
  report_id.InitializeWithNew();
  UUID client_id;
  (void)client_id.InitializeFromString(std::string("0123abcd-4567-4890-a1b2-c3d4e5f60718"));

  MinidumpSystemInfo system = {};
  system.ProcessorArchitecture = 9;
  system.NumberOfProcessors = 4;
  system.MajorVersion = 10;
  system.CSDVersionRva = dump.AppendUtf16(L"Service Pack 0");
  dump.AddStream(kMinidumpStreamTypeSystemInfo, Bytes(system));

  MinidumpMiscInfo5 misc = {};
  misc.SizeOfInfo = kMinidumpMiscInfo4Size;
  misc.Flags1 = 0x103;
  misc.ProcessId = 4242;
  misc.ProcessCreateTime = 1700000000;
  const std::u16string build = u"10.0.19045.2364; Kestrel test machine";
  // The terminator comes from the zeroed struct, as only the characters are copied. The text must
  // stay shorter than the BuildString array.
  memcpy(misc.BuildString, build.data(), build.size() * 2);
  // The version 5 struct is cut to the version 4 size, matching SizeOfInfo above.
  dump.AddStream(kMinidumpStreamTypeMiscInfo, Bytes(misc).substr(0, kMinidumpMiscInfo4Size));

  std::string threads = Bytes(uint32_t{2});
  std::string names = Bytes(uint32_t{2});
  // Stacks and names go into the data during the loop while the records gather in two strings, so
  // both streams are added afterwards. The number of ids must match the counts of 2 written above.
  for (uint32_t id : {0x100u, 0x200u}) {
    MinidumpThread thread = {};
    thread.ThreadId = id;
    thread.Stack.StartOfMemoryRange = 0x10000 * id;
    thread.Stack.Memory.DataSize = 64;
    thread.Stack.Memory.Rva = dump.Append(std::string(64, 'S'));
    threads += Bytes(thread);
    MinidumpThreadName name;
    name.ThreadId = id;
    name.RvaOfThreadName = dump.AppendUtf16(id == 0x100 ? L"FaultbayMainThread" : L"worker");
    names += Bytes(name);
  }
  dump.AddStream(kMinidumpStreamTypeThreadList, threads);
  dump.AddStream(kMinidumpStreamTypeThreadNameList, names);

  MinidumpExceptionStream exception = {};
  // Matches the first id in the thread loop, so the exception refers to a listed thread.
  exception.ThreadId = 0x100;
  exception.ExceptionRecord.ExceptionCode = 0xC0000005;
  dump.AddStream(kMinidumpStreamTypeException, Bytes(exception));

  // The order matters: the info stream below refers to the first two modules by index 0 and 1, and
  // the third gets no info record.
  dump.AddModuleList({L"C:\\kestrel\\kestrel.exe", L"C:\\kestrel\\quasar.dll",
                      L"C:\\windows\\system32\\ntdll.dll"});

  ModuleAnnotations exe;
  exe.list = {"first line", "second line"};
  // The "prod" key also occurs in the process annotations with another value, so a reader that
  // mixes up the two levels shows.
  exe.simple = {{"channel", "beta"}, {"prod", "not the process value"}};
  // The explicit length 3 is needed because the bytes start with NUL; without it the string would
  // be empty.
  exe.objects = {{"crash-key", 1, "value bytes"}, {"binary", 2, std::string("\0\1\2", 3)}};
  ModuleAnnotations dll;
  dll.list = {"third line"};
  dll.simple = {{"plugin", "on"}};
  dump.AddFaultbayInfo(report_id, client_id, {{"prod", "Kestrel"}, {"ver", "1.2.3"}},
                       {{0, exe}, {1, dll}});

  MinidumpMemoryInfoList info_header = {};
  info_header.SizeOfHeader = sizeof(info_header);
  info_header.SizeOfEntry = sizeof(MinidumpMemoryInfo);
  info_header.NumberOfEntries = 2;
  std::string memory_info = Bytes(info_header);
  for (int i = 0; i < 2; ++i) {
    MinidumpMemoryInfo entry = {};
    entry.BaseAddress = 0x10000 * (i + 1);
    entry.RegionSize = 0x1000;
    memory_info += Bytes(entry);
  }
  dump.AddStream(kMinidumpStreamTypeMemoryInfoList, memory_info);

  std::string memory = Bytes(uint32_t{1});
  MinidumpMemoryDescriptor range = {};
  range.StartOfMemoryRange = 0x7FF000000000ull;
  range.Memory.DataSize = 256;
  // The contents must be in the data before the descriptor is serialized, as it carries their
  // offset.
  range.Memory.Rva = dump.Append(std::string(256, 'M'));
  memory += Bytes(range);
  dump.AddStream(kMinidumpStreamTypeMemoryList, memory);

  dump.AddStream(0x4B000001, "custom stream body");
  return dump.Build();
}

// Changes nothing in the builder, so it can be called again after more streams or altered header
// fields.
std::string MinidumpTestBuilder::Build() const {
  MinidumpHeader header = {};
  header.Signature = signature;
  header.Version = version;
  // Any override from 0 up replaces the count, so 0 announces no streams although the entries are
  // still written.
  header.NumberOfStreams = stream_count_override >= 0
                               ? static_cast<uint32_t>(stream_count_override)
                               : static_cast<uint32_t>(directory_.size());
  // Only the header field follows directory_rva; the entries themselves stay right behind the
  // header.
  header.StreamDirectoryRva = directory_rva;
  std::string file = Bytes(header);
  for (const MinidumpDirectory& entry : directory_) file += Bytes(entry);
  // Fills the unused directory room so that the offsets from Append hold: 10 streams end at 32 +
  // 120 = 152, and 264 zero bytes follow. Entries past the 32nd would be cut off here.
  file.resize(kDataStart, '\0');
  return file + data_;
}

}  // namespace faultbay::test
