// The broker's file handlers called in this process, with this process as the target:
// the checks they make of a request again, the rules they evaluate, what they answer,
// and the quality of service of the pipes they open.
#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/dispatchers/forwarding_dispatchers_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/policy/policy_config_base_win.h"
#include "sandbox/win/src/target/file_name_checks.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

#include <winternl.h>

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr uint32_t kAccessDenied = 0xC0000022;
constexpr uint32_t kFileOpen = 1;
constexpr uint32_t kFileOpened = 1;  // IO_STATUS_BLOCK.Information of an opened file
constexpr uint32_t kSynchronousIo = 0x20;

IpcParam WString(const std::wstring& text) {
  IpcParam p;
  p.type = kIpcParamWString;
  p.string = text;
  return p;
}
IpcParam Uint32(uint32_t value) {
  IpcParam p;
  p.type = kIpcParamUint32;
  p.uint32_value = value;
  return p;
}
IpcParam Pointer(uint64_t value) {
  IpcParam p;
  p.type = kIpcParamPointer;
  p.pointer_value = value;
  return p;
}
IpcParam InOut(std::vector<uint8_t>* bytes) {
  IpcParam p;
  p.type = kIpcParamInOut;
  p.in_out = bytes->data();
  p.in_out_size = static_cast<uint32_t>(bytes->size());
  return p;
}

// What a handler did with one request.
struct Served {
  bool found = false;    // a definition matched
  bool handled = false;  // the handler's result (false: outcome 6)
  IpcAnswer answer = {};
};

class FilesystemDispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    file_ = dir_.path() + L"\\data.txt";
    ASSERT_TRUE(kestrel_test::WriteFileBytes(file_, "data"));
  }

  // A router with the forwarding dispatchers over `rules` ({semantics, pattern}).
  void MakeRouter(const std::vector<std::pair<int, std::wstring>>& rules) {
    for (const auto& [semantics, pattern] : rules) {
      ASSERT_EQ(config_.AddFileRule(semantics, pattern.c_str()), 0);
    }
    ASSERT_TRUE(config_.Freeze());
    AddForwardingDispatchers(&router_, config_.compiled_rules(), nullptr);
  }

  Served Serve(IpcTag tag, std::vector<IpcParam> list) {
    IpcParams params;
    params.count = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) params.params[i] = list[i];
    IpcInfo info;
    info.tag = static_cast<uint32_t>(tag);
    info.client.process = GetCurrentProcess();
    info.client.process_id = GetCurrentProcessId();
    Served served;
    std::optional<IpcRouter::HandlerMatch> match = router_.FindHandler(info.tag, params);
    if (!match) return served;
    served.found = true;
    served.handled = match->handler(match->dispatcher, &info, params);
    served.answer = info.answer;
    return served;
  }

  Served Create(const std::wstring& name, uint32_t access, uint32_t disposition,
                uint32_t options) {
    return Serve(IpcTag::kNtCreateFile,
                 {WString(name), Uint32(OBJ_CASE_INSENSITIVE), Uint32(access), Uint32(0),
                  Uint32(FILE_SHARE_READ | FILE_SHARE_WRITE), Uint32(disposition),
                  Uint32(options)});
  }

  kestrel_test::ScopedTempDir dir_;
  std::wstring file_;
  PolicyConfigBase config_;
  IpcRouter router_;
};

TEST_F(FilesystemDispatcherTest, OpensAndCreatesWhatTheRulesAllowAndRefusesTheRest) {
  MakeRouter({{1, dir_.path() + L"\\*"}});
  const std::wstring name = L"\\??\\" + file_;
  struct Case {
    const char* what;
    std::wstring name;
    uint32_t access;
    uint32_t disposition;
    uint32_t options;
    bool opened;
  } cases[] = {
      {"a read the rule allows", name, FILE_GENERIC_READ, kFileOpen, kSynchronousIo, true},
      {"a write the read-only rule refuses", name, FILE_GENERIC_WRITE, kFileOpen, kSynchronousIo,
       false},
      {"a creation the read-only rule refuses", name, FILE_GENERIC_READ, 3 /* FILE_OPEN_IF */,
       kSynchronousIo, false},
      {"a name outside the rule", L"\\??\\C:\\elsewhere\\data.txt", FILE_GENERIC_READ, kFileOpen,
       kSynchronousIo, false},
      {"open by file id", name, FILE_GENERIC_READ, kFileOpen, kSynchronousIo | 0x2000, false},
      {"an option bit above the documented ones", name, FILE_GENERIC_READ, kFileOpen,
       kSynchronousIo | 0x01000000, false},
      {"a NUL inside the name", std::wstring(L"\\??\\C:\\a\0b", 10), FILE_GENERIC_READ,
       kFileOpen, kSynchronousIo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Served served = Create(c.name, c.access, c.disposition, c.options);
    ASSERT_TRUE(served.found);
    EXPECT_TRUE(served.handled);
    if (!c.opened) {
      EXPECT_EQ(served.answer.status, kAccessDenied);
      EXPECT_EQ(served.answer.handle, 0u);
      continue;
    }
    EXPECT_EQ(served.answer.status, 0u);
    EXPECT_EQ(served.answer.extended[0], kFileOpened);
    ScopedHandle file(reinterpret_cast<HANDLE>(served.answer.handle));
    ASSERT_TRUE(file.is_valid());
    char bytes[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file.get(), bytes, sizeof(bytes), &read, nullptr));
    EXPECT_EQ(std::string(bytes, read), "data");
  }
  // The same through NtOpenFile.
  const Served opened = Serve(IpcTag::kNtOpenFile,
                              {WString(name), Uint32(OBJ_CASE_INSENSITIVE),
                               Uint32(FILE_GENERIC_READ), Uint32(FILE_SHARE_READ),
                               Uint32(kSynchronousIo)});
  ASSERT_TRUE(opened.found);
  EXPECT_EQ(opened.answer.status, 0u);
  ScopedHandle file(reinterpret_cast<HANDLE>(opened.answer.handle));
  EXPECT_TRUE(file.is_valid());
}

