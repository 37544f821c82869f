// The section interceptors in real children of this test executable: export-table
// patching of a DLL loaded after start (a child set up with the installer directly),
// and, through the broker, modules that must not load, the GDI start-up replacements,
// PermitDllFile's inherited section handed out by NtCreateSection, and CreateThread
// with CSRSS disconnected.
#include "sandbox/win/src/target/section_interceptors_win.h"
#include "sandbox/win/src/test/target_spawn_win.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_module_win.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/platform/nt_memory_functions_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target/create_thread_interceptor_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/mapped_image_exports.h"
#include "sandbox/win/src/target/module_export_patcher_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

#include <winternl.h>

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// The interceptor id the test's own export-table interceptor uses: the one entry of
// the table that no interceptor of the executable takes.
constexpr uint32_t kTestInterceptorId = 19;
static_assert(kTestInterceptorId >= kInterceptorIdCount && kTestInterceptorId < kMaxInterceptorIds);

constexpr wchar_t kTestDll[] = L"export_patch_test.dll";

using ValueFunction = uint32_t (*)(uint32_t);

uint64_t g_test_interceptor_calls = 0;

// Stands in front of export_patch_test.dll's ExportPatchTestValue: reaches the original
// through its entry point and adds 1000, so the caller sees which code ran.
uint32_t TestValueInterceptor(uint32_t x) {
  ++g_test_interceptor_calls;
  auto original = reinterpret_cast<ValueFunction>(g_original_entry_points[kTestInterceptorId]);
  return original(x) + 1000;
}

// --- Reports: "key value" lines written by a child, read by the test -----------------

class Report {
 public:
  template <typename T>
  void Add(const std::string& key, T value) {
    out_ << key << " " << static_cast<uint64_t>(value) << "\n";
  }
  bool WriteTo(const std::wstring& path) const {
    return kestrel_test::WriteFileBytes(path, out_.str());
  }

 private:
  std::ostringstream out_;
};

std::map<std::string, uint64_t> ReadReport(const std::wstring& path) {
  std::map<std::string, uint64_t> values;
  const auto text = kestrel_test::ReadFileBytes(path);
  if (!text) return values;
  std::istringstream in(*text);
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) values[key] = value;
  return values;
}

