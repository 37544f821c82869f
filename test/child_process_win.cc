// Spawning the test executable as its own child, and small file helpers for tests.
#include "test/child_process.h"

#include <map>
#include <memory>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/scoped_find_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"

#include <shellapi.h>

namespace kestrel_test {
namespace {

// Starts child processes, by default this same executable, and decides at start-up whether the
// current process is such a child. Static registrars fill one map from name to function; the
// parent puts a name on the command line, and the new process looks it up in its own copy of that
// map. Spawning by name only builds the command line and leaves inheritance, environment and
// launch to the general spawner. The file helpers stand apart, except that the temporary directory
// removes itself through the recursive delete.
constexpr wchar_t kChildSwitch[] = L"--kestrel-test-child=";

// Created on first use, because registrars in other source files may run before this file's
// statics are initialised.
std::map<std::string, ChildMain>& Registry() {
  static auto* registry = new std::map<std::string, ChildMain>();
  return *registry;
}

// The environment block of this process with `extra` added (later entries win).
std::wstring BuildEnvironment(const std::vector<std::wstring>& extra) {
  std::map<std::wstring, std::wstring> vars;
  std::vector<std::wstring> order;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search starts at index 1 because Windows keeps entries whose name begins with an equals
    // sign: "=C:=C:\dir" is stored under "=C:", not under an empty name.
    size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    vars[name] = entry;
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& e : extra) {
    size_t eq = e.find(L'=', 1);
    vars[e.substr(0, eq)] = e;
  }
  std::wstring out;
  for (const auto& [name, entry] : vars) {
    out += entry;
    out.push_back(L'\0');
  }
  // An empty string ends the block, so this null follows the last entry's own.
  out.push_back(L'\0');
  return out;
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) {
  Registry()[name] = main;
}

bool MaybeRunChild(int* exit_code) {
  CommandLine cl = CommandLine::FromRawText(GetCommandLineW());
  if (!cl.ContainsSwitch("kestrel-test-child")) return false;
  std::string name = cl.SwitchValueAscii("kestrel-test-child");
  auto it = Registry().find(name);
  // An unknown name still counts as being a child, so the caller gets a failure code instead of
  // running the test suite.
  if (it == Registry().end()) {
    fprintf(stderr, "no test child named '%s'\n", name.c_str());
    *exit_code = 97;
    return true;
  }
  // The child's own arguments: everything after the child switch, as split by the
  // system (switches included, in order).
  int count = 0;
  base::win::ScopedLocalMemory<wchar_t*> elements(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::wstring> args;
  bool after = false;
  // Index 0 is the program. With tests.exe --kestrel-test-child=A --pipe=x, index 1 only sets the
  // flag and args becomes {"--pipe=x"}.
  for (int i = 1; elements.is_valid() && i < count; ++i) {
    std::wstring e = elements.get()[i];
    if (!after) {
      if (e.rfind(kChildSwitch, 0) == 0) after = true;
      continue;
    }
    args.push_back(e);
  }
  elements.reset();
  *exit_code = it->second(args);
  return true;
}

ChildProcess::ChildProcess(base::win::ScopedHandle process, base::win::ScopedHandle thread,
                           uint32_t pid, uint32_t tid)
    : process_(std::move(process)), thread_(std::move(thread)), pid_(pid), tid_(tid) {}

ChildProcess::~ChildProcess() {
  // A zero time-out only asks whether the process still runs.
  if (process_.is_valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 0xDEAD);
    // TerminateProcess returns before the process is gone, so wait for the real end, at most five
    // seconds.
    WaitForSingleObject(process_.get(), 5000);
  }
}

std::optional<uint32_t> ChildProcess::WaitForExit(uint32_t timeout_ms) {
  // The code is read only after the process has ended; until then GetExitCodeProcess reports
  // STILL_ACTIVE.
  if (WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
  return code;
}

void ChildProcess::Terminate(uint32_t code) {
  TerminateProcess(process_.get(), code);
  WaitForSingleObject(process_.get(), 5000);
}

std::optional<ChildProcess> SpawnCommandLine(const std::wstring& command_line,
                                             const SpawnOptions& options) {
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof(si);
  std::unique_ptr<char[]> attr_buffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  // The attribute list keeps a pointer to the handle array, not a copy, so this vector must
  // outlive the list.
  std::vector<HANDLE> inherit = options.inherit;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    // This call is expected to fail; it only stores the size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buffer.reset(new char[size]);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.get());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      return std::nullopt;
    }
    // Being listed is not enough: CreateProcessW also requires each listed handle to be
    // inheritable.
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    si.lpAttributeList = attrs;
  }
  std::wstring env = BuildEnvironment(options.extra_env);
  // CreateProcessW may write into its command line, so it gets a private copy.
  std::wstring cmd = command_line;
  PROCESS_INFORMATION pi = {};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (attrs ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                (options.suspended ? CREATE_SUSPENDED : 0);
  // Without an application name, the program is the first token of the command line, hence the
  // need for quoting.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, !inherit.empty(), flags,
                           env.data(), nullptr, &si.StartupInfo, &pi);
  if (attrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    PLOG(ERROR) << "CreateProcessW";
    return std::nullopt;
  }
  return ChildProcess(base::win::ScopedHandle(pi.hProcess), base::win::ScopedHandle(pi.hThread),
                      pi.dwProcessId, pi.dwThreadId);
}

