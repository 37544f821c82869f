// Message layout, the pipe's security descriptors and the client-side transaction.
#include "faultbay/util/win/registration_protocol_win.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/win/pipe_server_instance_win.h"

#include <sddl.h>

namespace faultbay {
namespace {

using base::win::ScopedHandle;

// Tests the request bytes, both security descriptors and the pipe functions against real named
// pipes on the local machine. Where a server is needed, the test creates the instance with
// CreatePipeInstance and plays the handler on a second thread, while the test thread calls
// SendToHandlerServer as a client would. Tests that touch a pipe take a fresh name from
// UniquePipeName, so that they don't meet the instances of another test or of a parallel run.
// RunningOnWine is asked only once a pipe flag turns out to have had no effect, so on Windows the
// same checks stay strict.
std::wstring UniquePipeName() {
  uint64_t random = 0;
  SecureRandomBytes(&random, sizeof(random));
  return L"\\\\.\\pipe\\faultbay_protocol_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(random);
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool RunningOnWine() {
  // ntdll is mapped into each Windows process, and GetModuleHandleW takes no reference, so there
  // is nothing to release.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(RegistrationProtocolTest, RequestBytesAreLittleEndianAndPacked) {
  // The bytes within each argument differ, and so do the arguments, so swapped fields or a
  // reversed byte order can't go unnoticed.
  HandlerRequest request = HandlerRequest::Register(0x11223344, 0x0102030405060708ull,
                                                    0x1112131415161718ull, 0x2122232425262728ull);
  // 3 * 4 + 3 * 8 = 36 bytes. The first 64-bit field starts at offset 12; without the packing it
  // would be aligned to 16 and the comparison would fail.
  const uint8_t expected[36] = {
      0x00, 0x00, 0x00, 0x00,                          // type 0
      0x01, 0x00, 0x00, 0x00,                          // version 1
      0x44, 0x33, 0x22, 0x11,                          // pid
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // crash handoff
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // dump handoff
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // critical section
  };
  EXPECT_EQ(memcmp(&request, expected, sizeof(expected)), 0);

  HandlerRequest shutdown = HandlerRequest::Shutdown(0xA1A2A3A4A5A6A7A8ull);
  // The type takes bytes 0 to 3 and the token bytes 4 to 11, lowest byte first.
  const uint8_t expected_shutdown[12] = {0x01, 0, 0, 0, 0xA8, 0xA7, 0xA6, 0xA5,
                                         0xA4, 0xA3, 0xA2, 0xA1};
  EXPECT_EQ(memcmp(&shutdown, expected_shutdown, sizeof(expected_shutdown)), 0);
  // The remaining 24 bytes, 12 to 35, have to be zero: the whole request is sent, so leftover
  // stack contents would reach the other process.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&shutdown) + 12, 24), std::string(24, '\0'));

  HandlerRequest ping = HandlerRequest::Ping();
  const uint8_t expected_ping[4] = {0x02, 0, 0, 0};
  EXPECT_EQ(memcmp(&ping, expected_ping, 4), 0);
  // For a ping everything behind the type is zero: 4 + 32 = 36 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ping) + 4, 32), std::string(32, '\0'));
}

// The fallback descriptor, byte for byte, and what Windows makes of it.
TEST(RegistrationProtocolTest, FallbackSecurityDescriptor) {
  size_t size = 0;
  const void* descriptor = GetFallbackSecurityDescriptorForNamedPipeInstance(&size);
  // Written out again instead of taken from the implementation, so a change to the built-in array
  // alone makes the test fail.
  const uint8_t expected[] = {
      0x01, 0x00, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
      0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,  // SACL
      0x11, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,  // label ACE, mask 0
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,  // S-1-16-0
  };
  // Has to stop the test on a mismatch, because the comparison below reads `size` bytes from both
  // arrays.
  ASSERT_EQ(size, sizeof(expected));
  EXPECT_EQ(memcmp(descriptor, expected, size), 0);

  PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  // Windows works the length out from the parts: a 20-byte header, an 8-byte ACL header and a
  // 20-byte ACE make 48.
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  // Starts as TRUE so that the FALSE expected below must have come from the call.
  BOOL present = TRUE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // A missing DACL is not an empty one: Windows grants full access without a DACL and denies it to
  // everyone with an empty one.
  EXPECT_FALSE(present);
  PACL sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_EQ(sacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  wchar_t* sid_text = nullptr;
  // SidStart is the first DWORD of a SID stored inside the ACE, so its address serves as the SID
  // pointer.
  ASSERT_TRUE(ConvertSidToStringSidW(&label->SidStart, &sid_text));
  // The conversion allocates the text with LocalAlloc. The owner frees it at the end of the scope,
  // after `sid_text` was last used.
  base::win::ScopedLocalMemory<wchar_t> owned_sid_text(sid_text);
  EXPECT_STREQ(sid_text, L"S-1-16-0");
}

// The descriptor that pipes really get: system, application packages and the current
// user in the DACL, the untrusted label in the SACL.
TEST(RegistrationProtocolTest, PipeSecurityDescriptorGrantsExpectedTrustees) {
  size_t size = 0;
  const void* descriptor = GetSecurityDescriptorForNamedPipeInstance(&size);
  ASSERT_TRUE(descriptor);
  // The descriptor is a function-local static, so a second call has to return the same address; a
  // rebuilt one would lie elsewhere.
  EXPECT_EQ(GetSecurityDescriptorForNamedPipeInstance(nullptr), descriptor) << "built once";
  PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  ASSERT_TRUE(IsValidSecurityDescriptor(sd));
  // The fallback has no DACL, so the trustees looked for below could not be found in it.
  if (descriptor == GetFallbackSecurityDescriptorForNamedPipeInstance(nullptr)) {
    GTEST_SKIP() << "the system could not build the descriptor; the fallback is in use";
  }
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &text,
      nullptr));
  base::win::ScopedLocalMemory<wchar_t> owned_text(text);
  std::wstring sddl = text;

  HANDLE token_handle = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle));
  ScopedHandle token(token_handle);
  // Room for the TOKEN_USER header and the SID that it points to, which GetTokenInformation puts
  // into the same buffer. A SID takes at most 68 bytes.
  uint8_t user_buffer[256];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user_buffer, sizeof(user_buffer),
                                  &length));
  wchar_t* user_sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid,
                                     &user_sid));
  base::win::ScopedLocalMemory<wchar_t> owned_user_sid(user_sid);
  std::wstring user = user_sid;

  // Narrowing character by character is enough here, because SDDL text is ASCII.
  SCOPED_TRACE(testing::Message() << "descriptor: " << std::string(sddl.begin(), sddl.end()));
  // The closing parenthesis ties the match to the trustee, the last field of an access ACE. It
  // also keeps a longer SID that merely begins with the user's SID from matching further down.
  EXPECT_NE(sddl.find(L"SY)"), std::wstring::npos);
  // A writer may use the alias AC or spell the SID out; both name all application packages.
  EXPECT_TRUE(sddl.find(L";AC)") != std::wstring::npos ||
              sddl.find(L"S-1-15-2-1)") != std::wstring::npos);
  EXPECT_NE(sddl.find(user + L")"), std::wstring::npos);

  // The label, read from the SACL itself (Wine's SDDL writer leaves labels out).
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
  ASSERT_TRUE(present && sacl);
  ASSERT_EQ(sacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  wchar_t* sid_text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(&label->SidStart, &sid_text));
  base::win::ScopedLocalMemory<wchar_t> owned_sid_text(sid_text);
  EXPECT_STREQ(sid_text, L"S-1-16-0");
}

