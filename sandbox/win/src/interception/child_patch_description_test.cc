#include "sandbox/win/src/interception/child_patch_description.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox/win/src/test/child_patch_description_reader.h"

namespace sandbox {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

InterceptionRecord Export(const wchar_t* module, const char* function, uint64_t address,
                          uint32_t id) {
  return {InterceptionKind::kExportTable, module, function, address, id};
}
InterceptionRecord Unload(const wchar_t* module) {
  return {InterceptionKind::kUnloadModule, module, kUnloadFunctionName, 0, 0};
}
InterceptionRecord Service(const char* function, uint32_t id) {
  return {InterceptionKind::kServiceCall, L"ntdll.dll", function, 0x1000 + id, id};
}

TEST(ChildPatchDescriptionTest, RecordSizes) {
  struct Case {
    size_t name_length;
    size_t module_header;
    size_t function_record;
  } cases[] = {
      // Module header: 26 bytes, the name and its NUL (2 per character), padded to 8.
      // Function record: 24 bytes, the name and its NUL, padded to 8.
      {0, 32, 32}, {1, 32, 32}, {3, 40, 32}, {7, 48, 32},
      {8, 48, 40}, {12, 56, 40}, {14, 56, 40}, {15, 64, 40}, {16, 64, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_length);
    EXPECT_EQ(ChildPatchModuleHeaderSize(c.name_length), c.module_header);
    EXPECT_EQ(ChildPatchFunctionRecordSize(c.name_length), c.function_record);
    // The fields plus the name and its NUL fit, and less than 8 bytes are padding.
    EXPECT_GE(c.module_header, 26 + 2 * (c.name_length + 1));
    EXPECT_LT(c.module_header, 26 + 2 * (c.name_length + 1) + 8);
    EXPECT_GE(c.function_record, 24 + c.name_length + 1);
    EXPECT_LT(c.function_record, 24 + c.name_length + 1 + 8);
  }
}

TEST(ChildPatchDescriptionTest, OneExportRecordByteForByte) {
  std::vector<InterceptionRecord> records = {
      Service("NtOpenThread", 5),
      Export(L"kernel32.dll", "CreateThread", 0x1122334455667788, 14)};
  const size_t size = ChildPatchDescriptionSize(records);
  EXPECT_EQ(size, 8u + 56 + 40);
  const auto bytes = BuildChildPatchDescription(&records, size);
  ASSERT_TRUE(bytes);
  const std::vector<uint8_t> expected = Hex(
      "01 00 00 00 00 00 00 00"  // one module
      // kernel32.dll: 96 bytes, functions at 56, one function, not unloaded.
      "60 00 00 00 00 00 00 00"
      "38 00 00 00 00 00 00 00"
      "01 00 00 00 00 00 00 00"
      "00 00"
      "6B 00 65 00 72 00 6E 00 65 00 6C 00 33 00 32 00 2E 00 64 00 6C 00 6C 00 00 00"
      "00 00 00 00"
      // CreateThread: 40 bytes, kind 2, id 14.
      "28 00 00 00 00 00 00 00"
      "02 00 00 00 0E 00 00 00"
      "88 77 66 55 44 33 22 11"
      "43 72 65 61 74 65 54 68 72 65 61 64 00"
      "00 00 00");
  EXPECT_EQ(*bytes, expected);
  // The service record stays for the installer.
  EXPECT_EQ(records, std::vector<InterceptionRecord>{Service("NtOpenThread", 5)});
}

TEST(ChildPatchDescriptionTest, UnloadRecordByteForByte) {
  std::vector<InterceptionRecord> records = {Unload(L"ab.dll")};
  const size_t size = ChildPatchDescriptionSize(records);
  EXPECT_EQ(size, 8u + 40 + 32);
  const auto bytes = BuildChildPatchDescription(&records, size);
  ASSERT_TRUE(bytes);
  // 26 bytes of fields and 14 of name: no padding.
  const std::vector<uint8_t> want = Hex(
      "01 00 00 00 00 00 00 00"
      "48 00 00 00 00 00 00 00"
      "28 00 00 00 00 00 00 00"
      "01 00 00 00 00 00 00 00"
      "01 00"
      "61 00 62 00 2E 00 64 00 6C 00 6C 00 00 00"
      // The unload record: 32 bytes, kind 3, id 0, no interceptor, "@".
      "20 00 00 00 00 00 00 00"
      "03 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00"
      "40 00 00 00 00 00 00 00");
  EXPECT_EQ(*bytes, want);
  EXPECT_TRUE(records.empty());
}

TEST(ChildPatchDescriptionTest, GroupsByModuleInOrderOfFirstAppearance) {
  std::vector<InterceptionRecord> records = {
      Export(L"gdi32.dll", "GdiDllInitialize", 0xA0, 15),
      Service("NtOpenProcess", 6),
      Export(L"user32.dll", "RegisterClassW", 0xA2, 17),
      Export(L"gdi32.dll", "GetStockObject", 0xA1, 16),
      Unload(L"evil.dll"),
      // Byte-exact grouping: a different spelling is another module.
      Export(L"GDI32.dll", "GetStockObject", 0xA3, 16),
      // ntdll never appears in the description; the installer refuses such a record.
      Export(L"ntdll.dll", "RtlSomething", 0xA4, 18),
      Unload(L"gdi32.dll"),
  };
  const size_t size = ChildPatchDescriptionSize(records);
  const auto bytes = BuildChildPatchDescription(&records, size);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), size);

  size_t used = 0;
  std::string error;
  const auto modules = test::ReadChildPatchDescription(*bytes, &used, &error);
  ASSERT_TRUE(modules) << error;
  EXPECT_EQ(used, size);
  const std::vector<test::DescribedModule> expected = {
      {L"gdi32.dll",
       true,
       {Export(L"gdi32.dll", "GdiDllInitialize", 0xA0, 15),
        Export(L"gdi32.dll", "GetStockObject", 0xA1, 16), Unload(L"gdi32.dll")}},
      {L"user32.dll", false, {Export(L"user32.dll", "RegisterClassW", 0xA2, 17)}},
      {L"evil.dll", true, {Unload(L"evil.dll")}},
      {L"GDI32.dll", false, {Export(L"GDI32.dll", "GetStockObject", 0xA3, 16)}},
  };
  EXPECT_EQ(*modules, expected);
  EXPECT_EQ(records, (std::vector<InterceptionRecord>{
                         Service("NtOpenProcess", 6),
                         Export(L"ntdll.dll", "RtlSomething", 0xA4, 18)}));
}

