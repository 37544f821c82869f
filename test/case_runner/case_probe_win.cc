// The program the case runner's test (case_runner_test.py) starts as its cases:
//
//   case_probe.exe exit CODE            ends with CODE (decimal or 0x hex, 32 bits)
//   case_probe.exe crash                writes through a null pointer
//   case_probe.exe output OUT ERR       writes OUT bytes to standard output and ERR
//                                       bytes to standard error, interleaved in 4 KiB
//                                       pieces; byte i of each stream is 'a' + i % 26
//   case_probe.exe describe NAME...     prints its working directory, its arguments
//                                       and the named environment variables
//   case_probe.exe hang FILE            starts `beat FILE.child`, then beats FILE.main
//                                       itself for ever
//   case_probe.exe leave FILE           starts `beat FILE.child` and ends with 0
//   case_probe.exe beat FILE            writes the tick count into FILE every 50 ms
//                                       for ever
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace {

using base::win::ScopedHandle;

[[noreturn]] void Beat(const std::wstring& file) {
  for (;;) {
    ScopedHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                 FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (out) {
      char text[32];
      const int n = snprintf(text, sizeof(text), "%llu\n",
                             static_cast<unsigned long long>(GetTickCount64()));
      DWORD written = 0;
      WriteFile(out.get(), text, static_cast<DWORD>(n), &written, nullptr);
    }
    Sleep(50);
  }
}

bool StartBeat(const std::wstring& file) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" beat \"" + file + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
    return false;
  }
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);
  return true;
}

void WritePattern(FILE* stream, size_t* written, size_t total) {
  char piece[4096];
  size_t n = total - *written < sizeof(piece) ? total - *written : sizeof(piece);
  for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (*written + i) % 26);
  fwrite(piece, 1, n, stream);
  *written += n;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: case_probe exit|crash|output|describe|hang|leave|beat ...\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc == 3) {
    ExitProcess(static_cast<UINT>(wcstoul(argv[2], nullptr, 0)));
  }
  if (mode == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (mode == L"output" && argc == 4) {
    const size_t out_total = wcstoull(argv[2], nullptr, 10);
    const size_t err_total = wcstoull(argv[3], nullptr, 10);
    size_t out = 0, err = 0;
    while (out < out_total || err < err_total) {
      WritePattern(stdout, &out, out_total);
      WritePattern(stderr, &err, err_total);
    }
    fflush(stdout);
    fflush(stderr);
    return 0;
  }
  if (mode == L"describe") {
    wchar_t directory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, directory);
    printf("cwd=%ls\n", directory);
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%ls\n", i, argv[i]);
    for (int i = 2; i < argc; ++i) {
      wchar_t value[4096];
      const DWORD n = GetEnvironmentVariableW(argv[i], value, 4096);
      if (n == 0 || n >= 4096) {
        printf("env %ls unset\n", argv[i]);
      } else {
        printf("env %ls=%ls\n", argv[i], value);
      }
    }
    fflush(stdout);
    return 0;
  }
  if ((mode == L"hang" || mode == L"leave") && argc == 3) {
    const std::wstring file = argv[2];
    if (!StartBeat(file + L".child")) return 3;
    if (mode == L"leave") return 0;
    printf("hanging\n");
    fflush(stdout);
    Beat(file + L".main");
  }
  if (mode == L"beat" && argc == 3) Beat(argv[2]);
  fprintf(stderr, "case_probe: bad arguments\n");
  return 2;
}