TEST(RegistrationProtocolTest, PipeInstancesHaveTheProtocolShape) {
  std::wstring name = UniquePipeName();
  // Has to come before the others: with `first_instance` true, creation fails once the name has an
  // instance.
  ScopedHandle first(CreatePipeInstance(name, /*first_instance=*/true));
  ASSERT_TRUE(first.is_valid());
  ScopedHandle second(CreatePipeInstance(name, /*first_instance=*/false));
  ASSERT_TRUE(second.is_valid());
  // At most two instances.
  ScopedHandle third(CreatePipeInstance(name, /*first_instance=*/false));
  // The limit is kPipeMaxInstances, so the third creation fails while `first` and `second` are
  // still open.
  EXPECT_FALSE(third.is_valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  // The first instance's handle is inheritable (it goes to a launched handler), the
  // other's is not.
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(first.get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(GetHandleInformation(second.get(), &flags));
  // CreatePipeInstance passes security attributes, and with them bInheritHandle, for the first
  // instance only.
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);

  DWORD type = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(first.get(), &type, &out_size, &in_size, &max_instances));
  EXPECT_TRUE(type & PIPE_TYPE_MESSAGE);
  EXPECT_TRUE(type & PIPE_SERVER_END);
  EXPECT_EQ(max_instances, 2u);
  EXPECT_EQ(out_size, 512u);
  EXPECT_EQ(in_size, 512u);

  // Remote clients are refused. The flag is kept in the pipe's local information
  // (FilePipeLocalInformation's pipe type, FILE_PIPE_REJECT_REMOTE_CLIENTS = 2).
  struct PipeLocalInformation {
    ULONG named_pipe_type;
    ULONG named_pipe_configuration;
    ULONG maximum_instances;
    ULONG current_instances;
    ULONG inbound_quota;
    ULONG read_data_available;
    ULONG outbound_quota;
    ULONG write_quota_available;
    ULONG named_pipe_state;
    ULONG named_pipe_end;
  };
  // Mirrors the system's IO_STATUS_BLOCK: the pointer in the union makes the first member
  // pointer-sized, so `information` lies at offset 8 in a 64-bit build.
  struct IoStatusBlock {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using QueryFunction = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, ULONG);
  // Looked up by name at run time, so the test needs no import library for ntdll.
  const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  ASSERT_TRUE(query);
  constexpr ULONG kFilePipeLocalInformation = 24;
  constexpr ULONG kMessageType = 1;
  constexpr ULONG kRejectRemoteClients = 2;
  // Both instances are asked, since CreatePipeInstance passes kPipeMode for each of them.
  for (HANDLE instance : {first.get(), second.get()}) {
    PipeLocalInformation local = {};
    IoStatusBlock io = {};
    // 0 is STATUS_SUCCESS. On any other status `local` may still be all zero, and the flag checks
    // would mean nothing.
    ASSERT_EQ(query(instance, &io, &local, sizeof(local), kFilePipeLocalInformation), 0);
    printf("pipe type read back: 0x%lx\n", local.named_pipe_type);
    EXPECT_TRUE(local.named_pipe_type & kMessageType);
    // Excused only if the flag is missing and this is Wine. On Windows a missing flag goes on to
    // the check below and fails there.
    if (!(local.named_pipe_type & kRejectRemoteClients) && RunningOnWine()) {
      printf("Wine does not keep the reject-remote-clients flag\n");
      continue;
    }
    EXPECT_TRUE(local.named_pipe_type & kRejectRemoteClients);
  }
}