uint64_t ImageSize(const void* base) {
  const auto* bytes = static_cast<const uint8_t*>(base);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

uint64_t AsNumber(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <typename R, typename... A>
uint64_t AsNumber(R (*f)(A...)) {
  return reinterpret_cast<uint64_t>(f);
}

// The slot's first 12 bytes as the jump they hold, or 0 when they hold none.
uint64_t JumpTarget(const uint8_t* at) {
  if (at[0] != 0x48 || at[1] != 0xB8 || at[10] != 0xFF || at[11] != 0xE0) return 0;
  uint64_t destination = 0;
  memcpy(&destination, at + 2, 8);
  return destination;
}

template <typename Function>
Function Ntdll(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

ACCESS_MASK GrantedAccess(HANDLE handle) {
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  ULONG returned = 0;
  if (Ntdll<NtQueryObjectFunction>("NtQueryObject")(handle, 0, &info, sizeof(info),
                                                     &returned) < 0) {
    return 0;
  }
  return info.GrantedAccess;
}

// --- Children -------------------------------------------------------------------------

// args: report path, DLL path. The installer described ExportPatchTestValue (with the
// test interceptor) and a function the DLL lacks.
KESTREL_CHILD_MAIN(ExportPatchChild) {
  Report report;
  report.Add("kernel32_seen", Kernel32MappingSeen());
  HMODULE module = LoadLibraryW(args.at(1).c_str());
  report.Add("loaded", module != nullptr);
  if (module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* slot = static_cast<const uint8_t*>(g_original_entry_points[kTestInterceptorId]);
    report.Add("slot_set", slot != nullptr);
    ImageExport entry;
    const bool found = FindImageExport(base, ImageSize(base), "ExportPatchTestValue", 20,
                                       &entry) == ImageExportStatus::kOk;
    report.Add("table_entry_is_slot", found && base + entry.function_rva == slot + 12);
    auto value = reinterpret_cast<ValueFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "ExportPatchTestValue")));
    report.Add("get_proc_address_is_slot", slot && AsNumber(value) == AsNumber(slot + 12));
    const uint64_t before = g_test_interceptor_calls;
    report.Add("value_of_5", value ? value(5) : 0);
    report.Add("interceptor_calls", g_test_interceptor_calls - before);
    if (slot) {
      const uint64_t original = JumpTarget(slot);
      report.Add("original_inside_module",
                 original > AsNumber(base) && original < AsNumber(base) + ImageSize(base));
      report.Add("interceptor_jump", JumpTarget(slot + 12) == AsNumber(&TestValueInterceptor));
      report.Add("original_of_5", reinterpret_cast<ValueFunction>(const_cast<uint8_t*>(slot))(5));
    }
    auto other = reinterpret_cast<ValueFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "ExportPatchTestOther")));
    report.Add("other_unpatched",
               AsNumber(other) > AsNumber(base) && AsNumber(other) < AsNumber(base) + ImageSize(base));
    const void* block = nullptr;
    report.Add("patch_status", static_cast<uint32_t>(ModuleExportPatchStatus(base, &block)));
    const uint64_t b = AsNumber(block);
    report.Add("block_is_slot_block", slot && b + kModuleThunkHeaderSize == AsNumber(slot));
    report.Add("block_near_module", b >= ((AsNumber(base) + 0xFFFF) & ~uint64_t{0xFFFF}) &&
                                        b < AsNumber(base) + (uint64_t{2} << 30));
    MEMORY_BASIC_INFORMATION info = {};
    if (block && VirtualQuery(block, &info, sizeof(info)) == sizeof(info)) {
      report.Add("block_protect", info.Protect);
      const auto* header = static_cast<const ModuleThunkBlockHeader*>(block);
      report.Add("header_size", header->block_size);
      report.Add("header_used", header->bytes_used);
      report.Add("header_base_is_module", header->module_base == AsNumber(base));
    }
    report.Add("freed", FreeLibrary(module));
    report.Add("status_after_unload",
               static_cast<uint32_t>(ModuleExportPatchStatus(base, nullptr)));
    if (block && VirtualQuery(block, &info, sizeof(info)) == sizeof(info)) {
      report.Add("block_state_after_unload", info.State);
    }
  }
  return report.WriteTo(args.at(0)) ? 0 : 3;
}

// args: report path, the renamed copy of the test DLL, the test DLL.
KESTREL_CHILD_MAIN(UnloadChild) {
  Report report;
  SetLastError(0);
  HMODULE msimg32 = LoadLibraryW(L"msimg32.dll");
  report.Add("msimg32_loaded", msimg32 != nullptr);
  // The mapping itself, as the loader makes it.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring path = std::wstring(system, length) + L"\\msimg32.dll";
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  HANDLE section = nullptr;
  const NTSTATUS created = Ntdll<NtCreateSectionFunction>("NtCreateSection")(
      &section, SECTION_MAP_READ | SECTION_MAP_EXECUTE | SECTION_QUERY, nullptr, nullptr,
      PAGE_EXECUTE_READ, SEC_IMAGE, file.get());
  report.Add("section_created", created >= 0);
  if (created >= 0) {
    ScopedHandle owned(section);
    void* base = nullptr;
    SIZE_T size = 0;
    const NTSTATUS mapped = Ntdll<NtMapViewOfSectionFunction>("NtMapViewOfSection")(
        section, GetCurrentProcess(), &base, 0, 0, nullptr, &size, 1, 0, PAGE_EXECUTE_READ);
    report.Add("map_status", static_cast<uint32_t>(mapped));
    report.Add("map_base_null", base == nullptr);
  }
  // Only executable image mappings are looked at: the same file as data loads.
  const base::win::ScopedModule as_data(
      LoadLibraryExW(L"msimg32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE));
  report.Add("msimg32_as_data_loaded", as_data.is_valid());
  report.Add("renamed_loaded", LoadLibraryW(args.at(1).c_str()) != nullptr);
  report.Add("other_loaded", LoadLibraryW(args.at(2).c_str()) != nullptr);
  return report.WriteTo(args.at(0)) ? 0 : 3;
}

// args: report path.
KESTREL_CHILD_MAIN(GdiChild) {
  Report report;
  HMODULE gdi32 = LoadLibraryW(L"gdi32.dll");
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  report.Add("libraries", gdi32 && user32);
  if (gdi32 && user32) {
    using GetStockObjectFunction = HGDIOBJ(WINAPI*)(int);
    using RegisterClassWFunction = ATOM(WINAPI*)(const WNDCLASSW*);
    using GdiDllInitializeFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
    auto stock = reinterpret_cast<GetStockObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(gdi32, "GetStockObject")));
    auto register_class = reinterpret_cast<RegisterClassWFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "RegisterClassW")));
    auto initialize = reinterpret_cast<GdiDllInitializeFunction>(
        reinterpret_cast<void*>(GetProcAddress(gdi32, "GdiDllInitialize")));
    const uint64_t stock_calls = InterceptorCallCount(kGetStockObjectId);
    report.Add("stock_object", stock ? AsNumber(stock(WHITE_BRUSH)) : 99);
    report.Add("stock_calls", InterceptorCallCount(kGetStockObjectId) - stock_calls);
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.lpszClassName = L"SectionTestClass";
    const uint64_t register_calls = InterceptorCallCount(kRegisterClassWId);
    report.Add("register_class", register_class ? register_class(&window_class) : 99);
    report.Add("register_calls", InterceptorCallCount(kRegisterClassWId) - register_calls);
    report.Add("initialize_exported", initialize != nullptr);
    if (initialize) {
      const uint64_t initialize_calls = InterceptorCallCount(kGdiDllInitializeId);
      report.Add("initialize", initialize(gdi32, DLL_PROCESS_ATTACH, nullptr));
      report.Add("initialize_calls", InterceptorCallCount(kGdiDllInitializeId) - initialize_calls);
    }
  }
  return report.WriteTo(args.at(0)) ? 0 : 3;
}