std::optional<ChildProcess> SpawnChild(const std::string& name,
                                       const std::vector<std::wstring>& args,
                                       const SpawnOptions& options) {
  std::wstring program = options.program.empty() ? SelfPath() : options.program;
  std::wstring cmd = CommandLine::QuoteArgument(program);
  if (options.program.empty()) {
    cmd += L" ";
    cmd += kChildSwitch;
    // Widens char by char and adds no quotes, which suits the C++ identifiers that
    // KESTREL_CHILD_MAIN registers.
    cmd += std::wstring(name.begin(), name.end());
  }
  for (const auto& a : args) {
    cmd += L" ";
    cmd += CommandLine::QuoteArgument(a);
  }
  return SpawnCommandLine(cmd, options);
}

std::wstring SelfPath() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return std::wstring(buffer, n);
}

std::wstring SelfDir() {
  std::wstring p = SelfPath();
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

ScopedTempDir::ScopedTempDir() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0) return;
  static LONG counter = 0;
  // A directory left by an earlier process with the same id makes CreateDirectoryW fail; the next
  // try has a new counter value. After 100 failures path_ stays empty and ok() returns false.
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[64];
    swprintf(name, 64, L"kestrel_test_%lu_%ld_%d", GetCurrentProcessId(),
             InterlockedIncrement(&counter), attempt);
    std::wstring candidate = std::wstring(temp, n) + name;
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
}

ScopedTempDir::~ScopedTempDir() {
  // Best effort: a leftover directory under %TEMP% harms no later test.
  if (!path_.empty()) (void)DeletePathRecursively(path_);
}

bool DeletePathRecursively(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return true;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFileW refuses read-only files, so that attribute is cleared first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != 0;
  }
  WIN32_FIND_DATAW fd;
  base::win::ScopedFindHandle find(FindFirstFileW((path + L"\\*").c_str(), &fd));
  if (find.is_valid()) {
    do {
      std::wstring n = fd.cFileName;
      // In a do loop, continue jumps to the condition, so FindNextFileW still advances.
      if (n == L"." || n == L"..") continue;
      // A child left behind makes the RemoveDirectoryW below fail and report it.
      (void)DeletePathRecursively(path + L"\\" + n);
    } while (FindNextFileW(find.get(), &fd));
  }
  return RemoveDirectoryW(path.c_str()) != 0;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;
  DWORD written = 0;
  // The size is cast to 32 bits; comparing the count with the full size turns a short write or a
  // cut-off size into false.
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
  // Sharing everything lets a test read a file that another handle still has open for writing,
  // such as a live log.
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) return std::nullopt;
    // A successful read of zero bytes is the end of the file, so an empty file gives an empty
    // string, not nullopt.
    if (read == 0) break;
    out.append(buffer, read);
  }
  return out;
}

}  // namespace kestrel_test
