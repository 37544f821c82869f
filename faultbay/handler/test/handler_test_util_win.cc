// Test support for the crash handler's tests (see handler_test_util_win.h).
#include "faultbay/handler/test/handler_test_util_win.h"

#include <memory>
#include <regex>

#include "base/command_line.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_segment.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "test/child_process.h"

#include <psapi.h>

namespace faultbay::test {

namespace {

// The debuggee's OutputDebugString text: at most `length` units at `address`.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  // The length Windows reports for a debug string counts its terminating null, which is why
  // trailing nulls are stripped below. A string that cannot be read comes back empty, so the
  // caller still records one entry for the call.
  const size_t units = std::min<size_t>(info.nDebugStringLength, 1 << 16);
  if (units == 0) return std::string();
  if (info.fUnicode) {
    std::wstring text(units, L'\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, info.lpDebugStringData, text.data(), units * 2, &read))
      return std::string();
    // The read count is in bytes and a wide unit takes two: L"ab" with its null gives 6 bytes, so
    // 3 units, and 2 once the null is stripped.
    text.resize(read / 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return WideToUTF8(text);
  }
  // Narrow text is passed on byte for byte; only the wide branch converts to UTF-8.
  std::string text(units, '\0');
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, info.lpDebugStringData, text.data(), units, &read))
    return std::string();
  text.resize(read);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

std::wstring KestrelExePath() { return kestrel_test::SelfDir() + KESTREL_EXE_RELATIVE; }

// The handler is a mode of the main executable, chosen by the --type switch that
// HandlerCommandLine puts first.
std::wstring HandlerProgramPath() { return KestrelExePath(); }

std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = CommandLine::QuoteArgument(program);
  // The separating space stays outside the quoting, so an argument that contains spaces reaches
  // the child as one argument.
  for (const std::wstring& arg : args) line += L" " + CommandLine::QuoteArgument(arg);
  return line;
}

std::wstring HandlerCommandLine(const std::vector<std::wstring>& args) {
  std::vector<std::wstring> all = {L"--type=faultbay-handler"};
  all.insert(all.end(), args.begin(), args.end());
  return BuildCommandLine(HandlerProgramPath(), all);
}

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  return dir + L"\\" + name;
}

