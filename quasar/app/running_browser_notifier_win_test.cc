// The hand-off to a running browser. The running browser is kestrel.exe itself with
// the stand-in main module in its message-window mode; the new browser is a second
// kestrel.exe of the same install.
#include "quasar/app/running_browser_notifier_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/time/time_win.h"
#include "quasar/app/browser_hand_off_win.h"
#include "quasar/app/test/test_install_win.h"

namespace quasar::test {
namespace {

using quasar::NotifyResult;

// A running stand-in browser of `install`, its window titled `title`.
class RunningBrowser {
 public:
  RunningBrowser(TestInstall* install, const std::wstring& title, const std::wstring& reply,
                 const std::wstring& lifetime_ms = L"60000")
      : install_(install), ready_(CreateUniqueEvent(L"ready")), quit_(CreateUniqueEvent(L"quit")) {
    payload_path_ = install->root() + L"\\payload.bin";
    report_path_ = install->root() + L"\\running_report.txt";
    child_ = install->Start(L"", {.env = {L"KESTREL_STANDIN_WINDOW_TITLE=" + title,
                                          L"KESTREL_STANDIN_REPLY=" + reply,
                                          L"KESTREL_STANDIN_PAYLOAD_FILE=" + payload_path_,
                                          L"KESTREL_STANDIN_READY_EVENT=" + ready_.name,
                                          L"KESTREL_STANDIN_QUIT_EVENT=" + quit_.name,
                                          L"KESTREL_STANDIN_LIFETIME_MS=" + lifetime_ms,
                                          L"KESTREL_STANDIN_REPORT=" + report_path_}});
  }
  // Asks the child to quit before waiting for it, and ends it by force after 10 seconds so that a
  // stuck receiver cannot outlive its test. The wait is longer than the 4-second hang used below.
  ~RunningBrowser() {
    SetEvent(quit_.handle.get());
    if (child_ && !child_->WaitForExit(10000)) child_->Terminate(1);
  }

  // Waits until the window exists.
  [[nodiscard]] bool WaitReady() {
    if (!child_) return false;
    // Waiting on the process as well makes a child that dies early fail at once instead of after
    // 20 seconds. Index 0 is the ready event, so an ended process gives WAIT_OBJECT_0 + 1 and a
    // time-out gives WAIT_TIMEOUT; both count as not ready.
    HANDLE handles[] = {ready_.handle.get(), child_->process()};
    return WaitForMultipleObjects(2, handles, FALSE, 20000) == WAIT_OBJECT_0;
  }
  // Empty as long as no payload file can be read, which the tests take to mean that no message
  // arrived.
  [[nodiscard]] std::optional<std::string> Payload() const {
    return kestrel_test::ReadFileBytes(payload_path_);
  }
  kestrel_test::ChildProcess* process() { return child_ ? &*child_ : nullptr; }

 private:
  TestInstall* install_;
  NamedEvent ready_;
  NamedEvent quit_;
  std::wstring payload_path_;
  std::wstring report_path_;
  // Declared last and so destroyed first, while the event handles above are still open.
  std::optional<kestrel_test::ChildProcess> child_;
};

// Copies the raw UTF-16 bytes, embedded nulls included; the length comes from the view, not from a
// terminator. L"k" becomes the two bytes 6B 00.
std::string Utf16Bytes(std::wstring_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// What the receiver stores: "dwData=0x0\n" then the cbData bytes.
std::string ExpectedPayloadFile(const std::wstring& directory, const std::wstring& command_line) {
  std::wstring text = L"START";
  text.push_back(L'\0');
  text += directory;
  text.push_back(L'\0');
  text += command_line;
  text.push_back(L'\0');
  // The null before this one ends the command line field. This one stands for the payload string's
  // own terminator, which cbData also covers, so the stored file ends in two wide nulls.
  text.push_back(L'\0');
  return "dwData=0x0\n" + Utf16Bytes(text);
}

// A wide literal with embedded nulls, all of it but the final terminator.
template <size_t N>
std::wstring_view Literal(const wchar_t (&text)[N]) {
  // The length has to come from the array: a view built from the pointer alone would stop after
  // "START". For L"START\0C:\\w\0k\0" the array has 14 elements and the view 13.
  return std::wstring_view(text, N - 1);
}

TEST(RunningBrowserNotifierTest, PayloadLayout) {
  struct Case {
    const wchar_t* directory;
    const wchar_t* command_line;
    std::wstring_view expected;
  } cases[] = {
      {L"C:\\w", L"\"C:\\p\\k.exe\" --profile-directory=Default",
       Literal(L"START\0C:\\w\0\"C:\\p\\k.exe\" --profile-directory=Default\0")},
      {L"C:\\w\\\\", L"k", Literal(L"START\0C:\\w\0k\0")},
      {L"C:\\", L"k", Literal(L"START\0C:\\\0k\0")},
      {L"\\\\server\\share\\", L"k", Literal(L"START\0\\\\server\\share\0k\0")},
  };
  // The directory cases pin how trailing backslashes are treated: "C:\w\\" loses both and a share
  // path loses its one, but "C:\" keeps it, because "C:" alone would mean the current directory on
  // that drive.
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.directory));
    const std::wstring payload = quasar::BuildCopyDataPayload(c.directory, c.command_line);
    // Compares whole lengths, nulls included. With "C:\w" and "k" the payload is 5+1+4+1+1+1 = 13
    // characters, so cbData is (13 + 1) * 2 = 28 bytes.
    EXPECT_EQ(payload, c.expected);
    // cbData covers the text and the string's own terminator.
    EXPECT_EQ((payload.size() + 1) * 2, c.expected.size() * 2 + 2);
  }
}

