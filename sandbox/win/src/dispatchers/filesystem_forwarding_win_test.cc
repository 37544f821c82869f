// The file calls of real targets spawned through a broker. Under Wine run as root
// the system refuses no file open whatever the token, so these targets refuse their
// own calls through the refusal seam (file_refusal_seam_win.h) for the names under one
// folder; from that point the interceptor, its local rules, the channel, the broker's
// rules, its own call and the handle duplicated into the target all run for real. The
// broker's counters show which requests reached it and which it carried out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/target/file_name_checks.h"
#include "sandbox/win/src/target/file_refusal_seam_win.h"
#include "sandbox/win/src/target/filesystem_interceptors_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/test/broker_test_targets_win.h"
#include "sandbox/win/src/test/file_links_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr ULONG kFileOpen = 1;                       // FILE_OPEN
constexpr ULONG kSynchronousIo = 0x20;               // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectoryFile = 0x40;            // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenByFileId = 0x2000;              // FILE_OPEN_BY_FILE_ID

// --- In the target --------------------------------------------------------------

// Exit codes of the target.
enum : int {
  kDone = 0,
  kDenied = 21,
  kOtherFailure = 22,
  kWrongBytes = 23,
  kNotIntercepted = 24,
  kWrongAnswer = 25,
};

int ExitFor(NTSTATUS status) {
  if (status >= 0) return kDone;
  return status == kAccessDenied ? kDenied : kOtherFailure;
}