// Returns the first match only. The search covers the whole record, prefix included, and the cut
// comes at the first "] ": "[0102/030405.678:ERROR:a.cc(9)] boom\n" gives "boom". A record without
// "] " is returned whole, less its line ending.
std::string CapturedRun::FindLog(const std::string& text) const {
  for (const std::string& record : debug_output) {
    if (record.find(text) == std::string::npos) continue;
    const size_t end_of_prefix = record.find("] ");
    std::string line = end_of_prefix == std::string::npos ? record : record.substr(end_of_prefix + 2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return std::string();
}

std::string CapturedRun::AllDebugOutput() const {
  std::string all;
  // No separator is added, because a record keeps whatever line ending the child wrote.
  for (const std::string& record : debug_output) all += record;
  return all;
}

CapturedRun RunCapturingOutput(const std::wstring& command_line, uint32_t timeout_ms,
                               const std::vector<HANDLE>& inherit, bool capture_debug_output) {
  CapturedRun run;
  // Gives the caller a copy of the run with `started` still false. It reads the last error, so it
  // has to run before any cleanup call that could change that value.
  auto failed = [&run](const char* step) {
    run.start_error = std::string(step) + " failed: " + std::to_string(GetLastError());
    return run;
  };
  // Has to outlive the child and the reading of stderr.txt near the end, since the output file
  // lives in this directory.
  kestrel_test::ScopedTempDir temp;
  if (!temp.ok()) return failed("creating a temporary directory");
  const std::wstring output_path = temp.path() + L"\\stderr.txt";
  // The TRUE makes the file handle inheritable, without which it could not be passed on through
  // the handle list below.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle output(CreateFileW(output_path.c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output.is_valid()) return failed("CreateFileW of the output file");

  // The attribute list limits inheritance to these handles, so other inheritable handles of the
  // test process do not leak into the child. The list keeps a pointer to this vector's storage, so
  // the vector must stay alive and unchanged until CreateProcessW has returned.
  std::vector<HANDLE> handles = {output.get()};
  handles.insert(handles.end(), inherit.begin(), inherit.end());
  SIZE_T attribute_size = 0;
  // This call is expected to fail: with a null list it only reports how many bytes a list with one
  // attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::unique_ptr<char[]> attribute_storage(new char[attribute_size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    return failed("InitializeProcThreadAttributeList");
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    // The message is built before the list is deleted, so that it carries the error of the update
    // and not of the cleanup.
    const CapturedRun result = failed("UpdateProcThreadAttribute");
    DeleteProcThreadAttributeList(attributes);
    return result;
  }

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = attributes;
  // CreateProcessW may write to its command-line buffer, so it gets a private copy.
  std::wstring mutable_line = command_line;
  PROCESS_INFORMATION info = {};
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | (capture_debug_output ? DEBUG_ONLY_THIS_PROCESS : 0);
  // Handle inheritance must be on (TRUE) for the handle list to work; the list then narrows what
  // is inherited.
  const BOOL created = CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &startup.StartupInfo, &info);
  // Saved at once because deleting the attribute list may overwrite the last error; it is put back
  // before failed() reads it.
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    SetLastError(create_error);
    return failed("CreateProcessW");
  }
  run.started = true;
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  // The child has its own copy by now. Closing this one leaves the file free of our write handle
  // when it is read back.
  output.Close();

  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  bool first_breakpoint_seen = false;
  if (!capture_debug_output) {
    // On a timeout exit_code stays nullopt, so the 0xDEAD used for the kill never shows up as the
    // child's result.
    if (WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (GetExitCodeProcess(process.get(), &code)) run.exit_code = code;
    } else {
      TerminateProcess(process.get(), 0xDEAD);
      // TerminateProcess returns before the process is gone, so wait a little before its output
      // file is read.
      WaitForSingleObject(process.get(), 5000);
    }
  }
  // Debug events go only to the thread that created the debuggee, so this loop must stay on the
  // thread that called CreateProcessW. The child stands still from each event until
  // ContinueDebugEvent.
  for (; capture_debug_output;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      TerminateProcess(process.get(), 0xDEAD);
      // Let the debug loop see the end so that the process is gone before we return.
      DEBUG_EVENT event = {};
      // The drain ends at the exit event, or when 5 seconds pass without any event. It does not
      // set exit_code, which marks the run as timed out.
      while (WaitForDebugEvent(&event, 5000)) {
        const DWORD pid = event.dwProcessId, tid = event.dwThreadId;
        const bool exited = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        // The debugger owns the file handles these events deliver.
        base::win::ScopedHandle image_file(
            event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT ? event.u.CreateProcessInfo.hFile
            : event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT     ? event.u.LoadDll.hFile
                                                                 : nullptr);
        ContinueDebugEvent(pid, tid, DBG_CONTINUE);
        if (exited) break;
      }
      break;
    }
    DEBUG_EVENT event = {};
    // Waits only for the time left: with a limit of 20000 ms and 15000 ms gone, at most 5000 ms. A
    // wait that runs out returns to the deadline check above.
    if (!WaitForDebugEvent(&event, static_cast<DWORD>(deadline - now))) continue;
    DWORD continue_status = DBG_CONTINUE;
    bool exited = false;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        // The debugger owns the image file handle the event delivers.
        base::win::ScopedHandle image_file(event.u.CreateProcessInfo.hFile);
        break;
      }
      case LOAD_DLL_DEBUG_EVENT: {
        base::win::ScopedHandle dll_file(event.u.LoadDll.hFile);
        break;
      }
      case OUTPUT_DEBUG_STRING_EVENT:
        // The text lies in the child's memory, so it has to be copied before ContinueDebugEvent
        // lets the child run on and reuse it.
        run.debug_output.push_back(ReadDebugString(process.get(), event.u.DebugString));
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint when the process starts is the debugger's; every
        // other exception goes back to the process as if no debugger were there.
        if (!first_breakpoint_seen &&
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
          first_breakpoint_seen = true;
        } else {
          continue_status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        if (event.dwProcessId == info.dwProcessId) {
          run.exit_code = event.u.ExitProcess.dwExitCode;
          // The loop is left only after the ContinueDebugEvent below, which the child needs to
          // finish exiting.
          exited = true;
        }
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continue_status);
    if (exited) break;
  }
  if (auto bytes = kestrel_test::ReadFileBytes(output_path)) run.raw_standard_error = *bytes;
  // Log records that reach standard error come from the executable's start-up, before
  // the handler sends its log to the debug log: "[MMDD/HHMMSS.mmm:SEVERITY:...] ...".
  static const std::regex kLogRecord(R"(^\[\d{4}/\d{6}\.\d{3}:[A-Z0-9-]+:[^\]]*\] .*$)");
  size_t start = 0;
  while (start < run.raw_standard_error.size()) {
    size_t end = run.raw_standard_error.find('\n', start);
    // The end includes the newline, so "a\nb" splits into "a\n" and "b"; a last line without a
    // newline is kept too.
    end = end == std::string::npos ? run.raw_standard_error.size() : end + 1;
    std::string line = run.raw_standard_error.substr(start, end - start);
    // The pattern's dot does not match line endings, so the match runs on a stripped copy while
    // the kept line retains its own ending.
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    if (!std::regex_match(bare, kLogRecord)) run.standard_error += line;
    start = end;
  }
  return run;
}