// What reached the system's NtCreateSection while the test watched (see SectionChild).
void* g_system_create_section = nullptr;
int g_system_image_requests = 0;
ULONG g_system_image_protection = 0;

NTSTATUS NTAPI WatchedCreateSection(PHANDLE section, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes, PLARGE_INTEGER maximum_size,
                                    ULONG protection, ULONG allocation, HANDLE file) {
  if (allocation == SEC_IMAGE) {
    ++g_system_image_requests;
    g_system_image_protection = protection;
  }
  return reinterpret_cast<NtCreateSectionFunction>(g_system_create_section)(
      section, access, attributes, maximum_size, protection, allocation, file);
}

// args: report path, the inherited section handle's value, the permitted DLL, another
// DLL.
KESTREL_CHILD_MAIN(SectionChild) {
  Report report;
  const HANDLE inherited = reinterpret_cast<HANDLE>(std::stoull(args.at(1)));
  report.Add("inherited_access", GrantedAccess(inherited));
  auto create = Ntdll<NtCreateSectionFunction>("NtCreateSection");
  struct Request {
    const char* name;
    const std::wstring& path;
    ULONG protection;
  } requests[] = {
      {"permitted", args.at(2), PAGE_EXECUTE},
      {"permitted_read", args.at(2), PAGE_EXECUTE_READ},
      {"other", args.at(3), PAGE_EXECUTE},
  };
  for (const Request& r : requests) {
    ScopedHandle file(CreateFileW(r.path.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    HANDLE section = nullptr;
    const uint64_t calls = InterceptorCallCount(kNtCreateSectionId);
    const NTSTATUS status =
        create(&section, SECTION_ALL_ACCESS, nullptr, nullptr, r.protection, SEC_IMAGE, file.get());
    const std::string name = r.name;
    report.Add(name + "_status", static_cast<uint32_t>(status));
    report.Add(name + "_calls", InterceptorCallCount(kNtCreateSectionId) - calls);
    if (status >= 0) {
      ScopedHandle owned(section);
      report.Add(name + "_is_inherited_handle", section == inherited);
      report.Add(name + "_access", GrantedAccess(section));
    }
  }
  // The loader's own request for the permitted DLL: put a watcher between the
  // interceptor and the system to see whether it reaches the system, and with what.
  g_system_create_section = g_original_entry_points[kNtCreateSectionId];
  g_original_entry_points[kNtCreateSectionId] = reinterpret_cast<void*>(&WatchedCreateSection);
  const uint64_t calls = InterceptorCallCount(kNtCreateSectionId);
  HMODULE loaded = LoadLibraryW(args.at(2).c_str());
  g_original_entry_points[kNtCreateSectionId] = g_system_create_section;
  report.Add("loader_loaded", loaded != nullptr);
  report.Add("loader_calls", InterceptorCallCount(kNtCreateSectionId) - calls);
  report.Add("loader_system_requests", g_system_image_requests);
  report.Add("loader_system_protection", g_system_image_protection);
  return report.WriteTo(args.at(0)) ? 0 : 3;
}

DWORD WINAPI SetEventThread(void* event) { return SetEvent(event) ? 0 : 1; }

// args: report path.
KESTREL_CHILD_MAIN(CreateThreadChild) {
  Report report;
  ScopedHandle ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  uint64_t calls = InterceptorCallCount(kCreateThreadId);
  DWORD id = 0;
  ScopedHandle thread(CreateThread(nullptr, 0, SetEventThread, ran.get(), 0, &id));
  report.Add("connected_thread", thread.is_valid());
  report.Add("connected_thread_ran",
             thread.is_valid() && WaitForSingleObject(ran.get(), 10000) == WAIT_OBJECT_0);
  report.Add("connected_thread_id", thread.is_valid() && GetThreadId(thread.get()) == id);
  report.Add("connected_calls", InterceptorCallCount(kCreateThreadId) - calls);
  // Disconnected: the system is not asked at all; what the broker may not make (a
  // thread with security attributes) is not made.
  RaiseTargetState(1);
  SetCsrssConnected(false);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
  calls = InterceptorCallCount(kCreateThreadId);
  const base::win::ScopedHandle refused(
      CreateThread(&attributes, 0, SetEventThread, ran.get(), 0, nullptr));
  report.Add("disconnected_with_attributes", refused.is_valid());
  report.Add("disconnected_calls", InterceptorCallCount(kCreateThreadId) - calls);
  return report.WriteTo(args.at(0)) ? 0 : 3;
}

// --- Helpers of the tests -------------------------------------------------------------

using sandbox::test::ExitCode;
using sandbox::test::OnSpawned;
using sandbox::test::SpawnOutcome;
using sandbox::test::TargetCommandLine;

class SectionInterceptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The first user32 call may pull explorer.exe into the next job under Wine; make
    // it before any job exists.
    GetProcessWindowStation();
    ASSERT_TRUE(dir_.ok());
    broker_ = std::make_unique<BrokerServicesBase>();
    delegate_ = new ThreadBrokerDelegate();
    ASSERT_EQ(broker_->Initialize(delegate_), 0);
  }
  void TearDown() override { broker_.reset(); }

  SandboxPolicy* LockdownPolicy() {
    SandboxPolicy* policy = broker_->NewPolicy("");
    EXPECT_EQ(policy->Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown), 0);
    EXPECT_EQ(policy->Config()->ConfigureJob(kJobLockdown, 0), 0);
    return policy;
  }

  SpawnOutcome Spawn(SandboxPolicy* policy, const std::wstring& command_line) {
    SpawnOutcome outcome;
    broker_->StartTarget(command_line.c_str(), policy, OnSpawned, &outcome);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (outcome.calls == 0 && GetTickCount64() < deadline) delegate_->RunReplies(500);
    return outcome;
  }

  // Spawns `child` with the report path first, runs it to its end and reads its report.
  std::map<std::string, uint64_t> RunTarget(SandboxPolicy* policy, const std::wstring& child,
                                            std::vector<std::wstring> args) {
    const std::wstring report = dir_.path() + L"\\" + child + L".txt";
    args.insert(args.begin(), report);
    SpawnOutcome outcome = Spawn(policy, TargetCommandLine(child, args));
    EXPECT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
    if (outcome.result.result != 0) return {};
    EXPECT_EQ(ResumeThread(outcome.thread.get()), 1u);
    EXPECT_EQ(WaitForSingleObject(outcome.process.get(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(outcome.process.get()), 0u);
    return ReadReport(report);
  }

  std::wstring TestDllPath() const { return kestrel_test::SelfDir() + kTestDll; }
  // A copy of the test DLL under another file name (its export name stays).
  std::wstring CopyOfTestDll(const wchar_t* name) {
    const std::wstring copy = dir_.path() + L"\\" + name;
    EXPECT_TRUE(CopyFileW(TestDllPath().c_str(), copy.c_str(), FALSE));
    return copy;
  }

  kestrel_test::ScopedTempDir dir_;
  std::unique_ptr<BrokerServicesBase> broker_;
  ThreadBrokerDelegate* delegate_ = nullptr;  // owned by the broker
};

struct Expected {
  const char* key;
  uint64_t value;
};

void ExpectReport(const std::map<std::string, uint64_t>& report,
                  std::initializer_list<Expected> expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.key);
    auto it = report.find(e.key);
    ASSERT_NE(it, report.end()) << "not reported";
    EXPECT_EQ(it->second, e.value) << std::hex << "0x" << it->second;
  }
}

