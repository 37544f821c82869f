/*
 * Feeds hand-built dump bytes to the reader and checks what comes out: well-formed dumps must load
 * with the expected values, and a table of damaged ones must be refused. The small body helpers
 * produce single records as byte strings, MinidumpTestBuilder places them in a file and hands back
 * their locations, and ReadDump runs Initialize on the result. Since records point at each other
 * by file offset, a dump is put together from the inside out: strings first, then the tables that
 * name them, then the stream that names the tables. The damaged dumps lean on exact record sizes,
 * so a change to a struct's layout changes what they test.
 */
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using test::Bytes;
using test::MinidumpTestBuilder;
using Annotations = std::vector<std::pair<std::string, std::string>>;

// Size comes first, offset second. Both are plain 32-bit numbers, so swapped arguments compile
// without complaint and describe a different range.
MinidumpLocationDescriptor Loc(uint32_t size, uint32_t rva) {
  MinidumpLocationDescriptor location;
  location.DataSize = size;
  location.Rva = rva;
  return location;
}

// An info stream body with the given fields, `size` bytes of it.
std::string InfoBody(uint32_t version, MinidumpLocationDescriptor dictionary,
                     MinidumpLocationDescriptor module_list, size_t size = 64) {
  // Starting from zeros leaves both ids zero and any location passed as {} absent.
  MinidumpFaultbayInfo info = {};
  info.version = version;
  info.simple_dictionary = dictionary;
  info.module_list = module_list;
  // A `size` below 64 cuts the tail off the record. 52 gives the shorter form the reader still
  // accepts, 51 one it refuses.
  return Bytes(info).substr(0, size);
}

// A 32-bit count, then that many zeroed records of 108 bytes, so a count of 2 gives 4 + 2 x 108 =
// 220 bytes. Cases that need a count and a size that disagree cut this string or write the count
// by hand.
std::string ModuleListBody(uint32_t count) {
  std::string body = Bytes(count);
  for (uint32_t i = 0; i < count; ++i) body += Bytes(MinidumpModule{});
  return body;
}

// Each link carries its own module index, and its place in the list means nothing. Callers can
// therefore repeat an index or name a module that does not exist. One link makes 4 + 12 = 16
// bytes.
std::string LinksBody(const std::vector<std::pair<uint32_t, MinidumpLocationDescriptor>>& links) {
  std::string body = Bytes(static_cast<uint32_t>(links.size()));
  for (const auto& [index, location] : links) {
    MinidumpModuleFaultbayInfoLink link;
    link.minidump_module_list_index = index;
    link.location = location;
    body += Bytes(link);
  }
  return body;
}

// The full record is 28 bytes: a 4-byte version and three 8-byte locations. The three location
// arguments have the same type, so their order (list, dictionary, objects) is all that tells them
// apart.
std::string ModuleInfoBody(uint32_t version, MinidumpLocationDescriptor list,
                           MinidumpLocationDescriptor dictionary,
                           MinidumpLocationDescriptor objects, size_t size = 28) {
  MinidumpModuleFaultbayInfo info = {};
  info.version = version;
  info.list_annotations = list;
  info.simple_dictionary = dictionary;
  info.annotation_objects = objects;
  return Bytes(info).substr(0, size);
}

// A dump whose one module links to a module info record built by `make_info`.
std::string DumpWithModuleInfo(
    const std::function<std::string(MinidumpTestBuilder*)>& make_info) {
  // `make_info` gets the builder because the record it returns may hold offsets of strings and
  // tables that have to be appended before it. The record goes in next, then the link to it, then
  // the info stream that locates the link list.
  MinidumpTestBuilder dump;
  const std::string info = make_info(&dump);
  const MinidumpLocationDescriptor info_location =
      Loc(static_cast<uint32_t>(info.size()), dump.Append(info));
  const std::string links = LinksBody({{0, info_location}});
  const MinidumpLocationDescriptor links_location =
      Loc(static_cast<uint32_t>(links.size()), dump.Append(links));
  // The module list needs this stream beside it: a dump with modules but no info stream is
  // refused, and the case would then fail for the wrong reason.
  dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, links_location));
  dump.AddStream(kMinidumpStreamTypeModuleList, ModuleListBody(1));
  return dump.Build();
}

