// The program's own info stream, checked field by field.
#include "faultbay/minidump/minidump_faultbay_info_writer.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a complete minidump from the snapshot instead of driving the info writer directly, so the
// tests also cover the decision to add the stream, and the locations they follow are real file
// offsets. The write check is non-fatal because a fatal gtest assertion can't be used in a
// function that returns a value; after a failure the caller still gets whatever the file holds.
std::string Write(TestProcessSnapshot* process) {
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(process);
  StringFile file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return file.string();
}

// Gives sixteen consecutive byte values: MakeUUID(0x10) runs from 0x10 to 0x1F and MakeUUID(0x80)
// from 0x80 to 0x8F. The two ranges share no byte, so swapped or shifted identity fields can't
// compare equal.
UUID MakeUUID(uint8_t first) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  UUID uuid;
  uuid.InitializeFromBytes(bytes);
  return uuid;
}

// Each row after the first sets exactly one source, so a failing row names the source whose
// presence the writer missed.
TEST(MinidumpFaultbayInfoWriterTest, WrittenOnlyWhenSomethingIsSet) {
  struct Case {
    const char* name;
    bool report_id;
    bool client_id;
    bool process_annotation;
    int module_annotation;  // 0 none, 1 list, 2 simple, 3 object
    bool expected;
  } const kCases[] = {
      {"all empty", false, false, false, 0, false},
      {"report id", true, false, false, 0, true},
      {"client id", false, true, false, 0, true},
      {"process annotation", false, false, true, 0, true},
      {"module list annotation", false, false, false, 1, true},
      {"module simple annotation", false, false, false, 2, true},
      {"module annotation object", false, false, false, 3, true},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    TestProcessSnapshot process;
    if (test_case.report_id) process.report_id = MakeUUID(1);
    if (test_case.client_id) process.client_id = MakeUUID(1);
    if (test_case.process_annotation) process.annotations["k"] = "v";
    // Added in every row, including "all empty": a module without annotations must not be enough
    // to bring the stream into the file.
    auto* module = process.AddModule("m.dll");
    switch (test_case.module_annotation) {
      case 1:
        module->annotations_vector = {"list"};
        break;
      case 2:
        module->annotations_simple_map = {{"k", "v"}};
        break;
      case 3:
        module->annotation_objects = {AnnotationSnapshot("n", 1, {'v'})};
        break;
    }
    MinidumpFileView view(Write(&process));
    EXPECT_EQ(view.StreamLocation(kMinidumpStreamTypeFaultbayInfo).has_value(),
              test_case.expected);
  }
}