// --- Tests ----------------------------------------------------------------------------

TEST_F(SectionInterceptionsTest, ExportOfADllLoadedLaterLeadsThroughItsSlot) {
  const std::wstring report_path = dir_.path() + L"\\export.txt";
  kestrel_test::SpawnOptions options;
  options.suspended = true;
  auto child = kestrel_test::SpawnChild("ExportPatchChild", {report_path, TestDllPath()}, options);
  ASSERT_TRUE(child);
  InterceptionInstaller installer(child->process());
  installer.AddInterception(kTestDll, "ExportPatchTestValue", InterceptionKind::kExportTable,
                            reinterpret_cast<const void*>(&TestValueInterceptor),
                            kTestInterceptorId);
  installer.AddInterception(kTestDll, "NoSuchExport", InterceptionKind::kExportTable,
                            reinterpret_cast<const void*>(&TestValueInterceptor),
                            kTestInterceptorId);
  ASSERT_EQ(installer.Install(), kSandboxOk);
  ASSERT_TRUE(ResolveSystemFunctions());
  ASSERT_EQ(CopyVariableToChild(child->process(), &g_system_functions, &g_system_functions,
                                sizeof(g_system_functions)),
            kSandboxOk);
  ASSERT_NE(ResumeThread(child->thread()), static_cast<DWORD>(-1));
  ASSERT_EQ(child->WaitForExit(30000), 0u);
  ExpectReport(ReadReport(report_path),
               {
                   {"kernel32_seen", 1},
                   {"loaded", 1},
                   {"slot_set", 1},
                   {"table_entry_is_slot", 1},
                   {"get_proc_address_is_slot", 1},
                   {"value_of_5", 1016},  // the interceptor, then the original
                   {"interceptor_calls", 1},
                   {"original_inside_module", 1},
                   {"interceptor_jump", 1},
                   {"original_of_5", 16},
                   {"other_unpatched", 1},
                   {"patch_status", 0xC000007A},  // STATUS_PROCEDURE_NOT_FOUND: NoSuchExport
                   {"block_is_slot_block", 1},
                   {"block_near_module", 1},
                   {"block_protect", PAGE_EXECUTE_READ},
                   {"header_size", 4096},
                   {"header_used", 32 + 2 * 64},
                   {"header_base_is_module", 1},
                   {"freed", 1},
                   {"status_after_unload", 0xC0000225},  // STATUS_NOT_FOUND: forgotten
                   {"block_state_after_unload", MEM_FREE},
               });
}

