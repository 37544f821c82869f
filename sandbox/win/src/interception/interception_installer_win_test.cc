// Installing interceptions into real children of this test executable, started
// suspended: the bytes are read back from the child, then the child is resumed and
// calls the intercepted functions itself.
#include "sandbox/win/src/interception/interception_installer_win.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/interception/service_stub_forms.h"
#include "sandbox/win/src/interception/service_thunk_block.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/child_patch_description_reader.h"
#include "test/child_process.h"

#include <winternl.h>

namespace sandbox {
namespace {

using Bytes = std::vector<uint8_t>;

struct Service {
  const char* name;
  uint32_t id;
};
// The basic set in the order of installation (= slot order).
constexpr Service kBasicServices[] = {
    {"NtOpenThread", kNtOpenThreadId},
    {"NtOpenProcess", kNtOpenProcessId},
    {"NtOpenProcessToken", kNtOpenProcessTokenId},
    {"NtSetInformationThread", kNtSetInformationThreadId},
    {"NtOpenThreadToken", kNtOpenThreadTokenId},
    {"NtOpenProcessTokenEx", kNtOpenProcessTokenExId},
    {"NtOpenThreadTokenEx", kNtOpenThreadTokenExId},
};
constexpr Service kMappingServices[] = {
    {"NtMapViewOfSection", kNtMapViewOfSectionId},
    {"NtUnmapViewOfSection", kNtUnmapViewOfSectionId},
};

uint8_t* NtdllFunction(const char* name) {
  return reinterpret_cast<uint8_t*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
}

std::optional<Bytes> ReadChild(HANDLE process, const volatile void* address, size_t size) {
  Bytes bytes(size);
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, const_cast<void*>(address), bytes.data(), size, &read) ||
      read != size) {
    return std::nullopt;
  }
  return bytes;
}

