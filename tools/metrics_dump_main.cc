// metrics_dump: prints the histograms of a metrics file.
//
//   metrics_dump.exe FILE.pma [--filter=TEXT] [--width=N]
#include <stdio.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "tools/metrics_tool.h"

// Checks the options once, then prints each named file in turn, and exits with 2 for unusable
// arguments, 1 when at least one file could not be printed and 0 when all were.
int main() {
  if (!CommandLine::InitFromProcess()) return 2;
  const CommandLine& cl = *CommandLine::ForCurrentProcess();
  std::vector<std::wstring> files = cl.GetArgs();
  if (files.empty()) {
    fprintf(stderr, "usage: metrics_dump FILE.pma... [--filter=TEXT] [--width=N]\n");
    return 2;
  }
  metrics_tool::FormatOptions options;
  options.name_filter = cl.SwitchValueAscii("filter");
  if (cl.ContainsSwitch("width")) {
    std::optional<uint32_t> width =
        CommandLine::ParseUnsignedDecimal(cl.SwitchValueNative("width"));
    if (!width || *width < 1 || *width > 200) {
      fprintf(stderr, "--width wants a number from 1 to 200\n");
      return 2;
    }
    options.bar_width = static_cast<int>(*width);
  }
  int rc = 0;
  // A file that fails does not stop the loop: its reason goes to stderr, the files after it still
  // print, and rc stays 1.
  for (const std::wstring& file : files) {
    std::string text;
    bool ok = metrics_tool::FormatMetricsFile(file, options, &text);
    fputs(text.c_str(), ok ? stdout : stderr);
    if (!ok) rc = 1;
  }
  return rc;
}