TEST_F(FilesystemDispatcherTest, MalformedQueriesAndRenamesAreRefused) {
  MakeRouter({{0, dir_.path() + L"\\*"}});
  const std::wstring name = L"\\??\\" + file_;
  // The attribute buffers must have their records' sizes.
  std::vector<uint8_t> basic(39), full(40), right_basic(40), right_full(56);
  struct Query {
    const char* what;
    IpcTag tag;
    std::vector<uint8_t>* buffer;
    bool handled;
  } queries[] = {
      {"basic, 39 bytes", IpcTag::kNtQueryAttributesFile, &basic, false},
      {"full, 40 bytes", IpcTag::kNtQueryFullAttributesFile, &full, false},
      {"basic, 40 bytes", IpcTag::kNtQueryAttributesFile, &right_basic, true},
      {"full, 56 bytes", IpcTag::kNtQueryFullAttributesFile, &right_full, true},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    const Served served =
        Serve(q.tag, {WString(name), Uint32(OBJ_CASE_INSENSITIVE), InOut(q.buffer)});
    ASSERT_TRUE(served.found);
    EXPECT_EQ(served.handled, q.handled);
    if (q.handled) {
      EXPECT_EQ(served.answer.status, 0u);
    }
  }
  int64_t end_of_file = 0;
  memcpy(&end_of_file, right_full.data() + 40, sizeof(end_of_file));
  EXPECT_EQ(end_of_file, 4) << "the size, written into the in-out buffer";

  // Renames: the record as the target sent it, with the length and class beside it.
  ScopedHandle file(CreateFileW(file_.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  const std::wstring moved = L"\\??\\" + dir_.path() + L"\\moved.txt";
  auto record_for = [](const std::wstring& new_name) {
    std::vector<uint8_t> record(sizeof(RenameInformationHeader) + new_name.size() * 2);
    RenameInformationHeader header = {};
    header.file_name_length = static_cast<uint32_t>(new_name.size() * 2);
    memcpy(record.data(), &header, sizeof(header));
    memcpy(record.data() + sizeof(header), new_name.data(), new_name.size() * 2);
    return record;
  };
  std::vector<uint8_t> record = record_for(moved);
  std::vector<uint8_t> outside = record_for(L"\\??\\C:\\elsewhere\\moved.txt");
  const auto length = static_cast<uint32_t>(record.size());
  const uint64_t handle = reinterpret_cast<uintptr_t>(file.get());
  struct Rename {
    const char* what;
    std::vector<uint8_t>* record;
    uint32_t length;
    uint32_t information_class;
    uint32_t status;
  } renames[] = {
      {"a length that is not the record's", &record, length - 2, 10, kAccessDenied},
      {"another information class", &record, length, 65, kAccessDenied},
      {"a new name outside the rule", &outside, static_cast<uint32_t>(outside.size()), 10,
       kAccessDenied},
      {"a rename the rule allows", &record, length, 10, 0},
  };
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.what);
    const Served served = Serve(IpcTag::kNtSetInfoRename,
                                {Pointer(handle), InOut(r.record), Uint32(r.length),
                                 Uint32(r.information_class)});
    ASSERT_TRUE(served.found);
    EXPECT_TRUE(served.handled);
    EXPECT_EQ(served.answer.status, r.status);
  }
  EXPECT_EQ(GetFileAttributesW((dir_.path() + L"\\moved.txt").c_str()) != INVALID_FILE_ATTRIBUTES,
            true);
}