// Both instances are opened for overlapped I/O, so that the server can bound its
// waits on a client; the client's end is its own business and stays synchronous, and
// the protocol's exchange works across the two.
TEST(RegistrationProtocolTest, PipeInstancesAreOverlappedAndClientsTransactAsUsual) {
  std::wstring name = UniquePipeName();
  for (bool first_instance : {true, false}) {
    SCOPED_TRACE(first_instance ? "first instance" : "second instance");
    ScopedHandle instance(CreatePipeInstance(name, first_instance));
    ASSERT_TRUE(instance.is_valid());
    // Compared with a filled optional, so an empty result fails just as `false` does.
    EXPECT_EQ(PipeServerInstance::IsOverlappedHandle(instance.get()), std::optional<bool>(true));

    // Never signalled in this test. Declared before `server`, it is destroyed after it, so the
    // event outlives the object that was given its handle.
    ScopedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    PipeServerInstance server(std::move(instance), stop.get());
    // Written by the server thread and read here only after join(), so it needs no lock.
    struct Answered {
      bool ok = false;
      HandlerRequest request = {};
    } answered;
    // Captures locals by reference, which holds only because join() comes before the end of the
    // loop body.
    std::thread server_thread([&] {
      DWORD read = 0;
      // An early return leaves `ok` false, which the test thread reports after the join.
      if (server.Connect() != PipeServerInstance::Result::kOk) return;
      if (server.Read(&answered.request, sizeof(answered.request), &read, 5000) !=
              PipeServerInstance::Result::kOk ||
          read != sizeof(answered.request)) {
        return;
      }
      // Twelve different bytes, so that each reply field gets its own value and a shifted field
      // shows.
      const uint8_t reply[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      answered.ok = server.Write(reply, sizeof(reply), 5000) == PipeServerInstance::Result::kOk;
    });
    RegistrationReply reply;
    // Expects instead of asserting: an assertion would leave the function before join(), and
    // destroying a joinable std::thread ends the process.
    EXPECT_TRUE(SendToHandlerServer(name, HandlerRequest::Ping(), &reply));
    server_thread.join();
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.request.type, static_cast<uint32_t>(HandlerRequestType::kPing));
    // Bytes 01 02 03 04 read as a little-endian number give 0x04030201. The third field starts at
    // offset 8 and so holds 09 0A 0B 0C.
    EXPECT_EQ(reply.request_crash_dump_event, 0x04030201u);
    EXPECT_EQ(reply.non_crash_dump_completed_event, 0x0C0B0A09u);
  }
}

