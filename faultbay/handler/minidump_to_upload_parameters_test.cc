/*
 * Checks which annotations of a dump become upload fields and which value wins when a key occurs
 * twice. Each case describes process and module annotations, which are built into dump bytes in
 * memory, read back through the real reader and turned into parameters. The resulting map is
 * compared whole, so an extra field fails as surely as a missing one. The log is checked beside
 * it, because a discarded value shows only there. A last test covers a dump that carries no
 * annotation data.
 */
#include "faultbay/handler/minidump_to_upload_parameters.h"

#include <map>
#include <string>

#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using test::MinidumpTestBuilder;
using Parameters = std::map<std::string, std::string>;

// Fixed, so that the expected maps and warnings can spell out the "guid" value.
constexpr char kClientId[] = "00112233-4455-4677-8899-aabbccddeeff";

std::string Dump(const std::vector<std::pair<std::string, std::string>>& process,
                 const std::vector<MinidumpTestBuilder::ModuleAnnotations>& modules) {
  MinidumpTestBuilder dump;
  UUID report_id;
  // The report id is new on every run; it can be random because it must not appear among the
  // parameters.
  report_id.InitializeWithNew();
  UUID client_id;
  // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(client_id.InitializeFromString(std::string(kClientId)));
  std::vector<std::wstring> names;
  std::vector<std::pair<uint32_t, MinidumpTestBuilder::ModuleAnnotations>> links;
  for (size_t i = 0; i < modules.size(); ++i) {
    names.push_back(L"module" + std::to_wstring(i) + L".dll");
    // The number ties the annotations to the module at the same position in names, so both lists
    // must be filled in step.
    links.emplace_back(static_cast<uint32_t>(i), modules[i]);
  }
  dump.AddFaultbayInfo(report_id, client_id, process, links);
  dump.AddModuleList(names);
  return dump.Build();
}

Parameters ParametersOf(const std::string& bytes) {
  StringFile file(bytes);
  MinidumpProcessReader reader;
  EXPECT_TRUE(reader.Initialize(&file));
  return UploadParametersFromMinidump(reader);
}

TEST(UploadParametersFromMinidumpTest, Precedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> process;
    std::vector<MinidumpTestBuilder::ModuleAnnotations> modules;
    Parameters expected;
    std::vector<std::string> warnings;
  };
  // A module's braces hold its list annotations, its simple annotations and its objects, in that
  // order. An object is name, type and value, where type 1 is the string type and the 2 used for
  // "binary" is one that must be skipped. In the joining case the modules contribute "a\n" and
  // "b\nc\n", and removing the last line feed gives "a\nb\nc".
  const Case cases[] = {
      {"process annotations and the client id",
       {{"prod", "Kestrel"}, {"ver", "1.0"}},
       {},
       {{"prod", "Kestrel"}, {"ver", "1.0"}, {"guid", kClientId}},
       {}},
      {"a process guid wins over the client id",
       {{"guid", "from the process"}},
       {},
       {{"guid", "from the process"}},
       {std::string("duplicate key guid, discarding value ") + kClientId}},
      {"module values never replace process values; the first module wins",
       {{"prod", "Kestrel"}},
       {{{}, {{"prod", "module"}, {"plugin", "first"}}, {}},
        {{}, {{"plugin", "second"}, {"extra", "x"}}, {}}},
       {{"prod", "Kestrel"}, {"plugin", "first"}, {"extra", "x"}, {"guid", kClientId}},
       {"duplicate key prod, discarding value module",
        "duplicate key plugin, discarding value second"}},
      {"list annotations joined across modules without a final line feed",
       {},
       {{{"a"}, {}, {}}, {{"b", "c"}, {}, {}}},
       {{"list_annotations", "a\nb\nc"}, {"guid", kClientId}},
       {}},
      {"string objects become parameters, other types do not",
       {{"shared", "process"}},
       {{{}, {}, {{"crash-key", 1, "value"}, {"binary", 2, "\x01\x02"}, {"shared", 1, "obj"}}}},
       {{"shared", "process"}, {"crash-key", "value"}, {"guid", kClientId}},
       {"duplicate annotation name shared, discarding value obj"}},
      {"a simple annotation of a module beats an object of the same name in it",
       {},
       {{{}, {{"k", "simple"}}, {{"k", 1, "object"}}}},
       {{"k", "simple"}, {"guid", kClientId}},
       {"duplicate annotation name k, discarding value object"}},
      {"derived keys come last",
       {{"list_annotations", "given"}},
       {{{"line"}, {}, {}}},
       {{"list_annotations", "given"}, {"guid", kClientId}},
       {"duplicate key list_annotations, discarding value line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case counts only its own warnings.
    kestrel_test::LogCapture log;
    EXPECT_EQ(ParametersOf(Dump(c.process, c.modules)), c.expected);
    for (const std::string& warning : c.warnings) {
      EXPECT_EQ(log.Count(warning), 1) << warning << "\n" << log.Text();
    }
    // Every warning text contains "duplicate", so an equal total shows that no warning beyond the
    // listed ones was logged.
    EXPECT_EQ(log.Count("duplicate"), static_cast<int>(c.warnings.size())) << log.Text();
  }
}

TEST(UploadParametersFromMinidumpTest, DumpWithoutInfoStreamGivesAZeroGuid) {
  MinidumpTestBuilder dump;
  StringFile file(dump.Build());
  MinidumpProcessReader reader;
  ASSERT_TRUE(reader.Initialize(&file));
  // Nothing was added to the builder, yet "guid" is still present: the client id is inserted
  // without a test for zero.
  EXPECT_EQ(UploadParametersFromMinidump(reader),
            (Parameters{{"guid", "00000000-0000-0000-0000-000000000000"}}));
}

}  // namespace
}  // namespace faultbay