// The flags decide which switch is appended. When both bits are set the shortcut form wins; the
// app id form carries no value, so its title is not passed on. The shortcut path is quoted even
// when it has no space.
TEST(RunningBrowserNotifierTest, SourceSwitch) {
  struct Case {
    uint32_t flags;
    const wchar_t* title;
    const wchar_t* expected;
  } cases[] = {
      {0, nullptr, L"k.exe"},
      {0x800, L"C:\\Links\\Kestrel.lnk", L"k.exe --source-shortcut=\"C:\\Links\\Kestrel.lnk\""},
      {0x800 | 0x1000, L"C:\\a.lnk", L"k.exe --source-shortcut=\"C:\\a.lnk\""},
      {0x1000, L"Kestrel.AppId", L"k.exe --source-app-id"},
      {0x800, nullptr, L"k.exe"},  // a shortcut start without its title: nothing added
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    CommandLine command_line({L"k.exe"});
    quasar::AddSourceSwitch(c.flags, c.title, &command_line);
    EXPECT_EQ(command_line.ToString(), c.expected);
  }
}

// A command line qualifies when it has no switch at all or when profile-directory is its only
// switch name, however often it is repeated. Plain arguments do not count. An empty "--type="
// still disqualifies, since the presence of the switch matters and not its value.
TEST(RunningBrowserNotifierTest, HandOffGate) {
  struct Case {
    std::vector<std::wstring> argv;
    bool qualifies;
  } cases[] = {
      {{L"k.exe"}, true},
      {{L"k.exe", L"http://a/", L"file.html"}, true},
      {{L"k.exe", L"--profile-directory=A"}, true},
      {{L"k.exe", L"--profile-directory=A", L"--profile-directory=B"}, true},
      {{L"k.exe", L"--profile-directory=A", L"--incognito"}, false},
      {{L"k.exe", L"--type="}, false},
      {{L"k.exe", L"--Profile-Directory=A"}, true},  // switch names are lower-cased
      {{L"k.exe", L"--profile-directoryx=A"}, false},
      {{L"k.exe", L"--", L"--incognito"}, true},  // after "--" nothing is a switch
  };
  for (const Case& c : cases) {
    CommandLine command_line(c.argv);
    SCOPED_TRACE(WideToUTF8(command_line.ToString()));
    EXPECT_EQ(quasar::QualifiesForHandOff(command_line), c.qualifies);
  }
}

TEST(RunningBrowserNotifierTest, AcceptedHandOffEndsTheNewBrowser) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunningBrowser running(&install, install.DefaultUserDataDir(), L"accept");
  // Without this wait the new browser could look for the window before it exists and start on its
  // own.
  ASSERT_TRUE(running.WaitReady());

  // The hand-off carries the directory the new browser was started in (a relative
  // page path is the user's), although the browser has moved into its executable's
  // directory by then.
  kestrel_test::ScopedTempDir user_folder;
  ASSERT_TRUE(user_folder.ok());
  struct Case {
    const char* name;
    std::wstring started_in;
    std::wstring expected;
  };
  const Case cases[] = {
      {"a user's folder", user_folder.path(), user_folder.path()},
      {"the executable's directory", install.root(), install.root()},
      {"a drive root", L"C:\\", L"C:\\"},
  };
  // One running browser answers all three starts. Each comparison covers the whole payload file,
  // so it also requires that a new message replaces the previous one instead of being appended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring arguments = L"--profile-directory=Default page.html";
    RunResult run = install.Run(arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=5"},
                                            .working_directory = c.started_in});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, 0u);
    EXPECT_FALSE(run.has_report) << "the new browser loaded its main module";
    EXPECT_EQ(running.Payload(),
              ExpectedPayloadFile(c.expected, L"\"" + install.exe_path() + L"\" " + arguments));
  }
}