template <typename T>
std::optional<T> ReadChildValue(HANDLE process, const volatile void* address) {
  T value{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, const_cast<void*>(address), &value, sizeof(value), &read) ||
      read != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

bool WriteChild(HANDLE process, const volatile void* address, const void* data, size_t size) {
  SIZE_T written = 0;
  return WriteProcessMemory(process, const_cast<void*>(address), data, size, &written) &&
         written == size;
}

// This process's own bytes (its ntdll is not patched; the child's is mapped at the
// same address).
Bytes OwnBytes(const void* address, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  return Bytes(p, p + size);
}

Bytes ToBytes(const std::array<uint8_t, kServicePatchSize>& patch) {
  return Bytes(patch.begin(), patch.end());
}

std::optional<MEMORY_BASIC_INFORMATION> QueryChild(HANDLE process, uint64_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (VirtualQueryEx(process, reinterpret_cast<void*>(address), &info, sizeof(info)) !=
      sizeof(info)) {
    return std::nullopt;
  }
  return info;
}

std::optional<kestrel_test::ChildProcess> SpawnSuspended(const std::vector<std::wstring>& args) {
  kestrel_test::SpawnOptions options;
  options.suspended = true;
  return kestrel_test::SpawnChild("InterceptedCalls", args, options);
}

// Checks what Install left in the suspended child for `services` (in slot order):
// the block and its header, the jump over each stub, the copies in the slots and the
// table of unpatched entry points.
void ExpectServicesPatched(HANDLE process, const InterceptionInstaller& installer,
                           const std::vector<Service>& services) {
  const size_t count = services.size();
  const uint64_t block = installer.thunk_block_address();
  ASSERT_NE(block, 0u);
  const auto info = QueryChild(process, block);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info->Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // Inside a 64 KiB reservation of its own, at an offset aligned to the smallest power
  // of two not below the block's size.
  const uint64_t reservation = reinterpret_cast<uint64_t>(info->AllocationBase);
  const uint64_t offset = block - reservation;
  EXPECT_EQ(offset % ThunkBlockAlignment(count), 0u) << offset;
  EXPECT_LE(offset + ThunkBlockSize(count), kThunkReservationSize) << offset;
  const auto last = QueryChild(process, reservation + kThunkReservationSize - 1);
  const auto beyond = QueryChild(process, reservation + kThunkReservationSize);
  ASSERT_TRUE(last && beyond);
  EXPECT_EQ(last->AllocationBase, info->AllocationBase);
  EXPECT_NE(beyond->AllocationBase, info->AllocationBase);

  const auto header = ReadChild(process, reinterpret_cast<void*>(block), kThunkHeaderSize);
  ASSERT_TRUE(header);
  ServiceThunkBlockHeader fields;
  memcpy(&fields, header->data(), sizeof(fields));
  EXPECT_EQ(fields.block_size, 96 + 64 * count);
  EXPECT_EQ(fields.bytes_used, 32 + 64 * count);
  EXPECT_EQ(fields.reserved, 0u);
  EXPECT_EQ(fields.thunk_count, count);

  const auto table = ReadChildValue<std::array<uint64_t, kMaxInterceptorIds>>(
      process, g_original_entry_points);
  ASSERT_TRUE(table);
  std::array<uint64_t, kMaxInterceptorIds> expected_table = {};
  for (size_t i = 0; i < count; ++i) {
    const Service& s = services[i];
    SCOPED_TRACE(s.name);
    const uint8_t* function = NtdllFunction(s.name);
    ASSERT_NE(function, nullptr);
    const Bytes own = OwnBytes(function, kServiceStubSize);
    // The first 16 bytes jump to the interceptor; the rest of the stub is untouched.
    const auto patched = ReadChild(process, function, kServiceStubSize);
    ASSERT_TRUE(patched);
    EXPECT_EQ(Bytes(patched->begin(), patched->begin() + kServicePatchSize),
              ToBytes(ServicePatchBytes(reinterpret_cast<uint64_t>(InterceptorAddress(s.id)))));
    EXPECT_EQ(Bytes(patched->begin() + kServicePatchSize, patched->end()),
              Bytes(own.begin() + kServicePatchSize, own.end()));
    // The slot holds the unpatched stub.
    const uint64_t slot = block + ThunkSlotOffset(i);
    EXPECT_EQ(ReadChild(process, reinterpret_cast<void*>(slot), kServiceStubSize), own);
    expected_table[s.id] = slot;
  }
  EXPECT_EQ(*table, expected_table);
}

// The child's ntdll stubs of `services` are as in this process (not patched).
void ExpectNotPatched(HANDLE process, const std::vector<Service>& services) {
  for (const Service& s : services) {
    SCOPED_TRACE(s.name);
    const uint8_t* function = NtdllFunction(s.name);
    EXPECT_EQ(ReadChild(process, function, kServiceStubSize),
              OwnBytes(function, kServiceStubSize));
  }
}

std::vector<Service> Concat(std::initializer_list<std::vector<Service>> parts) {
  std::vector<Service> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<Service> kBasic(std::begin(kBasicServices), std::end(kBasicServices));
const std::vector<Service> kMapping(std::begin(kMappingServices), std::end(kMappingServices));

// --- the child --------------------------------------------------------------------

// One line per call: "name status works calls", where works says that the result is
// usable as the caller meant it and calls is how often the interceptor(s) ran.
class Report {
 public:
  void Add(const std::string& name, NTSTATUS status, bool works, uint64_t calls) {
    out_ << name << " " << std::hex << static_cast<uint32_t>(status) << std::dec << " "
         << (works ? 1 : 0) << " " << calls << "\n";
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

template <typename Function>
Function Ntdll(const char* name) {
  return reinterpret_cast<Function>(NtdllFunction(name));
}

// Calls `call` and returns how often the interceptor of `id` ran meanwhile.
template <typename Call>
uint64_t Counted(uint32_t id, Call call) {
  const uint64_t before = InterceptorCallCount(id);
  call();
  return InterceptorCallCount(id) - before;
}

bool HasThreadToken() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  base::win::ScopedHandle owned(token);
  return true;
}

// args: the report path, then "services" or "mapping" (also loads and frees a DLL).
KESTREL_CHILD_MAIN(InterceptedCalls) {
  Report report;
  NTSTATUS status = 0;
  HANDLE handle = nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);

  CLIENT_ID own_thread = {nullptr, reinterpret_cast<HANDLE>(uintptr_t{GetCurrentThreadId()})};
  uint64_t calls = Counted(kNtOpenThreadId, [&] {
    status = Ntdll<NtOpenThreadFunction>("NtOpenThread")(&handle, THREAD_QUERY_INFORMATION,
                                                         &attributes, &own_thread);
  });
  report.Add("NtOpenThread", status, status == 0 && GetThreadId(handle) == GetCurrentThreadId(),
             calls);
  const base::win::ScopedHandle opened_thread(status == 0 ? handle : nullptr);

  CLIENT_ID own_process = {reinterpret_cast<HANDLE>(uintptr_t{GetCurrentProcessId()}), nullptr};
  calls = Counted(kNtOpenProcessId, [&] {
    status = Ntdll<NtOpenProcessFunction>("NtOpenProcess")(&handle, PROCESS_QUERY_INFORMATION,
                                                           &attributes, &own_process);
  });
  report.Add("NtOpenProcess", status,
             status == 0 && GetProcessId(handle) == GetCurrentProcessId(), calls);
  const base::win::ScopedHandle opened_process(status == 0 ? handle : nullptr);

  auto token_works = [](HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    return size > 0;
  };
  calls = Counted(kNtOpenProcessTokenId, [&] {
    status = Ntdll<NtOpenProcessTokenFunction>("NtOpenProcessToken")(GetCurrentProcess(),
                                                                     TOKEN_QUERY, &handle);
  });
  report.Add("NtOpenProcessToken", status, status == 0 && token_works(handle), calls);
  const base::win::ScopedHandle process_token(status == 0 ? handle : nullptr);

  calls = Counted(kNtOpenProcessTokenExId, [&] {
    status = Ntdll<NtOpenProcessTokenExFunction>("NtOpenProcessTokenEx")(
        GetCurrentProcess(), TOKEN_QUERY, 0, &handle);
  });
  report.Add("NtOpenProcessTokenEx", status, status == 0 && token_works(handle), calls);
  const base::win::ScopedHandle process_token_ex(status == 0 ? handle : nullptr);

  // Through kernel32, as ordinary code does it.
  const uint64_t short_before = InterceptorCallCount(kNtOpenProcessTokenId);
  const uint64_t long_before = InterceptorCallCount(kNtOpenProcessTokenExId);
  const BOOL opened = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle);
  report.Add("OpenProcessToken", opened ? 0 : GetLastError(), opened && token_works(handle),
             InterceptorCallCount(kNtOpenProcessTokenId) - short_before +
                 InterceptorCallCount(kNtOpenProcessTokenExId) - long_before);
  const base::win::ScopedHandle kernel32_token(opened ? handle : nullptr);

  // Not impersonating: the thread has no token.
  calls = Counted(kNtOpenThreadTokenId, [&] {
    status = Ntdll<NtOpenThreadTokenFunction>("NtOpenThreadToken")(GetCurrentThread(),
                                                                   TOKEN_QUERY, TRUE, &handle);
  });
  report.Add("NtOpenThreadToken", status, true, calls);
  calls = Counted(kNtOpenThreadTokenExId, [&] {
    status = Ntdll<NtOpenThreadTokenExFunction>("NtOpenThreadTokenEx")(
        GetCurrentThread(), TOKEN_QUERY, TRUE, 0, &handle);
  });
  report.Add("NtOpenThreadTokenEx", status, true, calls);

  // Setting an impersonation token (here a handle value that is no token at all) does
  // nothing before the state reaches 2, then goes to the system.
  auto set_token = Ntdll<NtSetInformationThreadFunction>("NtSetInformationThread");
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x7FFC});
  calls = Counted(kNtSetInformationThreadId, [&] {
    status = set_token(GetCurrentThread(), static_cast<THREADINFOCLASS>(5), &bogus,
                       sizeof(bogus));
  });
  report.Add("NtSetInformationThread state 0", status, !HasThreadToken(), calls);
  RaiseTargetState(2);
  calls = Counted(kNtSetInformationThreadId, [&] {
    status = set_token(GetCurrentThread(), static_cast<THREADINFOCLASS>(5), &bogus,
                       sizeof(bogus));
  });
  report.Add("NtSetInformationThread state 2", status, !HasThreadToken(), calls);

  if (args.size() > 1 && args[1] == L"mapping") {
    // The loader maps and unmaps through the (pass-through) mapping interceptors.
    const uint64_t maps = InterceptorCallCount(kNtMapViewOfSectionId);
    HMODULE module = LoadLibraryW(L"msimg32.dll");
    report.Add("LoadLibraryW", module ? 0 : GetLastError(),
               module && GetProcAddress(module, "AlphaBlend"),
               InterceptorCallCount(kNtMapViewOfSectionId) - maps);
    const uint64_t unmaps = InterceptorCallCount(kNtUnmapViewOfSectionId);
    const BOOL freed = module && FreeLibrary(module);
    report.Add("FreeLibrary", freed ? 0 : GetLastError(),
               freed && !GetModuleHandleW(L"msimg32.dll"),
               InterceptorCallCount(kNtUnmapViewOfSectionId) - unmaps);
  }
  return kestrel_test::WriteFileBytes(args.at(0), report.text()) ? 0 : 3;
}

