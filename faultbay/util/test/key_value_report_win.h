// KeyValueReport: how a test target process tells the test what it knows about
// itself (addresses, ids, sizes, names). The target writes one "key value" pair per
// line into a file, atomically (a temporary name, then a rename), and then signals
// the test; the test reads the file back.
//
//   // in the target
//   KeyValueReport report;
//   report.Set("main_thread_id", GetCurrentThreadId());
//   report.SetString("module_name", "snapshot_test_module.dll");
//   report.WriteTo(path);
//
//   // in the test
//   auto report = KeyValueReport::ReadFrom(path);
//   uint64_t id = report->Get("main_thread_id");
//
// Numbers are written in hexadecimal; strings must not contain line breaks. Test
// support only; header-only so that small target programs need no library.
#ifndef FAULTBAY_UTIL_TEST_KEY_VALUE_REPORT_WIN_H_
#define FAULTBAY_UTIL_TEST_KEY_VALUE_REPORT_WIN_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "base/win/scoped_unverified_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay::test {

class KeyValueReport {
 public:
  void Set(const std::string& key, uint64_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    values_[key] = text;
  }
  void SetString(const std::string& key, const std::string& value) { values_[key] = value; }

  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  // 0 when the key is missing or not a number.
  uint64_t Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    return strtoull(it->second.c_str(), nullptr, 16);
  }
  std::string GetString(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

  [[nodiscard]] bool WriteTo(const std::wstring& path) const {
    std::string text;
    for (const auto& [key, value] : values_) text += key + " " + value + "\n";
    const std::wstring temporary = path + L".tmp";
    base::win::ScopedUnverifiedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0,
                                                       nullptr, CREATE_ALWAYS,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()),
                              &written, nullptr) &&
                    written == text.size();
    file.reset();
    return ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }

  [[nodiscard]] static std::optional<KeyValueReport> ReadFrom(const std::wstring& path) {
    base::win::ScopedUnverifiedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    file.reset();
    KeyValueReport report;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const size_t space = line.find(' ');
      if (space != std::string::npos) report.values_[line.substr(0, space)] = line.substr(space + 1);
      start = end + 1;
    }
    return report;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_UTIL_TEST_KEY_VALUE_REPORT_WIN_H_