// The new browser gets no arguments here; the switch in the payload stems from the start-up flag
// and title alone. The space in the shortcut's name checks that the quoted value arrives whole.
TEST(RunningBrowserNotifierTest, ShortcutStartIsNamedInTheHandOff) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunningBrowser running(&install, install.DefaultUserDataDir(), L"accept");
  ASSERT_TRUE(running.WaitReady());
  RunResult run = install.Run(L"", {.startup_flags = STARTF_TITLEISLINKNAME,
                                    .startup_title = L"C:\\Links\\My Kestrel.lnk",
                                    .working_directory = install.root()});
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(running.Payload(),
            ExpectedPayloadFile(install.root(), L"\"" + install.exe_path() +
                                                    L"\" --source-shortcut=\"C:\\Links\\My Kestrel.lnk\""));
}

// In the first two cases the message is delivered but the hand-off fails; in the other four
// nothing may be sent. Those four use an accepting receiver, so a message sent by mistake would
// end the new browser with 0 instead of 5.
TEST(RunningBrowserNotifierTest, NoHandOffStartsOwnBrowser) {
  struct Case {
    const char* name;
    bool other_directory;
    const wchar_t* reply;
    const wchar_t* arguments;
    bool receiver_gets_payload;
  } cases[] = {
      {"refused", false, L"refuse", L"", true},
      {"receiver dies", false, L"die", L"", true},
      {"other user-data directory", true, L"accept", L"", false},
      {"second switch", false, L"accept", L"--profile-directory=A --incognito", false},
      {"empty type", false, L"accept", L"--type=", false},
      {"child process", false, L"accept", L"--type=renderer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an install of its own: a payload file left by "refused" would otherwise
    // make the later cases look as if a message had been sent.
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    // The appended "2" leaves the real directory as a prefix of the title, so a lookup that
    // compared only the beginning would wrongly find this window.
    const std::wstring title =
        c.other_directory ? install.DefaultUserDataDir() + L"2" : install.DefaultUserDataDir();
    RunningBrowser running(&install, title, c.reply);
    ASSERT_TRUE(running.WaitReady());
    RunResult run = install.Run(c.arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=5"}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, 5u);
    EXPECT_TRUE(run.has_report);
    EXPECT_EQ(running.Payload().has_value(), c.receiver_gets_payload);
  }
}

// Had the wait switch stayed on the command line, two different switch names would have failed the
// gate, as in the "second switch" case above. The payload comparison also shows that the switch is
// not passed on to the running browser.
TEST(RunningBrowserNotifierTest, WaitForParentThenHandOff) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunningBrowser running(&install, install.DefaultUserDataDir(), L"accept");
  ASSERT_TRUE(running.WaitReady());
  // The switch is consumed by the wait, which leaves one switch: the hand-off applies.
  RunResult run = install.Run(L"--wait-for-parent-handle=0 --profile-directory=X",
                              {.working_directory = install.root()});
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_EQ(running.Payload(),
            ExpectedPayloadFile(install.root(),
                                L"\"" + install.exe_path() + L"\" --profile-directory=X"));
}

// The notification result itself, from this process, with a short time-out as seam.
TEST(RunningBrowserNotifierTest, NotificationResults) {
  (void)CommandLine::InitFromProcess();  // false only when it already exists
  // A null `event` marks the case in which either of two failure events is accepted; an empty
  // string means that no failure event may be set.
  struct Case {
    const wchar_t* reply;
    uint32_t timeout_ms;
    NotifyResult expected;
    const char* event;
  } cases[] = {
      {L"accept", 10000, NotifyResult::kSuccess, ""},
      {L"refuse", 10000, NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:Error Refused"},
      {L"hang:4000", 500, NotifyResult::kRemoteHung, "AttemptToNotifyRunningQuasar:Error RemoteHung"},
      // A receiver that ends while answering: a failure, whichever way the system
      // reports it (Wine 8 fails the send with ERROR_ACCESS_DENIED, which makes it
      // "SendFailed" rather than "RemoteDied").
      {L"die", 10000, NotifyResult::kFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.reply));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunningBrowser running(&install, install.DefaultUserDataDir(), c.reply);
    ASSERT_TRUE(running.WaitReady());
    HWND window = quasar::FindRunningQuasarWindow(install.DefaultUserDataDir());
    ASSERT_NE(window, nullptr);
    // One extra character must already prevent a match: the window title has to equal the
    // directory.
    EXPECT_EQ(quasar::FindRunningQuasarWindow(install.DefaultUserDataDir() + L"x"), nullptr);
    // The clock starts after the window has been found, so the child's start-up time does not
    // count towards the limit below.
    const int64_t start = base::NowMicros();
    quasar::NotifyOutcome outcome = quasar::AttemptToNotifyRunningQuasar(window, c.timeout_ms);
    const int64_t elapsed_ms = (base::NowMicros() - start) / 1000;
    EXPECT_EQ(outcome.result, c.expected);
    if (c.event) {
      EXPECT_EQ(outcome.failure_event, c.event);
    } else {
      EXPECT_TRUE(outcome.failure_event == "AttemptToNotifyRunningQuasar:Error RemoteDied" ||
                  outcome.failure_event == "AttemptToNotifyRunningQuasar:Error SendFailed")
          << outcome.failure_event;
    }
    // The send gives up after 500 ms while the receiver hangs for 4000 ms; returning within 3500
    // ms shows that the time-out ended the wait and not the receiver's answer.
    if (c.expected == NotifyResult::kRemoteHung) {
      EXPECT_LT(elapsed_ms, 3500);
    }
    // Holds for every reply, even a refusal, a hang or a death: the receiver stores the payload
    // before it answers. A failed result therefore does not mean that the message was not
    // received.
    EXPECT_TRUE(running.Payload().has_value());
  }
}

// Child: moves into a directory whose path is longer than 259 characters and tries
// the hand-off. Exit code: 10 + result, 3 when the directory could not be entered.
KESTREL_CHILD_MAIN(NotifyFromLongDirectory) {
  (void)CommandLine::InitFromProcess();  // false only when it already exists
  // args[0] is the user-data directory that titles the window, args[1] the folder to build the
  // long path in.
  std::wstring dir = args[1];
  // Each round adds 41 characters, a backslash and 40 letters, so every component stays short
  // while the whole path passes the limit. A root of 50 characters reaches 296 after six rounds. A
  // failed creation is not checked here; it shows when the directory is entered.
  while (dir.size() < 280) {
    dir += L"\\" + std::wstring(40, L'd');
    CreateDirectoryW(dir.c_str(), nullptr);
  }
  if (!SetCurrentDirectoryW(dir.c_str())) return 3;
  HWND window = quasar::FindRunningQuasarWindow(args[0]);
  // Code 4 means that no window was found and code 5 that the attempt ended with another failure
  // event. Both stay below 10, so they cannot be mistaken for a result.
  if (window == nullptr) return 4;
  quasar::NotifyOutcome outcome = quasar::AttemptToNotifyRunningQuasar(window, 10000);
  if (outcome.failure_event != "AttemptToNotifyRunningQuasar:GetCurrentDirectory failed") return 5;
  return 10 + static_cast<int>(outcome.result);
}

// Runs in a child process because the current directory belongs to the whole process, and changing
// it here would affect the other tests.
TEST(RunningBrowserNotifierTest, OverlongCurrentDirectoryFailsWithoutSending) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunningBrowser running(&install, install.DefaultUserDataDir(), L"accept");
  ASSERT_TRUE(running.WaitReady());
  std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(
      "NotifyFromLongDirectory", {install.DefaultUserDataDir(), install.root()});
  ASSERT_TRUE(child);
  std::optional<uint32_t> code = child->WaitForExit(30000);
  ASSERT_TRUE(code);
  if (*code == 3) GTEST_SKIP() << "this system does not enter directories past MAX_PATH";
  // 11 is 10 plus a result whose numeric value is 1, so reordering NotifyResult would change what
  // this checks.
  EXPECT_EQ(*code, 11u);
  // The receiver stores what it gets, so the missing file shows that the attempt stopped before
  // sending.
  EXPECT_FALSE(running.Payload().has_value());
}

TEST(RunningBrowserNotifierTest, GoneWindowFailsWithoutSending) {
  (void)CommandLine::InitFromProcess();  // false only when it already exists
  // The handle is a made-up value that is expected to name no window. The failure event pins the
  // step that notices this: the lookup of the window's owning process.
  quasar::NotifyOutcome outcome =
      quasar::AttemptToNotifyRunningQuasar(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ffe1234)));
  EXPECT_EQ(outcome.result, NotifyResult::kFailed);
  EXPECT_EQ(outcome.failure_event, "AttemptToNotifyRunningQuasar:GetWindowThreadProcessId failed");
}

}  // namespace
}  // namespace quasar::test