struct ReportLine {
  uint32_t status = 0;
  int works = 0;
  uint64_t calls = 0;
};

std::map<std::string, ReportLine> ParseReport(const std::string& text) {
  std::map<std::string, ReportLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The name may hold spaces: the last three fields are the values.
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 4) continue;
    std::string name = words[0];
    for (size_t i = 1; i + 3 < words.size(); ++i) name += " " + words[i];
    ReportLine r;
    r.status = static_cast<uint32_t>(std::stoul(words[words.size() - 3], nullptr, 16));
    r.works = std::stoi(words[words.size() - 2]);
    r.calls = std::stoull(words[words.size() - 1]);
    lines[name] = r;
  }
  return lines;
}

struct ExpectedLine {
  const char* name;
  uint32_t status;
};
constexpr ExpectedLine kServiceLines[] = {
    {"NtOpenThread", 0},
    {"NtOpenProcess", 0},
    {"NtOpenProcessToken", 0},
    {"NtOpenProcessTokenEx", 0},
    {"OpenProcessToken", 0},
    {"NtOpenThreadToken", 0xC000007C},  // STATUS_NO_TOKEN
    {"NtOpenThreadTokenEx", 0xC000007C},
    {"NtSetInformationThread state 0", 0},           // ignored by the interceptor
    {"NtSetInformationThread state 2", 0xC0000008},  // STATUS_INVALID_HANDLE
};