TEST(ChildPatchDescriptionTest, NothingToDescribeOrWrongSize) {
  std::vector<InterceptionRecord> services = {Service("NtOpenThread", 5),
                                              Export(L"ntdll.dll", "NtFoo", 1, 9)};
  EXPECT_EQ(ChildPatchDescriptionSize(services), 0u);
  EXPECT_FALSE(BuildChildPatchDescription(&services, 0));
  EXPECT_EQ(services.size(), 2u);

  for (size_t wrong : {size_t{0}, size_t{103}, size_t{105}}) {
    SCOPED_TRACE(wrong);
    std::vector<InterceptionRecord> records = {
        Export(L"kernel32.dll", "CreateThread", 0x10, 14)};
    ASSERT_EQ(ChildPatchDescriptionSize(records), 104u);
    EXPECT_FALSE(BuildChildPatchDescription(&records, wrong));
  }
}

TEST(ChildPatchDescriptionTest, ReaderRefusesBrokenDescriptions) {
  std::vector<InterceptionRecord> records = {
      Export(L"kernel32.dll", "CreateThread", 0x10, 14)};
  const auto built = BuildChildPatchDescription(&records, 104);
  ASSERT_TRUE(built);
  // Offsets: module record at 8 (name at 34, padding 60..63), function record at 64
  // (name at 88, padding 101..103).
  struct Case {
    const char* name;
    size_t cut_to;  // 0: not cut
    std::vector<std::pair<size_t, uint8_t>> changes;
  };
  const Case cases[] = {
      {"cut in the module header", 20, {}},
      {"cut inside the module record", 90, {}},
      {"module count too large", 0, {{0, 2}}},
      {"module record size too large", 0, {{8, 0x68}}},
      {"module record size not a multiple of 8", 0, {{8, 0x59}}},
      {"function offset inside the name", 0, {{16, 0x20}}},
      {"unload flag 2", 0, {{32, 2}}},
      {"module name without NUL", 0, {{58, 'x'}, {60, 'x'}, {62, 'x'}}},
      {"module padding not zero", 0, {{61, 1}}},
      {"function record size too large", 0, {{64, 0x30}}},
      {"function kind 1", 0, {{72, 1}}},
      {"function name without NUL", 0, {{100, 'x'}, {101, 'x'}, {102, 'x'}, {103, 'x'}}},
      {"function padding not zero", 0, {{102, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = *built;
    if (c.cut_to) bytes.resize(c.cut_to);
    for (const auto& [offset, value] : c.changes) bytes[offset] = value;
    size_t used = 0;
    std::string error;
    EXPECT_FALSE(test::ReadChildPatchDescription(bytes, &used, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace sandbox
