// The interceptors' own behaviour, in this process: each is called directly with a
// fake unpatched entry point in the table, so that the arguments that reach the system
// function can be seen. (interception_installer_win_test.cc runs them in patched
// children against the real system functions.)
#include "sandbox/win/src/target/interceptors_win.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kFakeStatus = static_cast<NTSTATUS>(0xC0000BAD);

// What the fake system functions saw.
struct Seen {
  int calls = 0;
  uint64_t args[10] = {};
};
Seen g_seen;

// Puts `fake` at `id` in the table of unpatched entry points for the object's life.
class ScopedFakeEntryPoint {
 public:
  ScopedFakeEntryPoint(uint32_t id, void* fake) : id_(id), previous_(g_original_entry_points[id]) {
    g_original_entry_points[id] = fake;
    g_seen = Seen();
  }
  ~ScopedFakeEntryPoint() { g_original_entry_points[id_] = previous_; }

 private:
  uint32_t id_;
  void* previous_;
};

template <typename... Args>
NTSTATUS NTAPI Record(Args... args) {
  ++g_seen.calls;
  const uint64_t values[] = {(uint64_t)(args)...};
  for (size_t i = 0; i < sizeof...(Args); ++i) g_seen.args[i] = values[i];
  return kFakeStatus;
}

class InterceptorsTest : public testing::Test {
 protected:
  void TearDown() override { ResetTargetStateForTesting(); }
};

TEST_F(InterceptorsTest, SettingTheImpersonationTokenIsIgnoredUntilReverting) {
  struct Case {
    int state;
    ULONG info_class;
    bool reaches_system;
  } cases[] = {
      {0, kThreadImpersonationTokenClass, false}, {1, kThreadImpersonationTokenClass, false},
      {2, kThreadImpersonationTokenClass, true},  {3, kThreadImpersonationTokenClass, true},
      {0, 0x11, true},  // ThreadHideFromDebugger
      {1, 0, true},     // ThreadBasicInformation (refused by the system, not by us)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " class " << c.info_class);
    ResetTargetStateForTesting();
    RaiseTargetState(c.state);
    ScopedFakeEntryPoint fake(kNtSetInformationThreadId,
                              reinterpret_cast<void*>(&Record<HANDLE, ULONG, PVOID, ULONG>));
    HANDLE token = reinterpret_cast<HANDLE>(0x1234);
    const uint64_t before = InterceptorCallCount(kNtSetInformationThreadId);
    const NTSTATUS status = TargetNtSetInformationThread(
        reinterpret_cast<HANDLE>(0x88), static_cast<THREADINFOCLASS>(c.info_class), &token,
        sizeof(token));
    EXPECT_EQ(InterceptorCallCount(kNtSetInformationThreadId), before + 1);
    if (c.reaches_system) {
      EXPECT_EQ(status, kFakeStatus);
      ASSERT_EQ(g_seen.calls, 1);
      EXPECT_EQ(g_seen.args[0], 0x88u);
      EXPECT_EQ(g_seen.args[1], c.info_class);
      EXPECT_EQ(g_seen.args[2], reinterpret_cast<uint64_t>(&token));
      EXPECT_EQ(g_seen.args[3], sizeof(token));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(g_seen.calls, 0);
    }
  }
}

TEST_F(InterceptorsTest, ThreadTokensOpenAsSelfOnlyOnceReverting) {
  struct Case {
    int state;
    BOOLEAN asked;
    uint64_t passed;
  } cases[] = {
      {0, TRUE, 0}, {1, TRUE, 0}, {2, TRUE, 1}, {3, TRUE, 1}, {0, FALSE, 0}, {3, FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " open-as-self " << int{c.asked});
    ResetTargetStateForTesting();
    RaiseTargetState(c.state);
    HANDLE token = nullptr;
    {
      ScopedFakeEntryPoint fake(
          kNtOpenThreadTokenId,
          reinterpret_cast<void*>(&Record<HANDLE, ACCESS_MASK, BOOLEAN, PHANDLE>));
      EXPECT_EQ(TargetNtOpenThreadToken(reinterpret_cast<HANDLE>(0x44), TOKEN_QUERY, c.asked,
                                        &token),
                kFakeStatus);
      ASSERT_EQ(g_seen.calls, 1);
      EXPECT_EQ(g_seen.args[0], 0x44u);
      EXPECT_EQ(g_seen.args[1], static_cast<uint64_t>(TOKEN_QUERY));
      EXPECT_EQ(g_seen.args[2], c.passed);
      EXPECT_EQ(g_seen.args[3], reinterpret_cast<uint64_t>(&token));
    }
    {
      ScopedFakeEntryPoint fake(
          kNtOpenThreadTokenExId,
          reinterpret_cast<void*>(&Record<HANDLE, ACCESS_MASK, BOOLEAN, ULONG, PHANDLE>));
      EXPECT_EQ(TargetNtOpenThreadTokenEx(reinterpret_cast<HANDLE>(0x44), TOKEN_QUERY, c.asked,
                                          0x200, &token),
                kFakeStatus);
      ASSERT_EQ(g_seen.calls, 1);
      EXPECT_EQ(g_seen.args[2], c.passed);
      EXPECT_EQ(g_seen.args[3], 0x200u);
      EXPECT_EQ(g_seen.args[4], reinterpret_cast<uint64_t>(&token));
    }
  }
}

