// Temporary directories and whole-file reads and writes for tests. Portable: the
// cross build's tests have them from test/child_process_win.cc, the host build's from
// test/scoped_temp_dir_posix.cc (where a backslash in a path is a directory
// separator, as the tests write their paths the Windows way).
#ifndef TEST_SCOPED_TEMP_DIR_H_
#define TEST_SCOPED_TEMP_DIR_H_

#include <optional>
#include <string>

namespace kestrel_test {

// A fresh directory under the temporary folder, deleted with its contents when the
// object goes away.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::wstring& path() const { return path_; }  // no trailing backslash
  bool ok() const { return !path_.empty(); }

 private:
  std::wstring path_;
};

[[nodiscard]] bool DeletePathRecursively(const std::wstring& path);
[[nodiscard]] bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
[[nodiscard]] std::optional<std::string> ReadFileBytes(const std::wstring& path);

}  // namespace kestrel_test

#endif  // TEST_SCOPED_TEMP_DIR_H_
