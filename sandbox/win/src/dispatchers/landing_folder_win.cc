// Opening the folder of a forwarded file request component by component.
#include "sandbox/win/src/dispatchers/landing_folder_win.h"

#include <winternl.h>

#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/target/filesystem_interceptors_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr ULONG kDirectoryFile = 0x1;            // FILE_DIRECTORY_FILE
constexpr ULONG kSynchronousIo = 0x20;           // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kAttributeTagInformation = 35;   // FileAttributeTagInformation
constexpr ACCESS_MASK kFolderAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// No delete sharing: a held folder cannot be renamed or deleted while the request runs.
constexpr ULONG kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

using NtQueryInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE file, PIO_STATUS_BLOCK io_status,
                                                        PVOID information, ULONG length,
                                                        ULONG information_class);

NtOpenFileFunction OpenFunction() {
  static const auto function =
      reinterpret_cast<NtOpenFileFunction>(RequiredNtdllFunction("NtOpenFile"));
  return function;
}

NtQueryInformationFileFunction QueryInformationFunction() {
  static const auto function = reinterpret_cast<NtQueryInformationFileFunction>(
      RequiredNtdllFunction("NtQueryInformationFile"));
  return function;
}

// Opens the folder `name`, relative to `root` when that is not null.
NTSTATUS OpenFolder(HANDLE root, const std::wstring& name, base::win::ScopedHandle* out) {
  UNICODE_STRING unicode;
  unicode.Buffer = const_cast<wchar_t*>(name.data());
  unicode.Length = unicode.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, root, nullptr);
  HANDLE folder = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      OpenFunction()(&folder, kFolderAccess, &attributes, &io_status, kFolderSharing,
                     kDirectoryFile | kSynchronousIo | kOpenReparsePoint);
  if (status < 0) return status;
  *out = base::win::ScopedHandle(folder);
  return status;
}

}  // namespace

LandingFolder::LandingFolder(base::win::ScopedHandle folder, std::wstring name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

NTSTATUS LandingFolder::Open(const PlainFileName& plain, std::optional<LandingFolder>* out) {
  base::win::ScopedHandle folder;
  NTSTATUS status = OpenFolder(nullptr, plain.root, &folder);
  if (status < 0) return status;
  for (const std::wstring& component : plain.folders) {
    base::win::ScopedHandle next;
    status = OpenFolder(folder.get(), component, &next);
    if (status < 0) return status;
    if (IsReparsePointOrUnknown(next.get())) {
      LOG(WARNING) << "forwarded file request refused: a reparse point on its path";
      return kStatusAccessDenied;
    }
    folder = std::move(next);
  }
  std::optional<std::wstring> name = FinalRuleName(folder.get());
  if (!name) {
    LOG(WARNING) << "forwarded file request refused: its folder has no final name";
    return kStatusAccessDenied;
  }
  while (!name->empty() && name->back() == L'\\') name->pop_back();
  out->emplace(LandingFolder(std::move(folder), std::move(*name)));
  return 0;
}

std::wstring LandingFolder::LandingName(const std::wstring& leaf) const {
  return name_ + L"\\" + leaf;
}

std::optional<std::wstring> FinalRuleName(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD chars = GetFinalPathNameByHandleW(file, path.data(),
                                                  static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (chars == 0) {
      PLOG(WARNING) << "GetFinalPathNameByHandleW";
      return std::nullopt;
    }
    if (chars < path.size()) {
      path.resize(chars);
      return RuleNameOfFinalPath(path);
    }
    // Too small: `chars` is the size needed, with the terminator.
    path.assign(chars, L'\0');
  }
  return std::nullopt;
}

bool IsReparsePointOrUnknown(HANDLE file) {
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } information = {};
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status = QueryInformationFunction()(file, &io_status, &information,
                                                     sizeof(information),
                                                     kAttributeTagInformation);
  if (status < 0) {
    LOG(WARNING) << "NtQueryInformationFile(FileAttributeTagInformation): 0x" << std::hex
                 << static_cast<uint32_t>(status);
    return true;
  }
  return (information.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace sandbox