// Nobody can slip in ahead of the handler: a name that already has an instance is
// refused to a "first" instance.
TEST(RegistrationProtocolTest, FirstInstanceRefusesATakenName) {
  std::wstring name = UniquePipeName();
  // With `first_instance` false a name that doesn't exist yet is created as well, so this call can
  // take the name ahead of the handler.
  ScopedHandle squatter(CreatePipeInstance(name, /*first_instance=*/false));
  ASSERT_TRUE(squatter.is_valid());
  ScopedHandle first(CreatePipeInstance(name, /*first_instance=*/true));
  // Saved at once, since the calls made by RunningOnWine could replace the last-error value.
  DWORD error = GetLastError();
  if (first.is_valid() && RunningOnWine()) {
    GTEST_SKIP() << "Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a 'first' instance of a "
                    "taken name is created";
  }
  EXPECT_FALSE(first.is_valid());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Whatever holds the server end, the exchange ends within its time-out: a pipe whose
// owner never reads (a process that took the handler's pipe and is no handler), and a
// pipe whose two instances stay taken by other clients.
TEST(RegistrationProtocolTest, ExchangeEndsWithinItsTimeOut) {
  constexpr DWORD kTimeoutMs = 1000;
  // The two cases wait in different places. With nobody reading, the client connects and its
  // pending transaction is cancelled; with both instances taken, it gets ERROR_PIPE_BUSY and waits
  // for a free instance.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "both instances taken" : "nobody reads");
    const std::wstring name = UniquePipeName();
    ScopedHandle instances[2] = {ScopedHandle(CreatePipeInstance(name, true)),
                                 ScopedHandle(CreatePipeInstance(name, false))};
    ASSERT_TRUE(instances[0].is_valid() && instances[1].is_valid());
    // Keeps the client ends open until the end of the loop body; closing one earlier would change
    // what the client under test finds.
    std::vector<ScopedHandle> holders;
    if (busy) {
      for (int i = 0; i < 2; ++i) {
        // Opening the name is enough to occupy an instance, even though the server end never calls
        // ConnectNamedPipe.
        holders.emplace_back(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holders.back().is_valid());
      }
    }
    const ULONGLONG start = GetTickCount64();
    RegistrationReply reply;
    EXPECT_FALSE(SendToHandlerServer(name, HandlerRequest::Ping(), &reply, kTimeoutMs));
    const ULONGLONG elapsed = GetTickCount64() - start;
    // The lower bound shows that the client really waited and didn't fail at once. The tick count
    // advances in coarse steps, so 950 ms already passes.
    EXPECT_GE(elapsed + 50, kTimeoutMs);
    // Allows two seconds for a loaded machine: anything below 3000 ms passes.
    EXPECT_LT(elapsed, kTimeoutMs + 2000);
  }
}

// A missing pipe gives an error other than ERROR_PIPE_BUSY, so the client returns at once and
// doesn't use up its default five seconds.
TEST(RegistrationProtocolTest, SendToMissingServerFails) {
  RegistrationReply reply;
  EXPECT_FALSE(SendToHandlerServer(UniquePipeName(), HandlerRequest::Ping(), &reply));
}

// A server that answers with the wrong length is a failed exchange.
TEST(RegistrationProtocolTest, ShortAnswerIsAFailure) {
  std::wstring name = UniquePipeName();
  // One instance serves all three cases in turn, so each case has to leave it disconnected for the
  // next client.
  ScopedHandle pipe(CreatePipeInstance(name, /*first_instance=*/true));
  ASSERT_TRUE(pipe.is_valid());
  struct Case {
    const char* name;
    DWORD answer_size;
    // Only an answer of exactly sizeof(RegistrationReply) = 12 bytes counts. Eight bytes arrive as
    // a complete but shorter message and fail the length check; with no answer the transaction
    // itself fails.
    bool expect_ok;
  } cases[] = {{"twelve bytes", 12, true}, {"eight bytes", 8, false}, {"nothing", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE server_end = pipe.get();
    DWORD answer_size = c.answer_size;
    struct Args {
      // Passed by address, because a lambda without captures is what converts to the plain
      // function pointer that CreateThread takes. It lives in the loop body, which waits for the
      // thread before it ends.
      HANDLE pipe;
      DWORD answer_size;
    } args{server_end, answer_size};
    ScopedHandle thread(CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* a = static_cast<Args*>(p);
          if (!ConnectNamedPipe(a->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            return 1;
          }
          HandlerRequest request;
          DWORD read = 0;
          ReadFile(a->pipe, &request, sizeof(request), &read, nullptr);
          uint8_t answer[12] = {};
          DWORD written = 0;
          if (a->answer_size) WriteFile(a->pipe, answer, a->answer_size, &written, nullptr);
          else Sleep(100);
          // Disconnects without closing, so that the same handle can accept the client of the next
          // case.
          DisconnectNamedPipe(a->pipe);
          // The exit code tells the failures apart: 1 for a failed connection, 2 for a request
          // that was not 36 bytes long.
          return read == sizeof(request) ? 0 : 2;
        },
        &args, 0, nullptr));
    ASSERT_TRUE(thread.is_valid());
    RegistrationReply reply;
    EXPECT_EQ(SendToHandlerServer(name, HandlerRequest::Ping(), &reply), c.expect_ok);
    // Comes before the exit code is read, since a running thread would report STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
    // Starts with a value that the thread never returns, so a failed GetExitCodeThread can't pass
    // for success.
    DWORD code = 9;
    GetExitCodeThread(thread.get(), &code);
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace
}  // namespace faultbay