// Resumes the child and checks its report: every call ran through its interceptor and
// gave the system's answer.
void ResumeAndExpectReport(kestrel_test::ChildProcess* child, const std::wstring& path,
                           std::vector<ExpectedLine> expected) {
  ASSERT_NE(ResumeThread(child->thread()), static_cast<DWORD>(-1));
  ASSERT_EQ(child->WaitForExit(60000), 0u);
  const auto text = kestrel_test::ReadFileBytes(path);
  ASSERT_TRUE(text);
  const auto lines = ParseReport(*text);
  EXPECT_EQ(lines.size(), expected.size()) << *text;
  for (const ExpectedLine& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = lines.find(e.name);
    ASSERT_NE(it, lines.end()) << *text;
    EXPECT_EQ(it->second.status, e.status) << std::hex << it->second.status;
    EXPECT_EQ(it->second.works, 1);
    EXPECT_GE(it->second.calls, 1u) << "the interceptor did not run";
  }
}

// --- the tests ----------------------------------------------------------------------

TEST(InterceptionInstallerTest, BasicSetPatchesTheSuspendedChild) {
  auto child = SpawnSuspended({L"unused"});
  ASSERT_TRUE(child);
  InterceptionInstaller installer(child->process());
  ASSERT_TRUE(installer.InstallBasicInterceptions(/*csrss_connected=*/true));
  ASSERT_EQ(installer.Install(), kSandboxOk);
  ExpectServicesPatched(child->process(), installer, kBasic);
}

TEST(InterceptionInstallerTest, WithoutExportRecordsNoDescriptionAndNoMappingInterceptions) {
  auto child = SpawnSuspended({L"unused"});
  ASSERT_TRUE(child);
  // A value the installer must overwrite with 0.
  const uint64_t sentinel = 0x5A5A5A5A5A5A5A5A;
  ASSERT_TRUE(WriteChild(child->process(), &g_child_patch_description, &sentinel, 8));
  InterceptionInstaller installer(child->process());
  ASSERT_TRUE(installer.InstallBasicInterceptions(/*csrss_connected=*/true));
  ASSERT_EQ(installer.Install(), kSandboxOk);
  EXPECT_EQ(ReadChildValue<uint64_t>(child->process(), &g_child_patch_description), 0u);
  EXPECT_EQ(installer.patch_description_address(), 0u);
  ExpectNotPatched(child->process(), kMapping);
  const auto table = ReadChildValue<std::array<uint64_t, kMaxInterceptorIds>>(
      child->process(), g_original_entry_points);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)[kNtMapViewOfSectionId], 0u);
  EXPECT_EQ((*table)[kNtUnmapViewOfSectionId], 0u);
}