std::optional<std::map<int64_t, int64_t>> ReadHistogramSamples(const std::wstring& path,
                                                                const std::string& name) {
  std::unique_ptr<base::FileSegmentAllocator> allocator = base::FileSegmentAllocator::OpenPath(
      path, 0, 0, "", base::SegmentAllocator::kReadOnly);
  if (!allocator) return std::nullopt;
  base::HistogramSegment segment(allocator.get());
  base::HistogramSegment::Iterator iterator(&segment);
  // The first histogram with this name is the answer, and one without samples gives an empty map
  // rather than nullopt.
  while (std::unique_ptr<base::HistogramBase> histogram = iterator.GetNext()) {
    if (histogram->histogram_name() != name) continue;
    std::map<int64_t, int64_t> samples;
    for (const auto& bucket : histogram->SnapshotSamples().buckets)
      samples[bucket.min] += bucket.count;
    return samples;
  }
  return std::nullopt;
}

namespace {

// Copies from another process; a partial read counts as failure. `size` is passed explicitly when
// `out` points to an array.
template <typename T>
[[nodiscard]] bool ReadRemote(HANDLE process, uint64_t address, T* out, size_t size = sizeof(T)) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, reinterpret_cast<const void*>(address), out, size, &read) &&
         read == size;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadExecutableAnnotations(HANDLE process) {
  // One slot is enough, because the first module listed is the process's executable; the call
  // succeeds even when more modules exist.
  HMODULE modules[1] = {};
  DWORD needed = 0;
  if (!EnumProcessModules(process, modules, sizeof(modules), &needed) || needed == 0)
    return std::nullopt;
  const uint64_t base = reinterpret_cast<uintptr_t>(modules[0]);
  IMAGE_DOS_HEADER dos = {};
  if (!ReadRemote(process, base, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
  IMAGE_NT_HEADERS64 nt = {};
  if (!ReadRemote(process, base + dos.e_lfanew, &nt) || nt.Signature != IMAGE_NT_SIGNATURE)
    return std::nullopt;
  // The section table follows the optional header, whose size comes from the file header. With a
  // size of 240 the table starts at e_lfanew + 24 + 240, the 24 being the signature and file
  // header.
  const uint64_t sections = base + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
  // The count comes from another process's memory, so the loop is bounded at 96 whatever it says.
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections && i < 96; ++i) {
    IMAGE_SECTION_HEADER section = {};
    if (!ReadRemote(process, sections + i * sizeof(section), &section)) return std::nullopt;
    // A section name fills 8 bytes and has no terminator when all are used, so it is compared as
    // bytes.
    if (memcmp(section.Name, faultbay::kFaultbayInfoSectionName, 8) != 0) continue;
    faultbay::FaultbayInfoLayout64 info = {};
    // VirtualAddress is relative to the load address. The first section with this name decides: a
    // wrong signature or a null table ends the search.
    if (!ReadRemote(process, base + section.VirtualAddress, &info) ||
        info.signature != faultbay::kFaultbayInfoSignature || info.simple_dictionary == 0) {
      return std::nullopt;
    }
    // The whole table is copied with this build's entry count and layout, so the process read must
    // have been built with the same ones.
    std::vector<faultbay::SimpleStringDictionary::Entry> entries(
        faultbay::SimpleStringDictionary::kNumEntries);
    if (!ReadRemote(process, info.simple_dictionary, entries.data(),
                    entries.size() * sizeof(entries[0]))) {
      return std::nullopt;
    }
    std::map<std::string, std::string> annotations;
    for (const auto& entry : entries) {
      if (!entry.is_active()) continue;
      // The lengths are bounded by the field sizes, because a key or value read from a live
      // process may lack its terminator. If a key occurs twice, the later entry wins.
      annotations[std::string(entry.key, strnlen(entry.key, sizeof(entry.key)))] =
          std::string(entry.value, strnlen(entry.value, sizeof(entry.value)));
    }
    return annotations;
  }
  return std::nullopt;
}

}  // namespace faultbay::test