// The file object ends with this call, so tests can look only at what Initialize has stored in
// `reader`, which is all its plain getters return.
[[nodiscard]] bool ReadDump(const std::string& bytes, MinidumpProcessReader* reader) {
  StringFile file(bytes);
  return reader->Initialize(&file);
}

TEST(MinidumpProcessReaderTest, ReadsACompleteDump) {
  MinidumpProcessReader reader;
  // Has to exist before the dump is read, as the last check of this test wants the log to be
  // empty.
  kestrel_test::LogCapture log;
  ASSERT_TRUE(ReadDump(MinidumpTestBuilder::CompleteDump(), &reader)) << log.Text();

  EXPECT_EQ(reader.InfoVersion(), 1u);
  EXPECT_EQ(reader.ClientID().ToString(), "0123abcd-4567-4890-a1b2-c3d4e5f60718");
  EXPECT_FALSE(reader.ReportID().IsZero());
  EXPECT_EQ(reader.SimpleAnnotations(),
            (std::map<std::string, std::string>{{"prod", "Kestrel"}, {"ver", "1.2.3"}}));

  ASSERT_EQ(reader.Modules().size(), 3u);
  const MinidumpModuleReader& exe = reader.Modules()[0];
  EXPECT_EQ(exe.name(), "C:\\kestrel\\kestrel.exe");
  EXPECT_EQ(exe.base_address(), 0x140000000u);
  EXPECT_EQ(exe.list_annotations(), (std::vector<std::string>{"first line", "second line"}));
  // Both this module and the process have a "prod" key, with different values. If the two
  // dictionaries were merged or mixed up, one of the two comparisons would fail.
  EXPECT_EQ(exe.simple_annotations(),
            (std::map<std::string, std::string>{{"channel", "beta"},
                                                {"prod", "not the process value"}}));
  ASSERT_EQ(exe.annotation_objects().size(), 2u);
  EXPECT_EQ(exe.annotation_objects()[0].name, "crash-key");
  EXPECT_EQ(exe.annotation_objects()[0].type, 1);
  EXPECT_EQ(exe.annotation_objects()[0].value, "value bytes");
  // The length is given because the value starts with a NUL byte; built from the bare literal, the
  // string would be empty. It shows that annotation values are kept as bytes, not as C strings.
  EXPECT_EQ(exe.annotation_objects()[1].value, std::string("\0\1\2", 3));
  // A different list from module 0, so annotations attached to the wrong module show up here.
  EXPECT_EQ(reader.Modules()[1].list_annotations(), (std::vector<std::string>{"third line"}));
  EXPECT_TRUE(reader.Modules()[2].simple_annotations().empty());
  EXPECT_EQ(reader.Modules()[2].name(), "C:\\windows\\system32\\ntdll.dll");

  EXPECT_EQ(reader.ProcessId(), 4242u);
  EXPECT_EQ(reader.ProcessCreateTime(), 1700000000u);
  EXPECT_EQ(reader.FullVersion(), "10.0.19045.2364");
  ASSERT_TRUE(reader.SystemInfo());
  EXPECT_EQ(reader.SystemInfo()->NumberOfProcessors, 4);
  ASSERT_EQ(reader.Threads().size(), 2u);
  EXPECT_EQ(reader.Threads()[0].raw.ThreadId, 0x100u);
  EXPECT_EQ(reader.Threads()[0].name, "FaultbayMainThread");
  EXPECT_EQ(reader.Threads()[1].name, "worker");
  ASSERT_EQ(reader.MemoryRanges().size(), 1u);
  EXPECT_EQ(reader.MemoryRanges()[0].StartOfMemoryRange, 0x7FF000000000u);
  EXPECT_EQ(reader.MemoryMap().size(), 2u);
  ASSERT_TRUE(reader.Exception());
  EXPECT_EQ(reader.Exception()->ExceptionRecord.ExceptionCode, 0xC0000005u);
  ASSERT_EQ(reader.CustomStreams().size(), 1u);
  EXPECT_EQ(reader.CustomStreams()[0].type, 0x4B000001u);
  EXPECT_EQ(reader.CustomStreams()[0].data, "custom stream body");
  // Success alone is not enough: a good dump must not cause a single log message.
  EXPECT_EQ(log.Text(), "");
}