TEST(InterceptionInstallerTest, ResumedChildCallsThroughTheInterceptors) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring path = dir.path() + L"\\report.txt";
  auto child = SpawnSuspended({path, L"services"});
  ASSERT_TRUE(child);
  InterceptionInstaller installer(child->process());
  ASSERT_TRUE(installer.InstallBasicInterceptions(/*csrss_connected=*/true));
  ASSERT_EQ(installer.Install(), kSandboxOk);
  ResumeAndExpectReport(&*child, path,
                        std::vector<ExpectedLine>(std::begin(kServiceLines),
                                                  std::end(kServiceLines)));
}

TEST(InterceptionInstallerTest, CsrssDisconnectedDescribesCreateThreadAndPatchesMapping) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring path = dir.path() + L"\\report.txt";
  auto child = SpawnSuspended({path, L"mapping"});
  ASSERT_TRUE(child);
  InterceptionInstaller installer(child->process());
  ASSERT_TRUE(installer.InstallBasicInterceptions(/*csrss_connected=*/false));
  ASSERT_EQ(installer.Install(), kSandboxOk);

  // The description pointer, and the description at it.
  const auto pointer = ReadChildValue<uint64_t>(child->process(), &g_child_patch_description);
  ASSERT_TRUE(pointer);
  ASSERT_NE(*pointer, 0u);
  EXPECT_EQ(*pointer, installer.patch_description_address());
  const auto info = QueryChild(child->process(), *pointer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Protect, static_cast<DWORD>(PAGE_READWRITE));
  const auto bytes = ReadChild(child->process(), reinterpret_cast<void*>(*pointer),
                               info->RegionSize);
  ASSERT_TRUE(bytes);
  size_t used = 0;
  std::string error;
  const auto modules = test::ReadChildPatchDescription(*bytes, &used, &error);
  ASSERT_TRUE(modules) << error;
  EXPECT_EQ(used, 104u);
  const InterceptionRecord create_thread{
      InterceptionKind::kExportTable, L"kernel32.dll", "CreateThread",
      reinterpret_cast<uint64_t>(InterceptorAddress(kCreateThreadId)), kCreateThreadId};
  EXPECT_EQ(*modules,
            (std::vector<test::DescribedModule>{{L"kernel32.dll", false, {create_thread}}}));

  // The basic services, then the two mapping services.
  ExpectServicesPatched(child->process(), installer, Concat({kBasic, kMapping}));

  // The mapping interceptors pass everything through for now: the child runs, loads and
  // frees a library.
  std::vector<ExpectedLine> lines(std::begin(kServiceLines), std::end(kServiceLines));
  lines.push_back({"LoadLibraryW", 0});
  lines.push_back({"FreeLibrary", 0});
  ResumeAndExpectReport(&*child, path, lines);
}

TEST(InterceptionInstallerTest, UnloadRecordAloneBringsTheMappingInterceptions) {
  auto child = SpawnSuspended({L"unused"});
  ASSERT_TRUE(child);
  InterceptionInstaller installer(child->process());
  installer.AddUnloadModule(L"evil.dll");
  ASSERT_EQ(installer.Install(), kSandboxOk);
  EXPECT_EQ(installer.records().size(), 2u) << "the two mapping services remain";

  const auto pointer = ReadChildValue<uint64_t>(child->process(), &g_child_patch_description);
  ASSERT_TRUE(pointer);
  ASSERT_NE(*pointer, 0u);
  const auto bytes = ReadChild(child->process(), reinterpret_cast<void*>(*pointer), 88);
  ASSERT_TRUE(bytes);
  size_t used = 0;
  std::string error;
  const auto modules = test::ReadChildPatchDescription(*bytes, &used, &error);
  ASSERT_TRUE(modules) << error;
  EXPECT_EQ(used, 88u);  // 8 + a 48-byte module header + a 32-byte record
  const InterceptionRecord unload{InterceptionKind::kUnloadModule, L"evil.dll", "@", 0, 0};
  EXPECT_EQ(*modules, (std::vector<test::DescribedModule>{{L"evil.dll", true, {unload}}}));

  // Two services: a 224-byte block at a 256-byte aligned offset.
  ExpectServicesPatched(child->process(), installer, kMapping);
  ExpectNotPatched(child->process(), kBasic);
}

