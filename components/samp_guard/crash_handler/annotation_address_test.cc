// Parsing of the allocator-state annotations and their lookup through the modules.
#include "components/samp_guard/crash_handler/annotation_address.h"

#include <optional>
#include <string>
#include <vector>

#include "faultbay/minidump/test/test_snapshots.h"
#include "gtest/gtest.h"

namespace samp_guard {
namespace {

// Runs two tables of cases, one through the strict hexadecimal parser and one through the lookup
// over the modules' annotation objects. The first table pairs a text with the value or refusal
// expected for it. The second builds a fake process snapshot for each row, gives every module its
// objects and asks for one fixed name, so the rules on order, type and text show in a single
// result. A failing row is named by its trace, and the rows after it still run.
TEST(AnnotationAddressTest, ParseHexAddress) {
  struct Case {
    // A std::string because one row embeds a NUL: std::string("10\0", 3) keeps all three
    // characters, so the parser meets the NUL and must refuse it.
    std::string text;
    // Nullopt differs from 0: "0" and "0x0" give the value 0, while "" and "0x" give no value.
    std::optional<uint64_t> expected;
  } const kCases[] = {
      {"1a2b", 0x1a2b},
      {"0x1a2b", 0x1a2b},
      {"0X1A2B", 0x1a2b},
      {"+0x10", 0x10},
      {"+10", 0x10},
      {"0", 0},
      {"0x0", 0},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
      {"0x00000000000000000000000000001", 1},  // leading zeros do not count
      {"10000000000000000", std::nullopt},      // above 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x", std::nullopt},
      {"+0x", std::nullopt},
      {" 0x10", std::nullopt},
      {"\t10", std::nullopt},
      {"0x10 ", std::nullopt},
      {"-0x10", std::nullopt},
      {"++10", std::nullopt},
      {"0x0x10", std::nullopt},
      {"x10", std::nullopt},
      {"10g", std::nullopt},
      {std::string("10\0", 3), std::nullopt},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE("\"" + test_case.text + "\"");
    EXPECT_EQ(ParseHexAddress(test_case.text), test_case.expected);
  }
}

// The bytes carry no terminating NUL; the vector's size is the only end mark.
std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(AnnotationAddressTest, LookupThroughModules) {
  struct Case {
    const char* name;
    // Annotation objects of three modules, in module order.
    std::vector<std::vector<faultbay::AnnotationSnapshot>> modules;
    std::optional<uint64_t> expected;
  } const kCases[] = {
      {"none", {{}, {{"other", 1, Text("0x10")}}}, std::nullopt},
      {"in the second module", {{{"other", 1, Text("0x20")}}, {{"sampguard-malloc", 1, Text("0x10")}}},
       0x10},
      {"first module wins",
       {{{"sampguard-malloc", 1, Text("0x10")}}, {{"sampguard-malloc", 1, Text("0x20")}}}, 0x10},
      {"first of one module wins",
       {{{"sampguard-malloc", 1, Text("0x10")}, {"sampguard-malloc", 1, Text("0x20")}}}, 0x10},
      {"first one not a string",
       {{{"sampguard-malloc", 2, Text("0x10")}}, {{"sampguard-malloc", 1, Text("0x20")}}},
       std::nullopt},
      {"first one does not parse",
       {{{"sampguard-malloc", 1, Text(" 0x10")}}, {{"sampguard-malloc", 1, Text("0x20")}}},
       std::nullopt},
      {"name must match exactly", {{{"sampguard-malloc2", 1, Text("0x10")}}}, std::nullopt},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    faultbay::test::TestProcessSnapshot process;
    // The modules all get the same name, so only their order tells them apart.
    for (const auto& objects : test_case.modules) {
      process.AddModule("module.dll")->annotation_objects = objects;
    }
    EXPECT_EQ(FindAnnotationAddress(process, "sampguard-malloc"), test_case.expected);
  }
}

}  // namespace
}  // namespace samp_guard