TEST(MinidumpProcessReaderTest, ReadsFromAnyStartingPosition) {
  StringFile file(MinidumpTestBuilder::CompleteDump());
  // Reading the header from the current position would start at offset 1000 instead of 0, so
  // Initialize has to seek by itself.
  ASSERT_EQ(file.Seek(1000, FileSeekOrigin::kBegin), 1000);
  MinidumpProcessReader reader;
  EXPECT_TRUE(reader.Initialize(&file));
  EXPECT_EQ(reader.SimpleAnnotations().at("prod"), "Kestrel");
}

// These dumps lack nearly everything, yet each must load: a missing stream or an empty table is
// not damage. The braces end each SCOPED_TRACE with its own case.
TEST(MinidumpProcessReaderTest, MinimalDumps) {
  {
    SCOPED_TRACE("no streams at all");
    MinidumpTestBuilder dump;
    MinidumpProcessReader reader;
    EXPECT_TRUE(ReadDump(dump.Build(), &reader));
    EXPECT_TRUE(reader.ClientID().IsZero());
  }
  {
    SCOPED_TRACE("an info stream of 52 bytes, written before the record grew");
    MinidumpTestBuilder dump;
    MinidumpLocationDescriptor dictionary = dump.AppendDictionary({{"k", "v"}});
    // The 12 bytes cut off lie behind the dictionary location, so the annotation is still found.
    dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, dictionary, {}, 52));
    MinidumpProcessReader reader;
    EXPECT_TRUE(ReadDump(dump.Build(), &reader));
    EXPECT_EQ(reader.SimpleAnnotations().at("k"), "v");
  }
  {
    SCOPED_TRACE("every misc info size");
    // These are the sizes of the five successive forms of the record. Each form begins with the
    // shorter one before it, so a prefix of the largest struct serves for all of them.
    for (uint32_t size : {24u, 44u, 232u, 832u, 1364u}) {
      MinidumpTestBuilder dump;
      MinidumpMiscInfo5 misc = {};
      // Set to the same number as the stream's real length, so the record agrees with its
      // directory entry.
      misc.SizeOfInfo = size;
      misc.ProcessId = 77;
      dump.AddStream(kMinidumpStreamTypeMiscInfo, Bytes(misc).substr(0, size));
      MinidumpProcessReader reader;
      EXPECT_TRUE(ReadDump(dump.Build(), &reader)) << size;
      EXPECT_EQ(reader.ProcessId(), 77u);
    }
  }
  {
    SCOPED_TRACE("empty collections and absent locations");
    MinidumpTestBuilder dump;
    // One zero count serves as an empty string list, an empty annotation list and an empty
    // dictionary, since each of these begins with a 32-bit count.
    const MinidumpLocationDescriptor empty_list = Loc(4, dump.Append(Bytes(uint32_t{0})));
    // Shows both ways of having no entries: a location of size 0, where no table exists at all,
    // and a 4-byte table whose count is 0.
    const std::string info = ModuleInfoBody(1, empty_list, Loc(0, 0), Loc(4, empty_list.Rva));
    const MinidumpLocationDescriptor info_location = Loc(28, dump.Append(info));
    // Index 7 names no module, as the list below has one entry. Such a link is tolerated, and so
    // is one record shared by two different indexes; only a repeated index is an error.
    const std::string links = LinksBody({{0, info_location}, {7, info_location}});
    const MinidumpLocationDescriptor links_location =
        Loc(static_cast<uint32_t>(links.size()), dump.Append(links));
    dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, empty_list, links_location));
    dump.AddStream(kMinidumpStreamTypeModuleList, ModuleListBody(1));
    MinidumpProcessReader reader;
    EXPECT_TRUE(ReadDump(dump.Build(), &reader));
    ASSERT_EQ(reader.Modules().size(), 1u);
    EXPECT_TRUE(reader.Modules()[0].list_annotations().empty());
  }
}

// `make` is run inside the loop, so each file is built under the trace that carries its case's
// name.
struct MalformedCase {
  const char* name;
  std::function<std::string()> make;
  // A message that must be logged, or empty when none is required.
  std::string message;
};