TEST_F(SectionInterceptionsTest, ModulesNamedForUnloadingAreUnmappedWhenMapped) {
  SandboxPolicy* policy = LockdownPolicy();
  // By export name (in other case) and by file name.
  policy->Config()->UnloadDllEarly(L"MSIMG32.DLL");
  policy->Config()->UnloadDllEarly(L"renamed_patch_test.dll");
  const std::wstring renamed = CopyOfTestDll(L"renamed_patch_test.dll");
  ExpectReport(RunTarget(policy, L"UnloadChild", {renamed, TestDllPath()}),
               {
                   {"msimg32_loaded", 0},
                   {"section_created", 1},
                   {"map_status", 0xC0000001},  // STATUS_UNSUCCESSFUL
                   {"map_base_null", 1},
                   {"msimg32_as_data_loaded", 1},
                   {"renamed_loaded", 0},
                   {"other_loaded", 1},
               });
}

TEST_F(SectionInterceptionsTest, GdiStartupIsFakedOnlyWithWin32kDisabled) {
  {
    SCOPED_TRACE("without 0x800");
    SandboxPolicy* policy = LockdownPolicy();
    ASSERT_EQ(policy->Config()->FakeGdiStartup(), 0);
    SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"GdiChild", {L"unused"}));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.result, kSandboxDispatcherInterceptionsFailed);
    EXPECT_EQ(outcome.result.process, nullptr);
  }
  SCOPED_TRACE("with 0x800");
  SandboxPolicy* policy = LockdownPolicy();
  ASSERT_EQ(policy->Config()->FakeGdiStartup(), 0);
  ASSERT_EQ(policy->Config()->SetMitigations(kMitigationWin32kDisable), 0);
  const auto report = RunTarget(policy, L"GdiChild", {});
  ExpectReport(report, {
                           {"libraries", 1},
                           {"stock_object", 0},
                           {"stock_calls", 1},
                           {"register_class", 1},
                           {"register_calls", 1},
                       });
  ExpectReport(report, {{"initialize_exported", 1}, {"initialize", 1}, {"initialize_calls", 1}});
}

