// MainModuleLoader: module choice, versioned layout, renderer child modules, pre-read,
// load failures and the entry call, through real kestrel.exe runs; plus the decision
// helpers on their own.
#include "quasar/app/main_dll_loader_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings/utf_convert.h"
#include "quasar/app/test/test_install_win.h"

namespace quasar::test {
namespace {

using quasar::ChannelKind;
using quasar::PreReadMode;

// Reads a numeric field of the report. Base 0 lets stoll take decimal as well as 0x-prefixed text.
// A missing key gives -1, which differs from the 0 that an entry receives when no synchronous
// pre-read was done, so a check for 0 cannot pass on an absent field.
int64_t Number(const Report& report, const std::string& key) {
  auto it = report.find(key);
  return it == report.end() ? -1 : std::stoll(it->second, nullptr, 0);
}

TEST(MainModuleLoaderTest, LoadsTheVersionedModuleAndCallsItsEntry) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  // A stray module beside the executable must not be preferred.
  ASSERT_TRUE(CopyFileW(StandinPath(L"quasar_renderer.dll").c_str(),
                        (install.root() + L"\\quasar.dll").c_str(), FALSE));
  // An exit code of 3 is neither the usual 0 nor the load-failure code 7, so seeing it shows that
  // the entry ran and that its result became the process exit code.
  RunResult run = install.Run(L"--profile-directory=Default http://example.test/",
                              {.env = {L"KESTREL_STANDIN_EXIT_CODE=3"}});
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 3u);
  ASSERT_TRUE(run.has_report);
  EXPECT_EQ(run.report["entry"], "QuasarMain");
  EXPECT_EQ(UTF8ToWide(run.report["module_path"]), install.versioned_dir() + L"\\quasar.dll");
  // The current directory follows the chosen module, not the executable: here it is the versioned
  // directory, while the fall-back test below expects the install root.
  EXPECT_EQ(UTF8ToWide(run.report["current_directory"]), install.versioned_dir());
  EXPECT_EQ(run.report["instance_is_exe"], "1");
  EXPECT_NE(run.report["sandbox_record"], "0x0");
  // The browser gets the broker services and no target services.
  EXPECT_NE(run.report["sandbox_broker"], "0x0");
  EXPECT_EQ(run.report["sandbox_target"], "0x0");
  // The stable browser pre-reads synchronously, after the entry time was taken and
  // before the entry runs.
  const int64_t entry = Number(run.report, "entry_timestamp");
  const int64_t start = Number(run.report, "pre_read_start");
  const int64_t end = Number(run.report, "pre_read_end");
  // One absolute bound is enough. A missing time reads as -1, so once the entry time is positive,
  // a gap anywhere in the chain entry <= start <= end <= now breaks one of the comparisons.
  EXPECT_GT(entry, 0);
  EXPECT_LE(entry, start);
  EXPECT_LE(start, end);
  EXPECT_LE(end, Number(run.report, "now"));
}

TEST(MainModuleLoaderTest, FallsBackToTheModuleBesideTheExecutable) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kBesideExe));
  // A GPU process with its sandbox disabled covers the fall-back for a child process and is also a
  // kind that receives neither broker nor target services, hence the two null checks at the end.
  RunResult run = install.Run(L"--type=gpu-process --disable-gpu-sandbox");
  ASSERT_TRUE(run.has_report);
  EXPECT_EQ(UTF8ToWide(run.report["module_path"]), install.root() + L"\\quasar.dll");
  EXPECT_EQ(UTF8ToWide(run.report["current_directory"]), install.root());
  EXPECT_EQ(run.report["sandbox_broker"], "0x0");
  EXPECT_EQ(run.report["sandbox_target"], "0x0");
}

// Separates the record from the services in it: the entry gets a non-null record address in each
// case, even where both service pointers are null. For example, "--type=renderer --no-sandbox"
// must report a non-zero record, broker 0x0 and target 0x0.
TEST(MainModuleLoaderTest, SandboxRecordByProcessKind) {
  struct Case {
    const wchar_t* arguments;
    bool broker;  // the target services stay null: no case here is a target
  } cases[] = {
      {L"", true},
      // The browser always gets the broker, also without a sandbox for its children.
      {L"--no-sandbox", true},
      // A sandboxed kind that no broker set up is no target: it gets a broker.
      {L"--type=renderer", true},
      {L"--type=gpu-process", true},
      {L"--type=utility --service-sandbox-type=network", true},
      {L"--type=some-future-type", true},
      // Unsandboxed children get neither.
      {L"--type=renderer --no-sandbox", false},
      {L"--type=gpu-process --disable-gpu-sandbox", false},
      {L"--type=utility --service-sandbox-type=none", false},
  };
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.arguments));
    RunResult run = install.Run(c.arguments);
    ASSERT_TRUE(run.has_report);
    EXPECT_NE(run.report["sandbox_record"], "0x0");
    // Comparing two booleans lets one check serve both outcomes; the streamed value shows the
    // reported pointer when it fails.
    EXPECT_EQ(run.report["sandbox_broker"] != "0x0", c.broker) << run.report["sandbox_broker"];
    EXPECT_EQ(run.report["sandbox_target"], "0x0");
  }
}

