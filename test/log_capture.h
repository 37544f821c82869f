// LogCapture: sends the program's log records to a file of a temporary directory for
// the life of the object, so that a test can look for the messages it caused. The one
// log capture of the tests.
//
//   kestrel_test::LogCapture log;
//   EXPECT_FALSE(reader.Initialize(&file));
//   EXPECT_EQ(log.Count("minidump signature mismatch"), 1);
//
// Afterwards records go to standard error again.
#ifndef TEST_LOG_CAPTURE_H_
#define TEST_LOG_CAPTURE_H_

#include <string>

#include "base/logging.h"
#include "gtest/gtest.h"
#include "test/scoped_temp_dir.h"

namespace kestrel_test {

class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.path() + L"\\log.txt";
    logging::LoggingSettings settings;
    settings.destinations = logging::LOG_TO_FILE;
    settings.log_file_path = path_;
    EXPECT_TRUE(logging::ConfigureLogging(settings));
  }
  ~LogCapture() {
    logging::LoggingSettings settings;
    settings.destinations = logging::LOG_TO_STDERR;
    (void)logging::ConfigureLogging(settings);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const { return ReadFileBytes(path_).value_or(""); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  int Count(const std::string& text) const {
    const std::string log = Text();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Forgets what was logged so far.
  void Clear() {
    logging::LoggingSettings settings;
    settings.destinations = logging::LOG_TO_FILE;
    settings.log_file_path = path_;
    settings.append = false;
    EXPECT_TRUE(logging::ConfigureLogging(settings));
  }

 private:
  ScopedTempDir dir_;
  std::wstring path_;
};

}  // namespace kestrel_test

#endif  // TEST_LOG_CAPTURE_H_
