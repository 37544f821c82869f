// Temporary directories and whole-file access for the host build's tests
// (test/scoped_temp_dir.h). Paths are UTF-16 as in the program; a backslash is taken
// as a directory separator.
#include "test/scoped_temp_dir.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings/utf_convert.h"

namespace kestrel_test {
namespace {

std::string HostPath(const std::wstring& path) {
  std::string out = WideToUTF8(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrel_test_XXXXXX";
  if (mkdtemp(pattern.data())) path_ = UTF8ToWide(pattern);
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) (void)DeletePathRecursively(path_);
}

bool DeletePathRecursively(const std::wstring& path) {
  std::error_code error;
  std::filesystem::remove_all(HostPath(path), error);
  return !error;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(HostPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
  std::ifstream in(HostPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kestrel_test
