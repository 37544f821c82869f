// The default and policy user-data directories.
#include "quasar/app/user_data_dir_win.h"

#include <memory>
#include <vector>

#include "base/win/scoped_module_win.h"
#include "base/win/scoped_registry_key_win.h"
#include "quasar/app/registry_string_win.h"

#include <shlobj.h>

namespace quasar {

namespace {

// Folder ids (CSIDL_*) of the folder variables, in the order they are replaced.
struct FolderVariable {
  const wchar_t* name;
  int csidl;
};
// Each entry is looked for once, in the text as the earlier entries left it, so the order of this
// table is part of the result.
constexpr FolderVariable kFolderVariables[] = {
    {L"${windows}", 0x24},           {L"${program_files}", 0x26},
    {L"${global_app_data}", 0x23},   {L"${profile}", 0x28},
    {L"${local_app_data}", 0x1C},    {L"${roaming_app_data}", 0x1A},
    {L"${documents}", 0x05},
};

using SHGetSpecialFolderPathWFn = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
using GetUserNameWFn = BOOL(WINAPI*)(LPWSTR, LPDWORD);
using WTSQuerySessionInformationWFn = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
using WTSFreeMemoryFn = void(WINAPI*)(void*);

constexpr DWORD kCurrentSession = static_cast<DWORD>(-1);  // WTS_CURRENT_SESSION
constexpr int kWTSWinStationName = 6;
constexpr int kWTSClientName = 10;

// A module that failed to load and an export that does not exist both give null, so callers check
// only the function pointer. The pointer is usable only while `library` stays loaded.
template <typename Fn>
Fn Lookup(const base::win::ScopedModule& library, const char* name) {
  if (!library.is_valid()) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.get(), name)));
}

// Replaces the first `variable` in `text` with `value`.
void ReplaceFirst(std::wstring* text, std::wstring_view variable, std::wstring_view value) {
  const size_t at = text->find(variable);
  if (at != std::wstring::npos) text->replace(at, variable.size(), value);
}

// Asks twice: the first call, with no buffer, only reports the needed size, and the second fills
// the buffer. `*ok` tells a failed lookup, where the variable must stay as written, from a name
// that is really empty.
std::wstring UserName(GetUserNameWFn get_user_name, bool* ok) {
  *ok = false;
  if (get_user_name == nullptr) return {};
  DWORD size = 0;
  get_user_name(nullptr, &size);
  if (size == 0 || size > 32768) return {};
  // One character more than reported: for a size of 6 the call may fill indexes 0 to 5, and index
  // 6 takes the terminator set below, so the string ends inside the buffer whatever the call
  // wrote.
  std::vector<wchar_t> buffer(size + 1);
  DWORD length = size;
  if (!get_user_name(buffer.data(), &length)) return {};
  buffer.back() = L'\0';
  *ok = true;
  return std::wstring(buffer.data());
}

// Works in the same two steps as UserName, but the function is linked directly, so there is no
// pointer to check.
std::wstring MachineName(bool* ok) {
  *ok = false;
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0 || size > 32768) return {};
  std::vector<wchar_t> buffer(size + 1);
  DWORD length = size;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &length)) return {};
  buffer.back() = L'\0';
  *ok = true;
  return std::wstring(buffer.data());
}

std::wstring SessionText(WTSQuerySessionInformationWFn query, WTSFreeMemoryFn free_memory,
                         int info_class, bool* ok) {
  *ok = false;
  // Both functions are required before the query, because a buffer obtained without a way to free
  // it would leak.
  if (query == nullptr || free_memory == nullptr) return {};
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!query(nullptr /* WTS_CURRENT_SERVER_HANDLE */, kCurrentSession, info_class, &buffer,
             &bytes) ||
      buffer == nullptr) {
    return {};
  }
  // The size is in bytes and includes the terminator; never read past it.
  const size_t max_chars = bytes / sizeof(wchar_t);
  // With 10 bytes, max_chars is 5; "ABCD" and its terminator then give a length of 4. Without a
  // terminator the scan stops at 5.
  size_t length = 0;
  while (length < max_chars && buffer[length] != L'\0') ++length;
  // The text is copied before the buffer goes back to the service's allocator.
  std::wstring text(buffer, length);
  free_memory(buffer);
  *ok = true;
  return text;
}

}  // namespace

bool ComputeDefaultUserDataDir(const InstallDetails& details, std::wstring* path) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, 0x1C /* CSIDL_LOCAL_APPDATA */, nullptr, 0, folder))) {
    return false;
  }
  std::wstring result(folder);
  // A folder that is a drive root already ends with a backslash; adding another would give
  // "D:\\Kestrel".
  if (!result.empty() && result.back() != L'\\') result += L'\\';
  result += L"Kestrel\\Kestrel";
  result += details.install_suffix();
  result += L"\\User Data";
  *path = std::move(result);
  return true;
}

