// Entry of faultbay_database_tool.
#include <stdio.h>

#include <iostream>
#include <sstream>

#include "base/logging.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"
#include "tools/database_tool.h"

#include <shellapi.h>

int main() {
  // The database reports what goes wrong underneath (a damaged metadata file, a
  // failing system call) through the log; show it on standard error.
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(settings);

  int argc = 0;
  base::win::ScopedLocalMemory<wchar_t*> wide(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::wstring> argv;
  for (int i = 0; wide.is_valid() && i < argc; ++i) argv.emplace_back(wide.get()[i]);
  wide.reset();

  // UTF-8 on the console, whatever its code page was.
  SetConsoleOutputCP(CP_UTF8);
  std::ostringstream out, err;
  int code = faultbay::tools::RunDatabaseTool(argv, out, err);
  fputs(out.str().c_str(), stdout);
  fputs(err.str().c_str(), stderr);
  return code;
}
