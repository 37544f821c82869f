// Splitting and checking the file names the broker's file handlers open.
#include "sandbox/win/src/dispatchers/plain_file_name.h"

namespace sandbox {
namespace {

constexpr std::wstring_view kDosDevices = L"\\??\\";
constexpr std::wstring_view kUncFolder = L"UNC\\";

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

bool StartsWithUnc(std::wstring_view text) {
  if (text.size() < kUncFolder.size()) return false;
  for (size_t i = 0; i < kUncFolder.size(); ++i) {
    if (AsciiUpper(text[i]) != kUncFolder[i]) return false;
  }
  return true;
}

// The components of `text` split at backslashes; false when one is empty, "." or "..".
bool SplitComponents(std::wstring_view text, std::vector<std::wstring>* out) {
  size_t start = 0;
  while (true) {
    const size_t end = text.find(L'\\', start);
    const std::wstring_view part =
        text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    out->emplace_back(part);
    if (end == std::wstring_view::npos) return true;
    start = end + 1;
  }
}

// The root of `rest` (the name after "\??\") and its length, or 0 when it has none of
// the plain forms.
size_t RootLength(std::wstring_view rest) {
  if (rest.size() >= 3 && IsAsciiLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\') return 3;
  if (!StartsWithUnc(rest)) return 0;
  // "UNC\server\share\": both names non-empty and neither "." nor "..".
  size_t at = kUncFolder.size();
  for (int part = 0; part < 2; ++part) {
    const size_t end = rest.find(L'\\', at);
    if (end == std::wstring_view::npos || end == at) return 0;
    const std::wstring_view name = rest.substr(at, end - at);
    if (name == L"." || name == L"..") return 0;
    at = end + 1;
  }
  return at;
}

}  // namespace

std::optional<PlainFileName> ParsePlainFileName(std::wstring_view name) {
  if (name.substr(0, kDosDevices.size()) != kDosDevices) return std::nullopt;
  const std::wstring_view rest = name.substr(kDosDevices.size());
  const size_t root = RootLength(rest);
  if (root == 0 || root == rest.size()) return std::nullopt;
  for (wchar_t c : rest) {
    if (c == L'\0') return std::nullopt;
  }
  std::vector<std::wstring> components;
  if (!SplitComponents(rest.substr(root), &components)) return std::nullopt;
  PlainFileName plain;
  plain.root.assign(name.substr(0, kDosDevices.size() + root));
  plain.leaf = std::move(components.back());
  components.pop_back();
  for (const std::wstring& folder : components) {
    if (folder.find(L':') != std::wstring::npos) return std::nullopt;
  }
  plain.folders = std::move(components);
  return plain;
}

bool HasDotComponent(std::wstring_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(L'\\', start);
    if (end == std::wstring_view::npos) end = name.size();
    const std::wstring_view part = name.substr(start, end - start);
    if (part == L"." || part == L"..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::wstring> RuleNameOfFinalPath(std::wstring_view final_path) {
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  if (final_path.substr(0, kLongPrefix.size()) != kLongPrefix) return std::nullopt;
  const std::wstring_view rest = final_path.substr(kLongPrefix.size());
  if (RootLength(rest) == 0) return std::nullopt;
  std::wstring name(kDosDevices);
  name.append(rest);
  return name;
}

}  // namespace sandbox