template <typename Function>
Function Exported(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

struct NtName {
  explicit NtName(const std::wstring& name) : text(name) {
    unicode.Buffer = text.data();
    unicode.Length = unicode.MaximumLength = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  }
  std::wstring text;
  UNICODE_STRING unicode = {};
  OBJECT_ATTRIBUTES attributes = {};
};

// args: path, expected content.
int ReadFileCase(const std::vector<std::wstring>& args) {
  ScopedHandle file(CreateFileW(args.at(0).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (InterceptorCallCount(kNtCreateFileId) == 0) return kNotIntercepted;
  if (!file.is_valid()) return GetLastError() == ERROR_ACCESS_DENIED ? kDenied : kOtherFailure;
  char bytes[256];
  DWORD read = 0;
  if (!ReadFile(file.get(), bytes, sizeof(bytes), &read, nullptr)) return kOtherFailure;
  const std::wstring& expected = args.at(1);
  if (read != expected.size()) return kWrongBytes;
  for (DWORD i = 0; i < read; ++i) {
    if (bytes[i] != static_cast<char>(expected[i])) return kWrongBytes;
  }
  return kDone;
}

// args: path. Creates or overwrites the file with "written".
int WriteFileCase(const std::vector<std::wstring>& args) {
  ScopedHandle file(
      CreateFileW(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file.is_valid()) return GetLastError() == ERROR_ACCESS_DENIED ? kDenied : kOtherFailure;
  DWORD written = 0;
  return WriteFile(file.get(), "written", 7, &written, nullptr) && written == 7 ? kDone
                                                                                 : kOtherFailure;
}

// args: NT name. NtCreateFile with FILE_OPEN_BY_FILE_ID.
int OpenByIdCase(const std::vector<std::wstring>& args) {
  NtName name(args.at(0));
  HANDLE raw = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status = Exported<NtCreateFileFunction>("NtCreateFile")(
      &raw, FILE_GENERIC_READ, &name.attributes, &io_status, nullptr, 0, FILE_SHARE_READ,
      kFileOpen, kOpenByFileId | kSynchronousIo, nullptr, 0);
  ScopedHandle file(status >= 0 ? raw : nullptr);
  return ExitFor(status);
}

// args: NT name. NtOpenFile for reading.
int NtOpenCase(const std::vector<std::wstring>& args) {
  NtName name(args.at(0));
  HANDLE raw = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status = Exported<NtOpenFileFunction>("NtOpenFile")(
      &raw, FILE_GENERIC_READ, &name.attributes, &io_status, FILE_SHARE_READ,
      kSynchronousIo | kNonDirectoryFile);
  ScopedHandle file(status >= 0 ? raw : nullptr);
  if (status >= 0 && GetFileType(file.get()) != FILE_TYPE_DISK) return kWrongAnswer;
  return ExitFor(status);
}

// args: NT name, size. Both attribute queries, which must agree with each other and
// with the size.
int QueryCase(const std::vector<std::wstring>& args) {
  NtName name(args.at(0));
  FILE_BASIC_INFO basic = {};
  static_assert(sizeof(basic) == kFileBasicInformationSize);
  NTSTATUS status = Exported<NtQueryAttributesFileFunction>("NtQueryAttributesFile")(
      &name.attributes, &basic);
  if (status < 0) return ExitFor(status);
  struct {
    LARGE_INTEGER creation, last_access, last_write, change, allocation, end_of_file;
    ULONG attributes;
  } full = {};
  static_assert(sizeof(full) == kFileNetworkOpenInformationSize);
  status = Exported<NtQueryFullAttributesFileFunction>("NtQueryFullAttributesFile")(
      &name.attributes, &full);
  if (status < 0) return ExitFor(status);
  if (full.end_of_file.QuadPart != std::stoll(args.at(1)) ||
      full.last_write.QuadPart != basic.LastWriteTime.QuadPart || full.last_write.QuadPart == 0 ||
      full.attributes != basic.FileAttributes || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return kWrongAnswer;
  }
  return kDone;
}

// args: path of the file, new NT name.
int RenameCase(const std::vector<std::wstring>& args) {
  ScopedHandle file(CreateFileW(args.at(0).c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file.is_valid()) return kOtherFailure;
  const std::wstring& new_name = args.at(1);
  std::vector<uint8_t> record(sizeof(RenameInformationHeader) + new_name.size() * 2);
  RenameInformationHeader header = {};
  header.file_name_length = static_cast<uint32_t>(new_name.size() * 2);
  memcpy(record.data(), &header, sizeof(header));
  memcpy(record.data() + sizeof(header), new_name.data(), new_name.size() * 2);
  IO_STATUS_BLOCK io_status = {};
  io_status.Status = static_cast<NTSTATUS>(0x12345678);
  const NTSTATUS status = Exported<NtSetInformationFileFunction>("NtSetInformationFile")(
      file.get(), &io_status, record.data(), static_cast<ULONG>(record.size()),
      static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformationClass));
  if (status >= 0 && io_status.Status != 0) return kWrongAnswer;
  return ExitFor(status);
}

KESTREL_CHILD_MAIN(ForwardingFilesChild) {
  if (args.empty()) return 2;
  RaiseTargetState(1);
  const std::vector<std::wstring> rest(args.begin() + 1, args.end());
  if (args[0] == L"read") return ReadFileCase(rest);
  if (args[0] == L"write") return WriteFileCase(rest);
  if (args[0] == L"byid") return OpenByIdCase(rest);
  if (args[0] == L"ntopen") return NtOpenCase(rest);
  if (args[0] == L"query") return QueryCase(rest);
  if (args[0] == L"rename") return RenameCase(rest);
  return 3;
}

// --- In the broker --------------------------------------------------------------

// What one tag's handlers saw during a case.
struct TagCounts {
  IpcTag tag;
  uint64_t requests;
  uint64_t performed;
};

// One target's call: the policy's file rules, the target's arguments, its exit code
// and what reached the broker's handlers of each tag meanwhile.
struct ForwardingCase {
  const char* what;
  std::vector<std::pair<int, std::wstring>> rules;
  std::vector<std::wstring> args;
  DWORD exit_code;
  std::vector<TagCounts> counts;
};

class FilesystemForwardingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Names with "~" skip the target's rules; these cases choose the path themselves.
    ASSERT_EQ(dir_.path().find(L'~'), std::wstring::npos) << "a short name in the temp path";
    open_ = dir_.path() + L"\\open";
    const std::wstring leaf = L"refused-" + std::to_wstring(GetCurrentProcessId());
    refused_ = dir_.path() + L"\\" + leaf;
    marker_ = L"\\" + leaf + L"\\";
    ASSERT_TRUE(CreateDirectoryW(open_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(refused_.c_str(), nullptr));
    ASSERT_TRUE(kestrel_test::WriteFileBytes(open_ + L"\\data.txt", "open bytes"));
    ASSERT_TRUE(kestrel_test::WriteFileBytes(refused_ + L"\\data.txt", "refused bytes"));
  }

  // Spawns the files child under a lockdown policy with `rules` ({semantics, pattern};
  // none when empty), the made refusal written into it, and returns its exit code.
  DWORD Run(const std::vector<std::pair<int, std::wstring>>& rules,
            const std::vector<std::wstring>& args) {
    SandboxPolicy* policy = targets_.LockdownPolicy();
    for (const auto& [semantics, pattern] : rules) {
      EXPECT_EQ(policy->Config()->AddFileRule(semantics, pattern.c_str()), 0);
    }
    test::SpawnedTarget target = targets_.Spawn(policy, L"ForwardingFilesChild", args);
    EXPECT_EQ(target.result, 0) << "last error " << target.last_error;
    if (target.result != 0) return 1;
    const FileRefusalForTesting refusal = MakeFileRefusal(marker_.c_str());
    EXPECT_EQ(CopyVariableToChild(target.process.get(), &g_file_refusal_for_testing, &refusal,
                                  sizeof(refusal)),
              kSandboxOk);
    const std::optional<DWORD> code = targets_.RunToExit(target);
    EXPECT_TRUE(code) << "the target did not end";
    return code.value_or(1);
  }

  static std::wstring Nt(const std::wstring& path) { return L"\\??\\" + path; }

  void RunCases(const std::vector<ForwardingCase>& cases) {
    for (const ForwardingCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<TagCounts> before;
      for (const TagCounts& expected : c.counts) {
        before.push_back({expected.tag, FilesystemDispatcher::RequestCount(expected.tag),
                          FilesystemDispatcher::PerformedCount(expected.tag)});
      }
      EXPECT_EQ(Run(c.rules, c.args), c.exit_code)
          << "21 denied, 22 other failure, 23 wrong bytes, 24 not intercepted, 25 wrong answer";
      for (size_t i = 0; i < c.counts.size(); ++i) {
        SCOPED_TRACE(IpcTagName(static_cast<uint32_t>(c.counts[i].tag)));
        EXPECT_EQ(FilesystemDispatcher::RequestCount(c.counts[i].tag) - before[i].requests,
                  c.counts[i].requests)
            << "requests that reached the broker";
        EXPECT_EQ(FilesystemDispatcher::PerformedCount(c.counts[i].tag) - before[i].performed,
                  c.counts[i].performed)
            << "requests the broker carried out";
      }
    }
  }

  kestrel_test::ScopedTempDir dir_;
  std::wstring open_;
  std::wstring refused_;
  std::wstring marker_;
  test::BrokerTestTargets targets_;
};

TEST_F(FilesystemForwardingTest, OpensThroughTheBrokerWhatTheSystemRefusesAndTheRulesAllow) {
  const std::wstring refused_file = refused_ + L"\\data.txt";
  const std::wstring dos_devices_name = L"\\DosDevices\\" + refused_file;
  const std::vector<ForwardingCase> cases = {
      {"no file rules: NtCreateFile is not intercepted", {},
       {L"read", open_ + L"\\data.txt", L"open bytes"}, 24, {}},
      {"a file the target may open: opened without the broker", {{1, refused_ + L"\\*"}},
       {L"read", open_ + L"\\data.txt", L"open bytes"}, 0,
       {{IpcTag::kNtCreateFile, 0, 0}}},
      {"refused, a read-only rule: the broker opens it and the target reads it",
       {{1, refused_ + L"\\*"}}, {L"read", refused_file, L"refused bytes"}, 0,
       {{IpcTag::kNtCreateFile, 1, 1}}},
      {"refused, a rule of another folder: the broker refuses", {{1, open_ + L"\\*"}},
       {L"read", refused_file, L"refused bytes"}, 21, {{IpcTag::kNtCreateFile, 1, 0}}},
      {"refused, a read-only rule does not let it write", {{1, refused_ + L"\\*"}},
       {L"write", refused_ + L"\\new.txt"}, 21, {{IpcTag::kNtCreateFile, 1, 0}}},
      {"refused, an any-access rule: the broker creates it", {{0, refused_ + L"\\*"}},
       {L"write", refused_ + L"\\new.txt"}, 0, {{IpcTag::kNtCreateFile, 1, 1}}},
      {"open by file id: the broker refuses the option", {{0, refused_ + L"\\*"}},
       {L"byid", Nt(refused_file)}, 21, {{IpcTag::kNtCreateFile, 1, 0}}},
      {"NtOpenFile through the broker", {{1, refused_ + L"\\*"}}, {L"ntopen", Nt(refused_file)},
       0, {{IpcTag::kNtOpenFile, 1, 1}}},
      {"a name the target's own rules refuse never reaches the broker", {{1, refused_ + L"\\*"}},
       {L"ntopen", dos_devices_name}, 21, {{IpcTag::kNtOpenFile, 0, 0}}},
      // The broker serves only plain drive names: "\\DosDevices\\" is another root.
      {"a name the target's own rules allow is forwarded, and the broker refuses its root",
       {{1, L"\\DosDevices\\" + refused_ + L"\\*"}}, {L"ntopen", dos_devices_name}, 21,
       {{IpcTag::kNtOpenFile, 1, 0}}},
  };
  RunCases(cases);
  std::optional<std::string> written = kestrel_test::ReadFileBytes(refused_ + L"\\new.txt");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "written") << "created through the broker's handle";
}

TEST_F(FilesystemForwardingTest, AttributeQueriesThroughTheBroker) {
  const std::wstring refused_file = Nt(refused_ + L"\\data.txt");
  const std::vector<ForwardingCase> cases = {
      {"a rule for the folder: both queries answered by the broker", {{1, refused_ + L"\\*"}},
       {L"query", refused_file, L"13"}, 0,
       {{IpcTag::kNtQueryAttributesFile, 1, 1}, {IpcTag::kNtQueryFullAttributesFile, 1, 1}}},
      {"no rule for the folder: refused", {{1, open_ + L"\\*"}}, {L"query", refused_file, L"13"},
       21, {{IpcTag::kNtQueryAttributesFile, 1, 0}, {IpcTag::kNtQueryFullAttributesFile, 0, 0}}},
      {"a file the target may query: answered by the system", {{1, refused_ + L"\\*"}},
       {L"query", Nt(open_ + L"\\data.txt"), L"10"}, 0,
       {{IpcTag::kNtQueryAttributesFile, 0, 0}, {IpcTag::kNtQueryFullAttributesFile, 0, 0}}},
  };
  RunCases(cases);
}

// A folder link and a file link below the allowed folder lead outside it; names with
// ".." or another object-manager root say nothing the rules can follow. The broker
// refuses all of them without handing anything over, and still serves the folder.
TEST_F(FilesystemForwardingTest, RefusesOpensThatLandOutsideTheRule) {
  const std::wstring outside = dir_.path() + L"\\outside";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(kestrel_test::WriteFileBytes(outside + L"\\outside.txt", "outside bytes"));
  const std::optional<test::LinkKind> folder_link = test::MakeFolderLink(refused_ + L"\\link", outside);
  ASSERT_TRUE(folder_link);
  const std::optional<test::LinkKind> file_link =
      test::MakeFileLink(refused_ + L"\\flink.txt", outside + L"\\outside.txt");
  ASSERT_TRUE(file_link);
  // The links work for anybody who opens them directly.
  ASSERT_EQ(kestrel_test::ReadFileBytes(refused_ + L"\\link\\outside.txt").value_or(""),
            "outside bytes") << test::LinkKindName(*folder_link);
  ASSERT_EQ(kestrel_test::ReadFileBytes(refused_ + L"\\flink.txt").value_or(""), "outside bytes")
      << test::LinkKindName(*file_link);
  ASSERT_TRUE(kestrel_test::WriteFileBytes(refused_ + L"\\to-move.txt", "to move"));

  const std::vector<std::pair<int, std::wstring>> rule = {{1, refused_ + L"\\*"}};
  const std::vector<std::pair<int, std::wstring>> any_rule = {{0, refused_ + L"\\*"}};
  // A rule meant for the folder on any drive, which a name through another root matches.
  const std::vector<std::pair<int, std::wstring>> any_drive_rule = {
      {1, L"\\??\\*" + marker_ + L"*"}};
  const std::wstring through_link = refused_ + L"\\link\\outside.txt";
  const std::vector<ForwardingCase> cases = {
      {"the allowed file still opens", rule, {L"read", refused_ + L"\\data.txt", L"refused bytes"},
       0, {{IpcTag::kNtCreateFile, 1, 1}}},
      {"a folder link below the folder", rule, {L"read", through_link, L"outside bytes"}, 21,
       {{IpcTag::kNtCreateFile, 1, 0}}},
      {"a file link below the folder", rule,
       {L"read", refused_ + L"\\flink.txt", L"outside bytes"}, 21, {{IpcTag::kNtCreateFile, 1, 0}}},
      {"a folder link, NtOpenFile", rule, {L"ntopen", Nt(through_link)}, 21,
       {{IpcTag::kNtOpenFile, 1, 0}}},
      {"a folder link, a create that would write outside", any_rule,
       {L"write", refused_ + L"\\link\\new.txt"}, 21, {{IpcTag::kNtCreateFile, 1, 0}}},
      {"a folder link, the attribute queries", rule, {L"query", Nt(through_link), L"13"}, 21,
       {{IpcTag::kNtQueryAttributesFile, 1, 0}, {IpcTag::kNtQueryFullAttributesFile, 0, 0}}},
      {"a \"..\" component", rule,
       {L"ntopen", Nt(refused_ + L"\\..\\outside\\outside.txt")}, 21,
       {{IpcTag::kNtOpenFile, 1, 0}}},
      {"a \".\" component", rule, {L"ntopen", Nt(refused_ + L"\\.\\data.txt")}, 21,
       {{IpcTag::kNtOpenFile, 1, 0}}},
      {"the any-drive rule and a plain name: opened", any_drive_rule,
       {L"ntopen", Nt(refused_ + L"\\data.txt")}, 0, {{IpcTag::kNtOpenFile, 1, 1}}},
      {"the any-drive rule and \\??\\GLOBALROOT\\: refused", any_drive_rule,
       {L"ntopen", L"\\??\\GLOBALROOT\\??\\" + refused_ + L"\\data.txt"}, 21,
       {{IpcTag::kNtOpenFile, 1, 0}}},
      {"a rename whose new name leads through the link", any_rule,
       {L"rename", refused_ + L"\\to-move.txt", Nt(refused_ + L"\\link\\moved.txt")}, 21,
       {{IpcTag::kNtSetInfoRename, 1, 0}}},
  };
  RunCases(cases);
  EXPECT_EQ(GetFileAttributesW((outside + L"\\new.txt").c_str()), INVALID_FILE_ATTRIBUTES)
      << "created outside the folder";
  EXPECT_EQ(GetFileAttributesW((outside + L"\\moved.txt").c_str()), INVALID_FILE_ATTRIBUTES)
      << "moved outside the folder";
  EXPECT_EQ(kestrel_test::ReadFileBytes(refused_ + L"\\to-move.txt").value_or(""), "to move");
  EXPECT_EQ(kestrel_test::ReadFileBytes(outside + L"\\outside.txt").value_or(""),
            "outside bytes");
}

TEST_F(FilesystemForwardingTest, RenamesForwardedOnlyToDosDeviceNames) {
  const std::wstring source = open_ + L"\\rename-me.txt";
  const std::wstring moved = refused_ + L"\\moved.txt";
  const std::vector<ForwardingCase> cases = {
      {"a new name without \\??\\ is not forwarded", {{0, refused_ + L"\\*"}},
       {L"rename", source, L"\\DosDevices\\" + moved}, 21, {{IpcTag::kNtSetInfoRename, 0, 0}}},
      {"the file to rename lies outside every rule: the broker refuses", {{0, refused_ + L"\\*"}},
       {L"rename", source, Nt(moved)}, 21, {{IpcTag::kNtSetInfoRename, 1, 0}}},
      {"rules for both names: the broker renames", {{0, refused_ + L"\\*"}, {0, open_ + L"\\*"}},
       {L"rename", source, Nt(moved)}, 0, {{IpcTag::kNtSetInfoRename, 1, 1}}},
  };
  ASSERT_TRUE(kestrel_test::WriteFileBytes(source, "to move"));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    RunCases({cases[i]});
    const bool renamed = i + 1 == cases.size();
    EXPECT_EQ(GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES, renamed);
    EXPECT_EQ(GetFileAttributesW(moved.c_str()) != INVALID_FILE_ATTRIBUTES, renamed);
  }
  EXPECT_EQ(kestrel_test::ReadFileBytes(moved).value_or(""), "to move");
}

}  // namespace
}  // namespace sandbox