TEST_F(SectionInterceptionsTest, PermittedDllImageSectionIsTheInheritedOne) {
  test::RecordingPlatformCalls recorder;
  recorder.next().windows_version = [] { return 14; };
  const std::wstring permitted = CopyOfTestDll(L"permitted_patch_test.dll");
  const std::wstring other = CopyOfTestDll(L"other_patch_test.dll");
  SandboxPolicy* policy = LockdownPolicy();
  ASSERT_EQ(policy->Config()->PermitDllFile(permitted.c_str()), 0);
  const auto* config = static_cast<PolicyConfigBase*>(policy->Config());
  ASSERT_EQ(config->extra_dll_handles().size(), 1u);
  const HANDLE inherited = config->extra_dll_handles()[0].get();
  const auto report = RunTarget(
      policy, L"SectionChild",
      {std::to_wstring(reinterpret_cast<uint64_t>(inherited)), permitted, other});
  // The broker's section grants query and map read, write and execute (0xF); sections
  // the system makes grant what was asked (SECTION_ALL_ACCESS).
  ExpectReport(report, {
                           {"inherited_access", 0xF},
                           {"permitted_status", 0},
                           {"permitted_calls", 1},
                           {"permitted_is_inherited_handle", 0},
                           {"permitted_access", 0xF},
                           {"permitted_read_status", 0},
                           {"permitted_read_calls", 1},
                           {"permitted_read_access", SECTION_ALL_ACCESS},
                           {"other_status", 0},
                           {"other_calls", 1},
                           {"other_access", SECTION_ALL_ACCESS},
                           {"loader_loaded", 1},
                           {"loader_calls", 1},
                       });
  // The loader's own request for the DLL: Windows' loader asks for PAGE_EXECUTE and is
  // handed the inherited section without the system; Wine's asks for
  // PAGE_EXECUTE_READ, a request the interceptor leaves to the system.
  if (test::RunningUnderWine()) {
    ExpectReport(report,
                 {{"loader_system_requests", 1}, {"loader_system_protection", PAGE_EXECUTE_READ}});
  } else {
    ExpectReport(report, {{"loader_system_requests", 0}});
  }
}

TEST_F(SectionInterceptionsTest, CreateThreadGoesToTheSystemOnlyWhileCsrssIsConnected) {
  SandboxPolicy* policy = LockdownPolicy();
  policy->Config()->DisconnectCsrss();
  ExpectReport(RunTarget(policy, L"CreateThreadChild", {}),
               {
                   {"connected_thread", 1},
                   {"connected_thread_ran", 1},
                   {"connected_thread_id", 1},
                   {"connected_calls", 1},
                   {"disconnected_with_attributes", 0},
                   {"disconnected_calls", 1},
               });
}

}  // namespace
}  // namespace sandbox