TEST(MinidumpFaultbayInfoWriterTest, FieldByField) {
  TestProcessSnapshot process;
  process.report_id = MakeUUID(0x10);
  process.client_id = MakeUUID(0x80);
  // Expected back as pointer_mask. Only the top byte is set, so a value cut to its low 32 bits
  // would read as zero and fail.
  process.system()->address_mask = 0xFF00000000000000ull;
  // Keys come out in byte order, whatever order they were set in; bytes above 0x7F
  // sort after ASCII.
  process.annotations = {{"zeta", "last"}, {"alpha", "first"}, {"\xC3\xA9t\xC3\xA9", "utf8"},
                         {"Mid", "upper"}};

  // Bare and annotated modules alternate, so the annotated ones sit at module-list indices 1 and 3
  // while their links sit at positions 0 and 1. A writer that stored the link position instead of
  // the index would be caught.
  process.AddModule("no_annotations.dll");
  auto* list_module = process.AddModule("list.dll");
  // The empty string in the middle must keep its own entry; dropping it would change the count and
  // shift "three".
  list_module->annotations_vector = {"one", "", "three"};
  process.AddModule("also_none.dll");
  auto* rich_module = process.AddModule("rich.dll");
  rich_module->annotations_simple_map = {{"b", "2"}, {"a", "1"}};
  // The type 0x8001 needs all 16 bits, the blob starts with a zero byte, which would cut short a
  // value handled as a C string, and the last object has no value bytes at all.
  rich_module->annotation_objects = {AnnotationSnapshot("string", 1, {'h', 'i'}),
                                     AnnotationSnapshot("blob", 0x8001, {0, 1, 2, 0xFF}),
                                     AnnotationSnapshot("empty", 2, {})};

  MinidumpFileView view(Write(&process));
  auto location = view.StreamLocation(kMinidumpStreamTypeFaultbayInfo);
  ASSERT_TRUE(location);
  // The stream's size covers the fixed record alone; dictionaries and lists are reached through
  // the locations inside it.
  ASSERT_EQ(location->DataSize, sizeof(MinidumpFaultbayInfo));
  EXPECT_EQ(location->Rva % 4, 0u);
  const MinidumpFaultbayInfo* info = view.At<MinidumpFaultbayInfo>(location->Rva);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 1u);
  UUID report_id = MakeUUID(0x10);
  UUID client_id = MakeUUID(0x80);
  EXPECT_EQ(memcmp(info->report_id, &report_id, 16), 0);
  EXPECT_EQ(memcmp(info->client_id, &client_id, 16), 0);
  // Copies: the record is packed, and a reference to a misaligned field is undefined.
  EXPECT_EQ(uint32_t{info->reserved}, 0u);
  EXPECT_EQ(uint64_t{info->pointer_mask}, 0xFF00000000000000ull);

  auto annotations = view.DictionaryAt(info->simple_dictionary);
  ASSERT_TRUE(annotations);
  // Comparing a vector of pairs checks order as well as content. The first bytes are 0x4D, 0x61,
  // 0x7A and 0xC3; a comparison on signed characters would put 0xC3 first.
  EXPECT_EQ(*annotations, (Pairs{{"Mid", "upper"},
                                 {"alpha", "first"},
                                 {"zeta", "last"},
                                 {"\xC3\xA9t\xC3\xA9", "utf8"}}));

  // Links only for the two modules with annotations, by module-list index.
  const auto* list = view.At<MinidumpModuleFaultbayInfoList>(info->module_list.Rva);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 2u);
  // A 4-byte count and two 12-byte links make 28 bytes. The module records that the links point at
  // are not included.
  EXPECT_EQ(info->module_list.DataSize, 4u + 2 * 12u);
  const auto* links = view.At<MinidumpModuleFaultbayInfoLink>(info->module_list.Rva + 4, 2);
  ASSERT_TRUE(links);
  EXPECT_EQ(links[0].minidump_module_list_index, 1u);
  EXPECT_EQ(links[1].minidump_module_list_index, 3u);

  // The list module: list annotations only.
  ASSERT_EQ(links[0].location.DataSize, sizeof(MinidumpModuleFaultbayInfo));
  const auto* list_info = view.At<MinidumpModuleFaultbayInfo>(links[0].location.Rva);
  ASSERT_TRUE(list_info);
  EXPECT_EQ(list_info->version, 1u);
  // An absent part is marked by a zero location, not by a pointer to an empty record.
  EXPECT_EQ(list_info->simple_dictionary.Rva, 0u);
  EXPECT_EQ(list_info->simple_dictionary.DataSize, 0u);
  EXPECT_EQ(list_info->annotation_objects.Rva, 0u);
  const auto* rva_list = view.At<MinidumpRVAList>(list_info->list_annotations.Rva);
  ASSERT_TRUE(rva_list);
  ASSERT_EQ(rva_list->count, 3u);
  // 4 + 3 * 4 = 16 bytes: the count and the offsets, without the text they lead to.
  EXPECT_EQ(list_info->list_annotations.DataSize, 4u + 3 * 4u);
  const auto* rvas = view.At<RVA>(list_info->list_annotations.Rva + 4, 3);
  ASSERT_TRUE(rvas);
  EXPECT_EQ(view.UTF8At(rvas[0]), "one");
  EXPECT_EQ(view.UTF8At(rvas[1]), "");
  EXPECT_EQ(view.UTF8At(rvas[2]), "three");

  // The rich module: simple annotations in key order and annotation objects in list
  // order.
  const auto* rich_info = view.At<MinidumpModuleFaultbayInfo>(links[1].location.Rva);
  ASSERT_TRUE(rich_info);
  EXPECT_EQ(rich_info->list_annotations.Rva, 0u);
  auto simple = view.DictionaryAt(rich_info->simple_dictionary);
  ASSERT_TRUE(simple);
  EXPECT_EQ(*simple, (Pairs{{"a", "1"}, {"b", "2"}}));

  const auto* objects = view.At<MinidumpAnnotationList>(rich_info->annotation_objects.Rva);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->count, 3u);
  EXPECT_EQ(rich_info->annotation_objects.DataSize, 4u + 3 * 12u);
  const auto* records = view.At<MinidumpAnnotation>(rich_info->annotation_objects.Rva + 4, 3);
  ASSERT_TRUE(records);
  struct Expected {
    const char* name;
    uint16_t type;
    std::string value;
  } const kExpected[] = {
      {"string", 1, "hi"},
      {"blob", 0x8001, std::string("\x00\x01\x02\xFF", 4)},
      {"empty", 2, ""},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(view.UTF8At(records[i].name), kExpected[i].name);
    EXPECT_EQ(records[i].type, kExpected[i].type);
    EXPECT_EQ(records[i].reserved, 0u);
    // A value offset leads to a 32-bit length, with the bytes directly after it: for "hi" the
    // length is 2 and the data starts 4 bytes further on.
    const uint32_t* length = view.At<uint32_t>(records[i].value);
    ASSERT_TRUE(length);
    ASSERT_EQ(*length, kExpected[i].value.size());
    const char* data = view.At<char>(records[i].value + 4, *length);
    // A null pointer is accepted only for the empty value, which has no bytes to point at.
    ASSERT_TRUE(data || *length == 0);
    EXPECT_EQ(std::string(data, *length), kExpected[i].value);
    EXPECT_EQ(records[i].value % 4, 0u);
  }
}

// The client id alone brings the stream into the file, so every part that was not set must read as
// zero, including the report id.
TEST(MinidumpFaultbayInfoWriterTest, IdsWithoutAnnotationsLeaveEmptyLocations) {
  TestProcessSnapshot process;
  process.client_id = MakeUUID(0x40);
  process.AddModule("plain.dll");
  MinidumpFileView view(Write(&process));
  const auto* info = view.Stream<MinidumpFaultbayInfo>(kMinidumpStreamTypeFaultbayInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->simple_dictionary.DataSize, 0u);
  EXPECT_EQ(info->simple_dictionary.Rva, 0u);
  EXPECT_EQ(info->module_list.DataSize, 0u);
  EXPECT_EQ(info->module_list.Rva, 0u);
  const uint8_t zero[16] = {};
  EXPECT_EQ(memcmp(info->report_id, zero, 16), 0);
}

}  // namespace
}  // namespace faultbay
