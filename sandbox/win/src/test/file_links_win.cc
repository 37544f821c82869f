// Planting folder and file links for tests.
#include "sandbox/win/src/test/file_links_win.h"

#include <string.h>

#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

#include <winioctl.h>

namespace sandbox::test {
namespace {

constexpr DWORD kReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
constexpr DWORD kUnprivilegedCreate = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A junction: an empty folder with a mount-point reparse point naming `target`.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  bool made = false;
  {
    base::win::ScopedHandle folder(CreateFileW(
        link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (folder.get() != INVALID_HANDLE_VALUE && folder.is_valid()) {
      const std::wstring substitute = L"\\??\\" + target;
      const size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
      // The mount-point record: tag, data length, reserved, then the offsets and
      // lengths of the substitute and print names, then both names with terminators.
      std::vector<uint8_t> buffer(16 + substitute_bytes + 2 * sizeof(wchar_t), 0);
      auto put16 = [&buffer](size_t at, size_t value) {
        buffer[at] = static_cast<uint8_t>(value);
        buffer[at + 1] = static_cast<uint8_t>(value >> 8);
      };
      memcpy(buffer.data(), &kReparseTagMountPoint, 4);
      put16(4, buffer.size() - 8);
      put16(8, 0);
      put16(10, substitute_bytes);
      put16(12, substitute_bytes + sizeof(wchar_t));
      put16(14, 0);
      memcpy(buffer.data() + 16, substitute.data(), substitute_bytes);
      DWORD returned = 0;
      made = DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                             static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
      if (!made) PLOG(INFO) << "FSCTL_SET_REPARSE_POINT";
    }
  }
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// A symbolic link of the host system, when this runs on one that gives host paths.
bool MakeHostLink(const std::wstring& link, const std::wstring& target) {
  using UnixNameFunction = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixNameFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  auto free_name = [](char* name) { HeapFree(GetProcessHeap(), 0, name); };
  std::unique_ptr<char, decltype(free_name)> link_path(unix_name(link.c_str()), free_name);
  std::unique_ptr<char, decltype(free_name)> target_path(unix_name(target.c_str()), free_name);
  if (!link_path || !target_path) return false;
  std::wstring command = L"ln -s \"";
  for (const char* c = target_path.get(); *c; ++c) command.push_back(static_cast<uint8_t>(*c));
  command += L"\" \"";
  for (const char* c = link_path.get(); *c; ++c) command.push_back(static_cast<uint8_t>(*c));
  command += L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    PLOG(WARNING) << "CreateProcessW of the host's ln";
    return false;
  }
  // A host program started this way has no process handle (Wine gives null, and a
  // thread value that is no handle): then nothing is owned and the link is waited for.
  if (process.hProcess) {
    base::win::ScopedHandle process_handle(process.hProcess);
    base::win::ScopedHandle thread_handle(process.hThread);
    WaitForSingleObject(process_handle.get(), 10000);
  }
  // The host program's end is not always seen through its handle: wait for the link.
  for (int i = 0; i < 100 && !Exists(link); ++i) Sleep(50);
  return Exists(link);
}

}  // namespace

const char* LinkKindName(LinkKind kind) {
  switch (kind) {
    case LinkKind::kJunction:
      return "junction";
    case LinkKind::kSymbolicLink:
      return "symbolic link";
    case LinkKind::kHostLink:
      return "host symbolic link";
  }
  return "?";
}

std::optional<LinkKind> MakeFolderLink(const std::wstring& link, const std::wstring& target) {
  if (MakeJunction(link, target)) return LinkKind::kJunction;
  if (MakeHostLink(link, target)) return LinkKind::kHostLink;
  LOG(ERROR) << "no folder link could be made";
  return std::nullopt;
}

std::optional<LinkKind> MakeFileLink(const std::wstring& link, const std::wstring& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivilegedCreate) && Exists(link)) {
    return LinkKind::kSymbolicLink;
  }
  if (MakeHostLink(link, target)) return LinkKind::kHostLink;
  LOG(ERROR) << "no file link could be made";
  return std::nullopt;
}

}  // namespace sandbox::test