TEST(InterceptionInstallerTest, StubOfNoAcceptedFormFailsAndEarlierPatchesStay) {
  auto child = SpawnSuspended({L"unused"});
  ASSERT_TRUE(child);
  // Garbage over the sixth service of the basic set, in the child only.
  uint8_t* const target = NtdllFunction("NtOpenProcessTokenEx");
  const Bytes garbage = {0xE9, 0x11, 0x22, 0x33, 0x44, 0x90, 0x90, 0x90, 0xCC, 0xCC, 0xCC,
                         0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                         0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
  DWORD old_protection = 0;
  ASSERT_TRUE(VirtualProtectEx(child->process(), target, garbage.size(), PAGE_EXECUTE_READWRITE,
                               &old_protection));
  ASSERT_TRUE(WriteChild(child->process(), target, garbage.data(), garbage.size()));
  ASSERT_TRUE(VirtualProtectEx(child->process(), target, garbage.size(), old_protection,
                               &old_protection));

  InterceptionInstaller installer(child->process());
  ASSERT_TRUE(installer.InstallBasicInterceptions(/*csrss_connected=*/true));
  SetLastError(0);
  EXPECT_EQ(installer.Install(), kSandboxServicePatchFailed);
  // STATUS_OBJECT_NAME_COLLISION as a Windows error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  for (size_t i = 0; i < 5; ++i) {
    const Service& s = kBasicServices[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ReadChild(child->process(), NtdllFunction(s.name), kServicePatchSize),
              ToBytes(ServicePatchBytes(reinterpret_cast<uint64_t>(InterceptorAddress(s.id)))));
    EXPECT_EQ(ReadChild(child->process(),
                        reinterpret_cast<void*>(installer.thunk_block_address() +
                                                ThunkSlotOffset(i)),
                        kServiceStubSize),
              OwnBytes(NtdllFunction(s.name), kServiceStubSize));
  }
  EXPECT_EQ(ReadChild(child->process(), target, garbage.size()), garbage);
  ExpectNotPatched(child->process(), {kBasicServices[6]});
  // The table is written only after every service is patched.
  EXPECT_EQ((ReadChildValue<std::array<uint64_t, kMaxInterceptorIds>>(child->process(),
                                                                      g_original_entry_points)),
            (std::array<uint64_t, kMaxInterceptorIds>{}));
}

// Values the replaced random source hands out, in order.
std::vector<uint64_t> g_random_values;
size_t g_random_draws = 0;
bool QueuedRandomBytes(void* data, size_t size) {
  if (size != 8 || g_random_draws >= g_random_values.size()) return false;
  memcpy(data, &g_random_values[g_random_draws++], 8);
  return true;
}

TEST(InterceptionInstallerTest, BlockOffsetComesFromThePlatformRandomSource) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t offset;
    size_t draws;
  } cases[] = {
      {{0}, 0, 1},
      {{64992}, 63 * 1024, 1},                 // the largest value of the range (7 services)
      {{~uint64_t{0}, 5000}, 4096, 2},         // above the largest multiple: drawn again
      {{64993 * 1000 + 2047}, 1024, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0]);
    g_random_values = c.values;
    g_random_draws = 0;
    PlatformCalls calls = RealPlatformCalls();
    calls.random_bytes = &QueuedRandomBytes;
    ScopedPlatformCalls scoped(calls);
    auto child = SpawnSuspended({L"unused"});
    ASSERT_TRUE(child);
    InterceptionInstaller installer(child->process());
    ASSERT_TRUE(installer.InstallBasicInterceptions(true));
    ASSERT_EQ(installer.Install(), kSandboxOk);
    EXPECT_EQ(g_random_draws, c.draws);
    const auto info = QueryChild(child->process(), installer.thunk_block_address());
    ASSERT_TRUE(info);
    EXPECT_EQ(installer.thunk_block_address() - reinterpret_cast<uint64_t>(info->AllocationBase),
              c.offset);
    ExpectServicesPatched(child->process(), installer, kBasic);
  }
}