TEST_F(FilesystemDispatcherTest, OnlyTagsWithRulesHaveHandlers) {
  // Read-only rules make lists for tags 3 to 6, not for the rename.
  MakeRouter({{1, dir_.path() + L"\\*"}});
  std::vector<uint8_t> record(40);
  EXPECT_FALSE(Serve(IpcTag::kNtSetInfoRename,
                     {Pointer(4), InOut(&record), Uint32(40), Uint32(10)})
                   .found);
  // A definition needs the exact parameter types.
  EXPECT_FALSE(Serve(IpcTag::kNtOpenFile, {WString(L"\\??\\C:\\x"), Uint32(0), Uint32(0)}).found);
  EXPECT_TRUE(Serve(IpcTag::kNtOpenFile, {WString(L"\\??\\C:\\x"), Uint32(0), Uint32(0),
                                          Uint32(0), Uint32(0)})
                  .found);
}

TEST(FilesystemDispatcherRulesTest, NoRulesNoFileHandlers) {
  PolicyConfigBase config;
  ASSERT_TRUE(config.Freeze());
  IpcRouter router;
  AddForwardingDispatchers(&router, config.compiled_rules(), nullptr);
  IpcParams params;
  params.count = 7;
  params.params[0].type = kIpcParamWString;
  for (uint32_t i = 1; i < 7; ++i) params.params[i].type = kIpcParamUint32;
  EXPECT_FALSE(router.FindHandler(static_cast<uint32_t>(IpcTag::kNtCreateFile), params));
  // The process-thread tags are served whatever the rules.
  params.count = 2;
  params.params[0].type = params.params[1].type = kIpcParamUint32;
  EXPECT_TRUE(router.FindHandler(static_cast<uint32_t>(IpcTag::kNtOpenThread), params));
  EXPECT_TRUE(router.FindHandler(static_cast<uint32_t>(IpcTag::kNtOpenProcessTokenEx), params));
}

// The impersonation level a pipe server gets of `client` once it has read a byte, or
// nullopt when the token cannot be opened (error in `*error`).
std::optional<SECURITY_IMPERSONATION_LEVEL> ServerSideLevel(HANDLE server, HANDLE client,
                                                            DWORD* error) {
  DWORD written = 0;
  char byte = 'x';
  DWORD read = 0;
  if (!WriteFile(client, &byte, 1, &written, nullptr) ||
      !ReadFile(server, &byte, 1, &read, nullptr) || !ImpersonateNamedPipeClient(server)) {
    ADD_FAILURE() << "pipe exchange: " << GetLastError();
    return std::nullopt;
  }
  HANDLE raw = nullptr;
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  *error = GetLastError();
  EXPECT_TRUE(RevertToSelf());
  if (!opened) return std::nullopt;
  ScopedHandle token(raw);
  SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof(level),
                                  &size));
  return level;
}

// A pipe the broker opens for a target grants its server no more than anonymous
// impersonation.
TEST_F(FilesystemDispatcherTest, PipesAreOpenedWithAnonymousQualityOfService) {
  const std::wstring leaf = L"kestrel-forwarding-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring pipe_name = L"\\\\.\\pipe\\" + leaf;
  MakeRouter({{0, L"\\??\\pipe\\kestrel-forwarding-*"}});
  auto make_server = [&] {
    return ScopedHandle(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
  };

  // What this system does with a client's own anonymous quality of service.
  ScopedHandle control_server = make_server();
  ASSERT_TRUE(control_server.is_valid());
  ScopedHandle control(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                                   nullptr));
  ASSERT_TRUE(control.is_valid());
  DWORD control_error = 0;
  const std::optional<SECURITY_IMPERSONATION_LEVEL> control_level =
      ServerSideLevel(control_server.get(), control.get(), &control_error);
  control.Close();
  control_server.Close();

  ScopedHandle server = make_server();
  ASSERT_TRUE(server.is_valid());
  const Served served = Create(L"\\??\\pipe\\" + leaf,
                               GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, kFileOpen,
                               kSynchronousIo);
  ASSERT_TRUE(served.found);
  ASSERT_EQ(served.answer.status, 0u);
  ScopedHandle client(reinterpret_cast<HANDLE>(served.answer.handle));
  DWORD error = 0;
  const std::optional<SECURITY_IMPERSONATION_LEVEL> level =
      ServerSideLevel(server.get(), client.get(), &error);
  if (control_level && *control_level != SecurityAnonymous) {
    // Wine keeps no client quality of service on pipes: even a client that asks for
    // anonymous impersonation itself is impersonated in full. The broker's open can
    // only be compared with that.
    EXPECT_TRUE(sandbox::test::RunningUnderWine());
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, *control_level);
    GTEST_SKIP() << "this system ignores a pipe client's quality of service (level "
                 << *control_level << ")";
  }
  if (!level) {
    // Windows refuses to open an anonymous token at all.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANT_OPEN_ANONYMOUS));
    EXPECT_EQ(control_error, static_cast<DWORD>(ERROR_CANT_OPEN_ANONYMOUS));
    return;
  }
  EXPECT_EQ(*level, SecurityAnonymous);
}

}  // namespace
}  // namespace sandbox