TEST(MainModuleLoaderTest, MissingModuleExitsWithSevenAndLogsThePath) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kNone));
  // Both a browser and a child must end with the same exit code when there is no module to load.
  for (const wchar_t* arguments : {L"", L"--type=gpu-process"}) {
    SCOPED_TRACE(WideToUTF8(arguments));
    RunResult run = install.Run(arguments);
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, 7u);
    EXPECT_FALSE(run.has_report);
    // With no module in either place, the logged path is the one beside the executable, the last
    // place tried. The text includes the position of the log statement in main_dll_loader_win.cc,
    // so an edit that moves that statement must be matched here. The error text after the final
    // colon is not checked.
    const std::string expected =
        "main_dll_loader_win.cc:264] Failed to load Quasar DLL from " +
        WideToUTF8(install.root()) + "\\quasar.dll: ";
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
  }
}

// The module file exists but lacks the QuasarMain export. The exit code is the same 7 as for a
// missing file, so the log message is what tells the two failures apart.
TEST(MainModuleLoaderTest, ModuleWithoutEntryExitsWithSeven) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kNoEntry));
  RunResult run = install.Run(L"--type=gpu-process");
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 7u);
  EXPECT_FALSE(run.has_report);
  EXPECT_NE(run.log.find("No entry point QuasarMain in Quasar DLL " +
                         WideToUTF8(install.versioned_dir()) + "\\quasar.dll"),
            std::string::npos)
      << run.log;
}

TEST(MainModuleLoaderTest, RendererChildModules) {
  struct Case {
    const wchar_t* arguments;
    // 4 comes from the module's entry through the environment variable below; 7 is the loader's
    // own code for a failed load.
    uint32_t exit_code;
    const char* entry;  // null: nothing loaded
    // Appended to the versioned directory to form the expected path; null together with `entry`,
    // and read only when `entry` is set.
    const wchar_t* module_below_versioned_dir;
  } cases[] = {
      {L"--type=renderer --child-module-version=1.2.3", 4, "QuasarRendererMain",
       L"\\ChildModules\\1.2.3\\quasar_renderer.dll"},
      // Later pieces may have leading zeros; the directory uses their decimal values.
      {L"--type=renderer --child-module-version=1.02.3", 4, "QuasarRendererMain",
       L"\\ChildModules\\1.2.3\\quasar_renderer.dll"},
      {L"--type=renderer --child-module-version=01.2", 4, "QuasarMain", L"\\quasar.dll"},
      {L"--type=renderer --child-module-version=1..2", 4, "QuasarMain", L"\\quasar.dll"},
      {L"--type=renderer --child-module-version=+1.2", 4, "QuasarMain", L"\\quasar.dll"},
      {L"--type=renderer --child-module-version=", 4, "QuasarMain", L"\\quasar.dll"},
      {L"--type=renderer --child-module-version=..\\..\\x", 4, "QuasarMain", L"\\quasar.dll"},
      // Only renderers use child modules.
      {L"--type=gpu-process --child-module-version=1.2.3", 4, "QuasarMain", L"\\quasar.dll"},
      // A version whose module is missing: no fall-back to the main module.
      {L"--type=renderer --child-module-version=9.9", 7, nullptr, nullptr},
  };
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  // Only 1.2.3 is installed. The 1.02.3 case can therefore succeed only if 02 is turned into 2
  // before the path is built, and 9.9 is a well-formed version with no file behind it.
  ASSERT_TRUE(install.AddRendererModule(L"1.2.3"));
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.arguments));
    RunResult run = install.Run(c.arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=4"}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, c.exit_code);
    // The report is written by a module that ran, so a failed load must leave none.
    EXPECT_EQ(run.has_report, c.entry != nullptr);
    if (c.entry) {
      EXPECT_EQ(run.report["entry"], c.entry);
      EXPECT_EQ(UTF8ToWide(run.report["module_path"]),
                install.versioned_dir() + c.module_below_versioned_dir);
    }
  }
  // The 9.9 case is the only one that fails to load, so one look at the log after the loop is
  // enough. The path shows that the child module was tried and named in the error.
  EXPECT_NE(install.ReadLog().find("Failed to load Quasar DLL from " +
                                   WideToUTF8(install.versioned_dir()) +
                                   "\\ChildModules\\9.9\\quasar_renderer.dll"),
            std::string::npos);
}