// Each case is meant to be wrong in one respect and valid in the rest, so that the check it is
// named for has to catch it. When adding a case, keep sizes and counts consistent apart from the
// damage. Where `message` is empty, only the refusal is checked, not its cause.
TEST(MinidumpProcessReaderTest, RejectsMalformedDumps) {
  const MalformedCase cases[] = {
      {"file shorter than the header", [] { return std::string("MDMP\x93\xa7", 6); }, ""},
      {"signature", [] {
         MinidumpTestBuilder dump;
         // One more than the real signature, so the file begins with "NDMP" instead of "MDMP".
         dump.signature = 0x504D444E;
         return dump.Build();
       }, "minidump signature mismatch"},
      {"version with a non-zero upper half", [] {
         MinidumpTestBuilder dump;
         // The lower half is the valid version 0xA793, so a comparison of 16 bits alone would let
         // this through.
         dump.version = 0x0001A793;
         return dump.Build();
       }, "minidump version mismatch"},
      {"directory outside the file", [] {
         MinidumpTestBuilder dump;
         // An entry takes 12 bytes. The count has to be held against the file size before memory
         // is set aside for the entries.
         dump.stream_count_override = 0x7FFFFFFF;  // 25 GB of directory
         return dump.Build();
       }, ""},
      {"directory offset past the end", [] {
         MinidumpTestBuilder dump;
         // Gives the directory one entry; with a count of 0 there would be nothing to read at the
         // bad offset.
         dump.AddStream(0x4B000001, "x");
         dump.directory_rva = 0xFFFFFFF0;
         return dump.Build();
       }, ""},
      {"two streams of one type", [] {
         MinidumpTestBuilder dump;
         // 56 bytes is a valid size for this stream, so the repetition is the only thing wrong.
         // Streams are looked up by type, which leaves no room for a second one.
         dump.AddStream(kMinidumpStreamTypeSystemInfo, std::string(56, '\0'));
         dump.AddStream(kMinidumpStreamTypeSystemInfo, std::string(56, '\0'));
         return dump.Build();
       }, "duplicate streams for type 7"},
      {"info stream of 51 bytes", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, {}, 51));
         return dump.Build();
       }, "faultbay_info size mismatch"},
      {"info stream version 2", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(2, {}, {}));
         return dump.Build();
       }, "faultbay_info version mismatch"},
      {"process dictionary of 3 bytes", [] {
         MinidumpTestBuilder dump;
         MinidumpLocationDescriptor d = dump.AppendDictionary({{"a", "b"}});
         // Too short even for the 32-bit count, so the size has to be checked before the count is
         // read.
         d.DataSize = 3;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, d, {}));
         return dump.Build();
       }, "simple_string_dictionary size mismatch"},
      {"process dictionary one entry short", [] {
         MinidumpTestBuilder dump;
         MinidumpLocationDescriptor d = dump.AppendDictionary({{"a", "b"}, {"c", "d"}});
         // Takes one 8-byte entry off the size while the count still says 2: 4 + 2 x 8 = 20 is
         // expected and 12 is given. The missing entry is still in the file, so a bounds check
         // alone would not notice.
         d.DataSize -= 8;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, d, {}));
         return dump.Build();
       }, "simple_string_dictionary size mismatch"},
      {"process dictionary with a count that overflows 32 bits", [] {
         MinidumpTestBuilder dump;
         // 4 + 8 x 0x20000000 is 4 modulo 2^32.
         const uint32_t rva = dump.Append(Bytes(uint32_t{0x20000000}));
         // The size of 4 is just what the wrapped product gives. Computed in 64 bits the table
         // needs 0x100000004 bytes, and the mismatch shows.
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, Loc(4, rva), {}));
         return dump.Build();
       }, "simple_string_dictionary size mismatch"},
      {"duplicate process key", [] {
         MinidumpTestBuilder dump;
         // A repeated key is refused outright; neither the first nor the last value wins.
         MinidumpLocationDescriptor d = dump.AppendDictionary({{"prod", "a"}, {"prod", "b"}});
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, d, {}));
         return dump.Build();
       }, "duplicate key prod"},
      {"string length past the end of the file", [] {
         MinidumpTestBuilder dump;
         MinidumpSimpleStringDictionaryEntry entry;
         // The length claims 0xFFFFFFF0 bytes where one follows. This string sits at offset 416,
         // so its end computed in 32 bits would be 416 + 4 + 0xFFFFFFF0 = 404, which looks like a
         // place inside the file.
         entry.key = dump.Append(Bytes(uint32_t{0xFFFFFFF0}) + "k");
         entry.value = dump.AppendUtf8("v");
         const uint32_t rva = dump.Append(Bytes(uint32_t{1}) + Bytes(entry));
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, Loc(12, rva), {}));
         return dump.Build();
       }, "lies outside the file"},
      {"strings that add up to more than the file", [] {
         // A thousand keys whose values all point at one 64 KiB string.
         MinidumpTestBuilder dump;
         // Each string lies inside the file when taken alone. Together the values come to 1000 x
         // 65536 bytes, about 65 MB from a file of under 100 KB, so only a running total across
         // reads can stop it.
         const RVA big = dump.AppendUtf8(std::string(65536, 'v'));
         std::string table = Bytes(uint32_t{1000});
         for (int i = 0; i < 1000; ++i) {
           MinidumpSimpleStringDictionaryEntry entry;
           entry.key = dump.AppendUtf8("key" + std::to_string(i));
           entry.value = big;
           table += Bytes(entry);
         }
         const uint32_t rva = dump.Append(table);
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo,
                        InfoBody(1, Loc(static_cast<uint32_t>(table.size()), rva), {}));
         return dump.Build();
       }, "minidump refers to more data than the file holds"},
      {"misc info of 100 bytes", [] {
         MinidumpTestBuilder dump;
         // Falls between the accepted sizes 44 and 232; the size field inside the zeroed record
         // does not match either.
         dump.AddStream(kMinidumpStreamTypeMiscInfo, std::string(100, '\0'));
         return dump.Build();
       }, "misc_info size mismatch"},
      {"module list without an info stream", [] {
         MinidumpTestBuilder dump;
         // The list itself is in order. Modules are accepted only together with an info stream,
         // even an otherwise empty one.
         dump.AddModuleList({L"a.dll"});
         return dump.Build();
       }, ""},
      {"module link list size", [] {
         MinidumpTestBuilder dump;
         std::string links = LinksBody({{0, Loc(28, 500)}});
         // The list needs 16 bytes and claims 17. The extra byte is really written, so the range
         // stays inside the file and only the comparison with the count fails. Too long is refused
         // just like too short.
         MinidumpLocationDescriptor l = Loc(static_cast<uint32_t>(links.size()) + 1,
                                            dump.Append(links + "x"));
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, l));
         dump.AddStream(kMinidumpStreamTypeModuleList, ModuleListBody(1));
         return dump.Build();
       }, "module_faultbay_info_list size mismatch"},
      {"module linked twice", [] {
         MinidumpTestBuilder dump;
         MinidumpLocationDescriptor info = dump.AppendModuleInfo({{"a"}, {}, {}});
         // The record is valid and may be shared, but two links for module 0 would leave open
         // which one counts.
         std::string links = LinksBody({{0, info}, {0, info}});
         MinidumpLocationDescriptor l = Loc(static_cast<uint32_t>(links.size()), dump.Append(links));
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, l));
         dump.AddStream(kMinidumpStreamTypeModuleList, ModuleListBody(1));
         return dump.Build();
       }, "duplicate module_faultbay_info_list minidump_module_list_index 0"},
      {"module list size", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, {}));
         // Two modules are announced, 220 bytes in all, but the second is cut after 50 bytes,
         // leaving 162.
         dump.AddStream(kMinidumpStreamTypeModuleList, ModuleListBody(2).substr(0, 4 + 108 + 50));
         return dump.Build();
       }, "module_list size mismatch"},
      {"module list claiming more modules than the file holds", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeFaultbayInfo, InfoBody(1, {}, {}));
         // Here size and count agree, 4 + 108 x 1000000, so comparing them finds nothing. Only the
         // check against the end of the file does.
         dump.AddStreamEntry(kMinidumpStreamTypeModuleList,
                             Loc(4 + 108 * 1000000, dump.Append(Bytes(uint32_t{1000000}))));
         return dump.Build();
       }, ""},
      {"module info of 27 bytes", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder*) {
           return ModuleInfoBody(1, {}, {}, {}, 27);
         });
       }, "minidump_module_faultbay_info size mismatch"},
      {"module info version 2", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder*) {
           return ModuleInfoBody(2, {}, {}, {});
         });
       }, "minidump_module_faultbay_info version mismatch"},
      {"module list annotations size", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder* dump) {
           MinidumpLocationDescriptor list = dump->AppendStringList({"a", "b"});
           // Two strings need 4 + 2 x 4 = 12 bytes; 8 covers the count and one offset.
           list.DataSize = 8;
           return ModuleInfoBody(1, list, {}, {});
         });
       }, "string_list size mismatch"},
      {"module dictionary duplicate", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder* dump) {
           return ModuleInfoBody(1, {}, dump->AppendDictionary({{"x", "1"}, {"x", "2"}}), {});
         });
       }, "duplicate key x"},
      {"annotation list of 2 bytes", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder* dump) {
           MinidumpLocationDescriptor objects = dump->AppendAnnotationList({{"n", 1, "v"}});
           objects.DataSize = 2;
           return ModuleInfoBody(1, {}, {}, objects);
         });
       }, "annotation list size mismatch"},
      {"annotation list size", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder* dump) {
           MinidumpLocationDescriptor objects = dump->AppendAnnotationList({{"n", 1, "v"}});
           // Adds the size of one whole entry, so the list has room for two annotations while its
           // count says 1.
           objects.DataSize += 12;
           return ModuleInfoBody(1, {}, {}, objects);
         });
       }, "annotation object size mismatch"},
      {"annotation value outside the file", [] {
         return DumpWithModuleInfo([](MinidumpTestBuilder* dump) {
           MinidumpAnnotation raw = {};
           raw.name = dump->AppendUtf8("n");
           raw.type = 1;
           // The name is readable, so the refusal has to come from following the value's offset.
           raw.value = 0x7FFFFFF0;
           const uint32_t rva = dump->Append(Bytes(uint32_t{1}) + Bytes(raw));
           return ModuleInfoBody(1, {}, {}, Loc(16, rva));
         });
       }, ""},
      {"system info of 55 bytes", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeSystemInfo, std::string(55, '\0'));
         return dump.Build();
       }, "system info size mismatch"},
      {"memory info header size", [] {
         MinidumpTestBuilder dump;
         // The fields are header size, entry size and count. The header claims 24 bytes but takes
         // 16, and with no entries nothing else can be wrong.
         MinidumpMemoryInfoList h = {24, 48, 0};
         dump.AddStream(kMinidumpStreamTypeMemoryInfoList, Bytes(h));
         return dump.Build();
       }, "memory_info_list size mismatch"},
      {"memory info entry size", [] {
         MinidumpTestBuilder dump;
         // The sum is right, 16 + 1 x 40 = 56 bytes, so this passes unless the entry size itself
         // is required to be 48.
         MinidumpMemoryInfoList h = {16, 40, 1};
         dump.AddStream(kMinidumpStreamTypeMemoryInfoList, Bytes(h) + std::string(40, '\0'));
         return dump.Build();
       }, "memory_info_list size mismatch"},
      {"memory info count", [] {
         MinidumpTestBuilder dump;
         MinidumpMemoryInfoList h = {16, 48, 2};
         dump.AddStream(kMinidumpStreamTypeMemoryInfoList, Bytes(h) + std::string(48, '\0'));
         return dump.Build();
       }, "memory_info_list size mismatch"},
      {"memory info count that wraps", [] {
         MinidumpTestBuilder dump;
         // 16 + 48 x (2^64 / 16) wraps to 16 in 64 bits.
         MinidumpMemoryInfoList h = {16, 48, uint64_t{1} << 60};
         // The stream is exactly 16 bytes long, the same as the wrapped sum, so a plain
         // multiplication would accept it and go on to read 2^60 entries.
         dump.AddStream(kMinidumpStreamTypeMemoryInfoList, Bytes(h));
         return dump.Build();
       }, "memory_info_list size mismatch"},
      {"memory info stream of 15 bytes", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeMemoryInfoList, std::string(15, '\0'));
         return dump.Build();
       }, "memory_info_list size mismatch"},
      {"memory list of 3 bytes", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeMemoryList, std::string(3, '\0'));
         return dump.Build();
       }, "memory_list size mismatch"},
      {"memory list descriptors past the end", [] {
         MinidumpTestBuilder dump;
         // At 16 bytes per descriptor, 0x10000000 of them take 2^32 bytes, which is 0 in 32 bits.
         // The wrapped total of 4 would match the stream's real size.
         dump.AddStream(kMinidumpStreamTypeMemoryList, Bytes(uint32_t{0x10000000}));
         return dump.Build();
       }, ""},
      {"memory range whose bytes lie past the end of the file", [] {
         MinidumpTestBuilder dump;
         // Begins inside the file, at offset 416, and runs 4096 bytes, well past the end. The list
         // itself is intact, so the location of each range needs its own check.
         MinidumpMemoryDescriptor range = {0x7FF000000000u, Loc(0x1000, MinidumpTestBuilder::kDataStart)};
         dump.AddStream(kMinidumpStreamTypeMemoryList, Bytes(uint32_t{1}) + Bytes(range));
         return dump.Build();
       }, "memory_list range 0 lies outside the file"},
      {"thread stack past the end of the file", [] {
         MinidumpTestBuilder dump;
         MinidumpThread thread = {};
         thread.ThreadId = 7;
         thread.Stack = {0x1000, Loc(0x10000, MinidumpTestBuilder::kDataStart)};
         dump.AddStream(kMinidumpStreamTypeThreadList, Bytes(uint32_t{1}) + Bytes(thread));
         return dump.Build();
       }, "thread_list thread 0 has a stack or context outside the file"},
      {"thread context at an offset past the end of the file", [] {
         MinidumpTestBuilder dump;
         MinidumpThread thread = {};
         // The stack is left at zero, so the context location alone has to trigger the message
         // that both share.
         thread.ThreadContext = Loc(1232, 0xFFFFF000u);
         dump.AddStream(kMinidumpStreamTypeThreadList, Bytes(uint32_t{1}) + Bytes(thread));
         return dump.Build();
       }, "thread_list thread 0 has a stack or context outside the file"},
      {"thread list size", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeThreadList, Bytes(uint32_t{1}) + std::string(47, '\0'));
         return dump.Build();
       }, "thread_list size mismatch"},
      {"thread list of 3 bytes", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeThreadList, std::string(3, '\0'));
         return dump.Build();
       }, "thread_list size mismatch"},
      {"thread name list size", [] {
         MinidumpTestBuilder dump;
         dump.AddStream(kMinidumpStreamTypeThreadNameList, Bytes(uint32_t{2}) + std::string(12, '\0'));
         return dump.Build();
       }, "thread_name_list size mismatch"},
      {"thread name outside the file", [] {
         MinidumpTestBuilder dump;
         // Thread name offsets have 64 bits. Cut to 32, this one becomes 0 and would point at the
         // file header, inside the file.
         MinidumpThreadName name = {1, 0x100000000ull};
         dump.AddStream(kMinidumpStreamTypeThreadNameList, Bytes(uint32_t{1}) + Bytes(name));
         return dump.Build();
       }, ""},
      {"custom stream past the end", [] {
         MinidumpTestBuilder dump;
         // Takes directory index 0, so that the index 1 in the message is seen to be the damaged
         // stream's place in the directory.
         dump.AddStream(kMinidumpStreamTypeSystemInfo, std::string(56, '\0'));
         dump.AddStreamEntry(0x4B000002, Loc(1000000, MinidumpTestBuilder::kDataStart));
         return dump.Build();
       }, "Failed to read stream with ID 0x4b000002 at index 1"},
      {"exception of 167 bytes", [] {
         MinidumpTestBuilder dump;
         // One byte short of the 168 that an exception stream takes.
         dump.AddStream(kMinidumpStreamTypeException, std::string(167, '\0'));
         return dump.Build();
       }, ""},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new reader for each case: messages from earlier cases must not be
    // counted, and Initialize may be called only once per reader.
    kestrel_test::LogCapture log;
    MinidumpProcessReader reader;
    EXPECT_FALSE(ReadDump(c.make(), &reader));
    if (!c.message.empty()) {
      // Exactly one, so a cause that is logged again further up the call chain fails the test too.
      EXPECT_EQ(log.Count(c.message), 1) << log.Text();
    }
  }
}

// Types 0x46420002 and 0x4642FFFF belong to the format's own range, and 0x46430000, one past its
// end, is the first custom type after it. The own and standard types used here have no meaning to
// the reader; it still loads the dump and just leaves them out of CustomStreams.
TEST(MinidumpProcessReaderTest, StreamsInTheOwnRangeAreNotCustom) {
  MinidumpTestBuilder dump;
  dump.AddStream(0x46420002, "own");
  dump.AddStream(0x4642FFFF, "own");
  dump.AddStream(0x00001234, "standard range");
  dump.AddStream(0x46430000, "custom");
  MinidumpProcessReader reader;
  ASSERT_TRUE(ReadDump(dump.Build(), &reader));
  ASSERT_EQ(reader.CustomStreams().size(), 1u);
  EXPECT_EQ(reader.CustomStreams()[0].type, 0x46430000u);
}

}  // namespace
}  // namespace faultbay
