// Reading the product strings of an executable's version resource.
#include "quasar/app/executable_version_info_win.h"

#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <memory>

#include "base/win/windows_include.h"

namespace quasar {

namespace {

// Looks `name` up in the string table of the version block `data`. The table is
// chosen by the first translation the block lists; the user's language and the
// Western code page (1252) are tried as well, because resource compilers and
// translators do not always agree on the pair they write.
std::wstring QueryStringValue(const void* data, const wchar_t* name) {
  struct Translation {
    uint16_t language;
    uint16_t code_page;
  };
  void* translations = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", &translations, &size) ||
      translations == nullptr || size < sizeof(Translation)) {
    return {};
  }
  const Translation first = *static_cast<const Translation*>(translations);
  const uint16_t user_language = GetUserDefaultLangID();
  const Translation candidates[] = {
      {first.language, first.code_page},
      {user_language, first.code_page},
      {first.language, 1252},
      {user_language, 1252},
  };
  for (const Translation& candidate : candidates) {
    wchar_t sub_block[256];
    int written = swprintf(sub_block, sizeof(sub_block) / sizeof(sub_block[0]),
                           L"\\StringFileInfo\\%04hx%04hx\\%ls", candidate.language,
                           candidate.code_page, name);
    if (written <= 0) continue;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data, sub_block, &value, &length) && value != nullptr) {
      // `length` counts characters including the terminator; the block is bounded by
      // what GetFileVersionInfoW returned, and the value is terminated inside it.
      const wchar_t* text = static_cast<const wchar_t*>(value);
      return std::wstring(text, wcsnlen(text, length));
    }
  }
  return {};
}

}  // namespace

ExecutableVersionInfo ReadExecutableVersionInfo(const std::wstring& path,
                                                const InstallDetails& details) {
  ExecutableVersionInfo info;
  info.product_name = L"Quasar";
  info.version = L"0.0.0.0-devel";

  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size != 0) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]());
    if (GetFileVersionInfoW(path.c_str(), 0, size, data.get())) {
      info.version = QueryStringValue(data.get(), L"ProductVersion");
      if (QueryStringValue(data.get(), L"Official Build") != L"1") info.version += L"-devel";
      info.product_name = QueryStringValue(data.get(), L"ProductShortName");
      info.special_build = QueryStringValue(data.get(), L"SpecialBuild");
    }
  }

  info.channel_name = details.extended_stable() ? std::wstring(L"extended") : details.channel();
  return info;
}

}  // namespace quasar