TEST(InterceptionInstallerTest, RefusedRecordsAndHandles) {
  auto child = SpawnSuspended({L"unused"});
  ASSERT_TRUE(child);
  // A handle that may read and allocate in the child but not write to it.
  HANDLE read_only = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child->process(), GetCurrentProcess(),
                              &read_only,
                              PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
                              FALSE, 0));
  base::win::ScopedHandle owned_read_only(read_only);
  const void* interceptor = InterceptorAddress(kNtOpenThreadId);
  struct Case {
    const char* name;
    HANDLE process;
    std::vector<InterceptionRecord> records;
    SandboxResult result;
    DWORD last_error;  // checked when not 0
  } cases[] = {
      {"nothing recorded", nullptr, {}, kSandboxOk, 0},
      {"null process handle", nullptr,
       {{InterceptionKind::kServiceCall, L"ntdll.dll", "NtOpenThread", 1, 5}},
       kSandboxUnexpectedCall, 0},
      {"pseudo handle of this process", GetCurrentProcess(),
       {{InterceptionKind::kServiceCall, L"ntdll.dll", "NtOpenThread", 1, 5}},
       kSandboxUnexpectedCall, 0},
      {"service outside ntdll", child->process(),
       {{InterceptionKind::kServiceCall, L"kernel32.dll", "CreateThread", 1, 14}},
       kSandboxBadParameters, 0},
      {"export-table record of ntdll", child->process(),
       {{InterceptionKind::kExportTable, L"ntdll.dll", "NtOpenThread", 1, 5}},
       kSandboxBadParameters, 0},
      {"service that ntdll does not export", child->process(),
       {{InterceptionKind::kServiceCall, L"ntdll.dll", "NtNoSuchService", 1, 9}},
       kSandboxServicePatchFailed, ERROR_PROC_NOT_FOUND},
      {"description not writable", read_only,
       {{InterceptionKind::kExportTable, L"kernel32.dll", "CreateThread", 1, 14}},
       kSandboxPatchDescriptionPlacementFailed, 0},
      {"slot not writable", read_only,
       {{InterceptionKind::kServiceCall, L"ntdll.dll", "NtOpenThread",
         reinterpret_cast<uint64_t>(interceptor), 5}},
       kSandboxServicePatchFailed, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterceptionInstaller installer(c.process);
    for (const InterceptionRecord& r : c.records) {
      installer.AddInterception(r.module.c_str(), r.function.c_str(), r.kind,
                                reinterpret_cast<const void*>(r.interceptor_address), r.id);
    }
    SetLastError(0);
    EXPECT_EQ(installer.Install(), c.result);
    if (c.last_error) {
      EXPECT_EQ(GetLastError(), c.last_error);
    }
  }
  // None of this patched anything.
  ExpectNotPatched(child->process(), {{"NtOpenThread", kNtOpenThreadId}});
}

// In a child: records an interception with a null name (args[0]: "module", "function"
// or "unload"); the fatal record goes to args[1] and ends the child with 0x4D.
std::wstring g_record_path;
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(NullInterceptionName) {
  g_record_path = args.at(1);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  InterceptionInstaller installer(nullptr);
  if (args[0] == L"module") {
    installer.AddInterception(nullptr, "NtOpenThread", InterceptionKind::kServiceCall,
                              InterceptorAddress(kNtOpenThreadId), kNtOpenThreadId);
  } else if (args[0] == L"function") {
    installer.AddInterception(L"ntdll.dll", nullptr, InterceptionKind::kServiceCall,
                              InterceptorAddress(kNtOpenThreadId), kNtOpenThreadId);
  } else if (args[0] == L"unload") {
    installer.AddUnloadModule(nullptr);
  } else {
    installer.AddUnloadModule(L"evil.dll");
  }
  return static_cast<int>(installer.records().size());
}

TEST(InterceptionInstallerTest, NullNamesAreFatal) {
  struct Case {
    const wchar_t* which;
    uint32_t exit_code;
    const char* message;
  } cases[] = {
      {L"module", 0x4D, "interception without a module name"},
      {L"function", 0x4D, "interception without a function name"},
      {L"unload", 0x4D, "unload record without a module name"},
      {L"none", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.which);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("NullInterceptionName", {c.which, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), c.exit_code);
    if (c.message) {
      const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
      EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
      EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace sandbox