TEST_F(InterceptorsTest, OthersPassEveryArgumentThrough) {
  HANDLE out = nullptr;
  OBJECT_ATTRIBUTES attributes = {};
  CLIENT_ID client_id = {};
  PVOID base = nullptr;
  SIZE_T view_size = 0;
  LARGE_INTEGER offset = {};
  DWORD thread_id = 0;
  const auto p = [](const void* v) { return reinterpret_cast<uint64_t>(v); };
  struct Case {
    uint32_t id;
    void* fake;
    uint64_t (*call)();
    std::vector<uint64_t> args;
  };
  // Captureless calls: the values live in statics of this test.
  static HANDLE* s_out;
  static OBJECT_ATTRIBUTES* s_attributes;
  static CLIENT_ID* s_client_id;
  static PVOID* s_base;
  static SIZE_T* s_view_size;
  static LARGE_INTEGER* s_offset;
  static DWORD* s_thread_id;
  s_out = &out;
  s_attributes = &attributes;
  s_client_id = &client_id;
  s_base = &base;
  s_view_size = &view_size;
  s_offset = &offset;
  s_thread_id = &thread_id;
  const Case cases[] = {
      {kNtMapViewOfSectionId,
       reinterpret_cast<void*>(&Record<HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T,
                                       PLARGE_INTEGER, PSIZE_T, ULONG, ULONG, ULONG>),
       [] {
         return static_cast<uint64_t>(TargetNtMapViewOfSection(
             reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(0x20), s_base, 3, 0x4000,
             s_offset, s_view_size, 2, 0x1000000, PAGE_EXECUTE));
       },
       {0x10, 0x20, p(s_base), 3, 0x4000, p(s_offset), p(s_view_size), 2, 0x1000000,
        PAGE_EXECUTE}},
      {kNtUnmapViewOfSectionId, reinterpret_cast<void*>(&Record<HANDLE, PVOID>),
       [] {
         return static_cast<uint64_t>(TargetNtUnmapViewOfSection(
             reinterpret_cast<HANDLE>(0x30), reinterpret_cast<PVOID>(0x7000)));
       },
       {0x30, 0x7000}},
      {kNtOpenThreadId,
       reinterpret_cast<void*>(&Record<PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PCLIENT_ID>),
       [] {
         return static_cast<uint64_t>(
             TargetNtOpenThread(s_out, THREAD_QUERY_INFORMATION, s_attributes, s_client_id));
       },
       {p(s_out), THREAD_QUERY_INFORMATION, p(s_attributes), p(s_client_id)}},
      {kNtOpenProcessId,
       reinterpret_cast<void*>(&Record<PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PCLIENT_ID>),
       [] {
         return static_cast<uint64_t>(
             TargetNtOpenProcess(s_out, PROCESS_DUP_HANDLE, s_attributes, s_client_id));
       },
       {p(s_out), PROCESS_DUP_HANDLE, p(s_attributes), p(s_client_id)}},
      {kNtOpenProcessTokenId, reinterpret_cast<void*>(&Record<HANDLE, ACCESS_MASK, PHANDLE>),
       [] {
         return static_cast<uint64_t>(
             TargetNtOpenProcessToken(reinterpret_cast<HANDLE>(0x50), TOKEN_DUPLICATE, s_out));
       },
       {0x50, TOKEN_DUPLICATE, p(s_out)}},
      {kNtOpenProcessTokenExId,
       reinterpret_cast<void*>(&Record<HANDLE, ACCESS_MASK, ULONG, PHANDLE>),
       [] {
         return static_cast<uint64_t>(TargetNtOpenProcessTokenEx(
             reinterpret_cast<HANDLE>(0x50), TOKEN_QUERY, 0x200, s_out));
       },
       {0x50, TOKEN_QUERY, 0x200, p(s_out)}},
      {kCreateThreadId,
       reinterpret_cast<void*>(
           &Record<LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                   LPDWORD>),
       [] {
         return reinterpret_cast<uint64_t>(TargetCreateThread(
             nullptr, 0x10000, reinterpret_cast<LPTHREAD_START_ROUTINE>(0x9000),
             reinterpret_cast<LPVOID>(0x77), CREATE_SUSPENDED, s_thread_id));
       },
       {0, 0x10000, 0x9000, 0x77, CREATE_SUSPENDED, p(s_thread_id)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ScopedFakeEntryPoint fake(c.id, c.fake);
    const uint64_t before = InterceptorCallCount(c.id);
    // The fake's NTSTATUS comes back (as a handle value for CreateThread).
    EXPECT_EQ(static_cast<uint32_t>(c.call()), static_cast<uint32_t>(kFakeStatus));
    EXPECT_EQ(InterceptorCallCount(c.id), before + 1);
    ASSERT_EQ(g_seen.calls, 1);
    for (size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(g_seen.args[i], c.args[i]) << "argument " << i;
    }
  }
}

TEST_F(InterceptorsTest, AddressTable) {
  std::set<const void*> addresses;
  for (uint32_t id = 0; id < kMaxInterceptorIds; ++id) {
    SCOPED_TRACE(id);
    const bool built_in = id <= kNtCreateSectionId;
    const void* address = InterceptorAddress(id);
    EXPECT_EQ(address != nullptr, built_in);
    if (address) {
      EXPECT_TRUE(addresses.insert(address).second) << "shared with another id";
    }
  }
  EXPECT_EQ(InterceptorAddress(kNtOpenThreadId),
            reinterpret_cast<const void*>(&TargetNtOpenThread));
  EXPECT_EQ(InterceptorAddress(kNtCreateSectionId),
            reinterpret_cast<const void*>(&TargetNtCreateSection));
  EXPECT_EQ(InterceptorAddress(kGetStockObjectId),
            reinterpret_cast<const void*>(&TargetGetStockObject));
  EXPECT_EQ(InterceptorCallCount(kMaxInterceptorIds), 0u);
}

}  // namespace
}  // namespace sandbox