bool ReadPolicyUserDataDir(HKEY root, std::wstring* path) {
  base::win::ScopedRegistryKey key;
  if (base::win::OpenRegistryKey(root, L"SOFTWARE\\Policies\\Nimbus", KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegistryString value = ReadRegistryString(key.get(), L"UserDataDir");
  // Returning before `*path` is written lets a caller pass in a fallback and keep it when there is
  // no usable policy.
  if (value.error != ERROR_SUCCESS) return false;
  *path = SubstitutePathVariables(value.value);
  return true;
}

std::wstring SubstitutePathVariables(std::wstring_view text) {
  // The length check keeps a lone quote, which is front and back at once, from being taken for a
  // pair.
  if (text.size() >= 2 && ((text.front() == L'"' && text.back() == L'"') ||
                           (text.front() == L'\'' && text.back() == L'\''))) {
    text = text.substr(1, text.size() - 2);
  }
  std::wstring result(text);

  // The three modules are held until the function returns, since the pointers looked up below are
  // called throughout it.
  base::win::ScopedModule shell32(LoadLibraryW(L"shell32.dll"));
  base::win::ScopedModule advapi32(LoadLibraryW(L"advapi32.dll"));
  base::win::ScopedModule wtsapi32(LoadLibraryW(L"wtsapi32.dll"));

  auto get_folder = Lookup<SHGetSpecialFolderPathWFn>(shell32, "SHGetSpecialFolderPathW");
  if (get_folder != nullptr) {
    for (const FolderVariable& variable : kFolderVariables) {
      const std::wstring_view name(variable.name);
      const size_t at = result.find(name);
      if (at == std::wstring::npos) continue;
      wchar_t buffer[MAX_PATH + 1] = {};
      std::wstring folder;
      if (get_folder(nullptr, buffer, variable.csidl, FALSE)) {
        buffer[MAX_PATH] = L'\0';
        folder = buffer;
      }
      // "${profile}\x" must not turn into "C:\users\me\\x".
      const size_t after = at + name.size();
      // For a documents folder "D:\" and the text "${documents}\x", `after` is 12 and holds a
      // backslash, so the folder shrinks to "D:" and the result is "D:\x". At the end of the text
      // nothing is trimmed and "D:\" stays whole.
      if (!folder.empty() && folder.back() == L'\\' && after < result.size() &&
          result[after] == L'\\') {
        folder.pop_back();
      }
      result.replace(at, name.size(), folder);
    }
  }

  // Shared by the four lookups below; each helper first sets it to false, so an earlier success
  // cannot carry over.
  bool ok = false;
  if (result.find(L"${user_name}") != std::wstring::npos) {
    std::wstring user = UserName(Lookup<GetUserNameWFn>(advapi32, "GetUserNameW"), &ok);
    if (ok) ReplaceFirst(&result, L"${user_name}", user);
  }
  if (result.find(L"${machine_name}") != std::wstring::npos) {
    std::wstring machine = MachineName(&ok);
    if (ok) ReplaceFirst(&result, L"${machine_name}", machine);
  }
  auto query =
      Lookup<WTSQuerySessionInformationWFn>(wtsapi32, "WTSQuerySessionInformationW");
  auto free_memory = Lookup<WTSFreeMemoryFn>(wtsapi32, "WTSFreeMemory");
  if (result.find(L"${client_name}") != std::wstring::npos) {
    std::wstring client = SessionText(query, free_memory, kWTSClientName, &ok);
    if (ok) ReplaceFirst(&result, L"${client_name}", client);
  }
  if (result.find(L"${session_name}") != std::wstring::npos) {
    std::wstring session = SessionText(query, free_memory, kWTSWinStationName, &ok);
    if (ok) ReplaceFirst(&result, L"${session_name}", session);
  }
  return result;
}

bool ResolveUserDataDirForHandOff(const InstallDetails& details, HKEY machine_root,
                                  HKEY user_root, std::wstring* path) {
  if (!ComputeDefaultUserDataDir(details, path)) return false;
  // `*path` already holds the default, so a failed user read simply leaves it there. An empty
  // machine value counts as found: it empties the path and the user policy is not consulted.
  if (!ReadPolicyUserDataDir(machine_root, path)) (void)ReadPolicyUserDataDir(user_root, path);
  return true;
}

}  // namespace quasar