TEST(MainModuleLoaderTest, PreReadTimesByProcessAndChannel) {
  // The group depends on the machine, so the test asks the same helper instead of fixing an
  // answer. On a machine in the group, a beta browser must report 0 and 0; on any other it must
  // report real times.
  const bool background = quasar::MachineInBackgroundPreReadGroup();
  struct Case {
    const wchar_t* arguments;
    const wchar_t* channel;
    bool times_expected;
  } cases[] = {
      {L"", L"", true},
      {L"--no-pre-read-main-dll", L"", true},  // the browser ignores the switch
      {L"", L"extended-nonsense", true},
      {L"--type=gpu-process", L"", true},
      {L"--type=gpu-process --no-pre-read-main-dll", L"", false},
      {L"--type=renderer --no-pre-read-main-dll", L"canary", false},
      {L"--type=renderer", L"canary", true},
      // Pre-release browsers pre-read in the background on half of the machines.
      {L"", L"beta", !background},
      {L"", L"dev", !background},
      {L"", L"canary", !background},
  };
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  for (const Case& c : cases) {
    // Several cases share the same arguments and differ only in channel, so the trace needs both.
    SCOPED_TRACE(WideToUTF8(std::wstring(c.arguments) + L" channel=" + c.channel));
    RunResult run = install.Run(c.arguments,
                                {.env = {std::wstring(L"KESTREL_STANDIN_CHANNEL=") + c.channel}});
    ASSERT_TRUE(run.has_report);
    const int64_t start = Number(run.report, "pre_read_start");
    const int64_t end = Number(run.report, "pre_read_end");
    if (c.times_expected) {
      EXPECT_GT(start, 0);
      EXPECT_LE(start, end);
    } else {
      // Two zeros mean that no synchronous pre-read took place. They look the same for a skipped
      // pre-read and a background one; the DecidePreRead table below tells those apart.
      EXPECT_EQ(start, 0);
      EXPECT_EQ(end, 0);
    }
  }
}

// Checks the decision without starting a process, so both values of the group flag are covered on
// any machine. The rows show that the switch counts only for children, and that background mode
// needs a browser, a beta, dev or canary channel and group membership together. An unknown channel
// behaves like stable.
TEST(MainModuleLoaderTest, DecidePreRead) {
  struct Case {
    bool browser;
    bool no_pre_read;
    ChannelKind channel;
    bool background_group;
    PreReadMode expected;
  } cases[] = {
      {true, false, ChannelKind::kStable, true, PreReadMode::kSynchronous},
      {true, true, ChannelKind::kStable, false, PreReadMode::kSynchronous},
      {true, false, ChannelKind::kUnknown, true, PreReadMode::kSynchronous},
      {true, false, ChannelKind::kBeta, true, PreReadMode::kBackground},
      {true, false, ChannelKind::kDev, true, PreReadMode::kBackground},
      {true, false, ChannelKind::kCanary, true, PreReadMode::kBackground},
      {true, false, ChannelKind::kCanary, false, PreReadMode::kSynchronous},
      {false, false, ChannelKind::kCanary, true, PreReadMode::kSynchronous},
      {false, true, ChannelKind::kStable, false, PreReadMode::kNone},
      {false, true, ChannelKind::kBeta, true, PreReadMode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.browser << c.no_pre_read << static_cast<int>(c.channel)
                                      << c.background_group);
    EXPECT_EQ(quasar::DecidePreRead(c.browser, c.no_pre_read, c.channel, c.background_group),
              c.expected);
  }
}

// Checks the path building alone. An empty result means that no child module applies: the switch
// is absent, the version is malformed or the executable's directory is unknown. A single piece
// such as 7 is a valid version. The expected paths spell out the versioned directory, so they must
// change along with it.
TEST(MainModuleLoaderTest, RendererModulePath) {
  struct Case {
    const wchar_t* version_switch;
    const wchar_t* exe_dir;
    const wchar_t* expected;
  } cases[] = {
      {L"--child-module-version=1.2.3", L"C:\\k",
       L"C:\\k\\156.0.0.22\\ChildModules\\1.2.3\\quasar_renderer.dll"},
      {L"--child-module-version=7", L"C:\\k", L"C:\\k\\156.0.0.22\\ChildModules\\7\\quasar_renderer.dll"},
      {L"--child-module-version=1.2.3", L"", L""},
      {L"--child-module-version=1.-2", L"C:\\k", L""},
      {L"--other=1", L"C:\\k", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.version_switch));
    // No --type switch is given and a path still comes back, so the rule that only renderers use
    // child modules is not enforced by this helper.
    CommandLine command_line({L"k.exe", c.version_switch});
    EXPECT_EQ(quasar::RendererModulePath(command_line, c.exe_dir), c.expected);
  }
}

}  // namespace
}  // namespace quasar::test
