// The fallback dump and its report (see fallback_dump_writer_win.h).
#include "quasar/app/fallback_dump_writer_win.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <utility>

#include "base/win/scoped_handle_win.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/settings.h"
#include "faultbay/client/uuid.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/util/file_io.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/secure_random_win.h"
#include "quasar/app/fallback_request_win.h"

#include <psapi.h>

namespace quasar {

namespace {

using faultbay::FileOffset;
using faultbay::FileOperationResult;
using faultbay::FileSeekOrigin;

// Writes a minidump of another process and stores it as a report in the crash database.
// WriteFallbackDump turns a request into a dump type, exception information and annotations, and
// WriteDumpIntoReport does the rest. The dump goes to a temporary file first, because
// MiniDumpWriteDump writes to a file handle and the result must be read back and patched at
// several offsets before its bytes are copied into the report draft. A failure before the final
// hand-over returns false and leaves the cleanup to the destructors of the draft and the temporary
// file.
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);
static_assert(sizeof(PERFORMANCE_INFORMATION) == 104);

// The page size of x64 Windows. Dividing by it brings the process's byte counts to the unit in
// which GetPerformanceInfo reports its commit figures.
constexpr SIZE_T kPageSize = 4096;
constexpr int kTemporaryNameAttempts = 100;

// Reading and writing through one borrowed file handle; both share its position.
class HandleFile final : public faultbay::FileReaderInterface,
                         public faultbay::FileWriterInterface {
 public:
  // The handle is not closed here and must stay open for as long as this object is used.
  explicit HandleFile(HANDLE file) : file_(file) {}
  FileOperationResult Read(void* data, size_t size) override {
    return faultbay::ReadFileHandle(file_, data, size);
  }
  bool Write(const void* data, size_t size) override {
    return faultbay::WriteFileHandle(file_, data, size);
  }
  // One override serves the reader and the writer side, so a seek through either moves both.
  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    return faultbay::SeekFileHandle(file_, offset, origin);
  }

 private:
  HANDLE file_;
};

// A new, empty file with a random name ending in ".tmp" in the temporary directory,
// opened for reading and writing and deleted by the system when the handle closes.
base::win::ScopedHandle CreateDeleteOnCloseTemporaryFile() {
  wchar_t buffer[MAX_PATH];
  // Zero means failure, and a length above MAX_PATH - 1 means the path did not fit and the buffer
  // cannot be used.
  const DWORD length = GetTempPathW(MAX_PATH, buffer);
  if (length < 1 || length > MAX_PATH - 1) return {};
  std::wstring directory(buffer, length);
  // A separator is added again when the path is built, so trailing ones are removed to avoid
  // doubling it.
  while (!directory.empty() && (directory.back() == L'\\' || directory.back() == L'/'))
    directory.pop_back();

  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    uint8_t random[8];
    faultbay::SecureRandomBytes(random, sizeof(random));
    wchar_t name[2 * sizeof(random) + 1];
    // Each byte becomes two digits, so 0x0A, 0xF3 gives "0af3". The limit of 3 includes the
    // terminator, which the next round overwrites; the last one ends the name.
    for (size_t i = 0; i < sizeof(random); ++i) swprintf(name + 2 * i, 3, L"%02x", random[i]);
    const std::wstring path = directory + L"\\" + name + L".tmp";
    // CREATE_NEW fails if the name is taken, so an existing file is never opened or overwritten.
    base::win::ScopedHandle created(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!created.is_valid()) {
      const DWORD error = GetLastError();
      // Only a name clash is worth another random name; other errors, such as a denied directory,
      // would most likely recur.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return {};
    }
    // This handle shares no access, so it must be closed before the file can be opened a second
    // time.
    created.Close();
    base::win::ScopedHandle file(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    // Without the second handle nothing would delete the file on close, so it is removed by name.
    if (!file.is_valid()) (void)DeleteFileW(path.c_str());
    return file;
  }
  return {};
}

// dbghelp's symbol handler for a process, opened without loading any module's symbols
// and cleaned up again. The dump writer needs no symbols, but a writer that finds no
// symbol handler for the process may open one that loads every module's debug
// information first (Wine's does: slow for a large image, and it has been seen to
// crash on this program's DWARF).
class ScopedSymbolHandler {
 public:
  // Keeps the process only if the handler was opened, so the destructor cleans up nothing it did
  // not start. A failure is not reported, and the dump goes ahead without the handler.
  explicit ScopedSymbolHandler(HANDLE process)
      : process_(SymInitializeW(process, nullptr, /*fInvadeProcess=*/FALSE) ? process : nullptr) {}
  // A copy would call SymCleanup twice for one process.
  ScopedSymbolHandler(const ScopedSymbolHandler&) = delete;
  ScopedSymbolHandler& operator=(const ScopedSymbolHandler&) = delete;
  ~ScopedSymbolHandler() {
    if (process_) (void)SymCleanup(process_);
  }

 private:
  HANDLE process_;
};

// Rounds down to whole pages: 10000 bytes give "2".
std::string Pages(SIZE_T bytes) { return std::to_string(bytes / kPageSize); }

}  // namespace

// The first five keys are set in any case, even to an empty value. The memory figures are added
// only if their query succeeds, so a failed query shows as a missing key and not as a zero.
FallbackAnnotations FallbackDumpAnnotations(HANDLE process, const std::string& product,
                                            const std::string& version,
                                            const std::string& channel,
                                            const std::string& process_type) {
  FallbackAnnotations annotations;
  annotations["prod"] = product;
  annotations["ver"] = version;
  annotations["channel"] = channel;
  annotations["plat"] = "Win64";
  annotations["ptype"] = process_type;

  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof(memory);
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                           sizeof(memory))) {
    annotations["ProcessPrivateUsage"] = Pages(memory.PrivateUsage);
    annotations["ProcessPeakWorkingSetSize"] = Pages(memory.PeakWorkingSetSize);
    annotations["ProcessPeakPagefileUsage"] = Pages(memory.PeakPagefileUsage);
  }
  PERFORMANCE_INFORMATION performance = {};
  performance.cb = sizeof(performance);
  if (GetPerformanceInfo(&performance, sizeof(performance))) {
    // These figures already come in pages and are not divided: a limit of 1000 with 900 committed
    // gives "100".
    annotations["SystemCommitRemaining"] =
        std::to_string(performance.CommitLimit - performance.CommitTotal);
    annotations["SystemCommitLimit"] = std::to_string(performance.CommitLimit);
  }
  return annotations;
}

bool WriteFallbackDump(const FallbackRequest& request, const std::string& product,
                       const std::string& version, const std::string& channel,
                       const std::string& process_type) {
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = request.thread_id;
  // The cast only suits the field's type; the pointer must not be dereferenced in this process.
  exception.ExceptionPointers =
      reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(request.exception_pointers));
  // The address lies in the crashed process.
  exception.ClientPointers = TRUE;
  // An empty channel gives an annotation that AppendFallbackDictionary later leaves out, and the
  // plain dump type.
  const FallbackAnnotations annotations =
      FallbackDumpAnnotations(request.process.get(), product, version, channel, process_type);
  return WriteDumpIntoReport(request.process.get(), FallbackDumpType(channel), exception,
                             annotations, request.database);
}

bool WriteDumpIntoReport(HANDLE process, uint32_t dump_type,
                         const MINIDUMP_EXCEPTION_INFORMATION& exception,
                         const FallbackAnnotations& annotations,
                         const std::wstring& database_path) {
  // Declared in this order so that an unfinished draft goes (deleting its files)
  // before the database.
  std::unique_ptr<faultbay::CrashReportDatabase> database =
      faultbay::CrashReportDatabase::Create(database_path, /*may_create=*/false);
  if (!database) return false;
  std::unique_ptr<faultbay::ReportDraft> draft;
  if (database->PrepareNewCrashReport(&draft) != faultbay::DatabaseStatus::kOk) return false;

  faultbay::UUID client_id;
  if (faultbay::Settings* settings = database->GetSettingsObject()) {
    // A client id that cannot be read does not stop the dump; the reset makes sure that no partly
    // filled value is used.
    if (!settings->ClientId(&client_id)) client_id = faultbay::UUID();
  }

  base::win::ScopedHandle temporary = CreateDeleteOnCloseTemporaryFile();
  if (!temporary.is_valid()) return false;

  // Zeroed, so the dictionary's location stays 0 until AppendFallbackDictionary fills it in.
  faultbay::MinidumpFaultbayInfo info = {};
  info.version = faultbay::kMinidumpFaultbayInfoVersion;
  memcpy(info.report_id, &draft->ReportId(), sizeof(info.report_id));
  memcpy(info.client_id, &client_id, sizeof(info.client_id));

  const DWORD process_id = GetProcessId(process);
  MINIDUMP_USER_STREAM stream = {};
  // AppendFallbackDictionary searches for this type and needs exactly this record size, so both
  // must stay in step with it.
  stream.Type = faultbay::kMinidumpStreamTypeFaultbayInfo;
  stream.BufferSize = sizeof(info);
  stream.Buffer = &info;
  MINIDUMP_USER_STREAM_INFORMATION user_streams = {};
  user_streams.UserStreamCount = 1;
  user_streams.UserStreamArray = &stream;
  // The API takes a pointer to non-const, so the const argument is copied.
  MINIDUMP_EXCEPTION_INFORMATION exception_information = exception;
  const ScopedSymbolHandler symbol_handler(process);
  if (!MiniDumpWriteDump(process, process_id, temporary.get(),
                         static_cast<MINIDUMP_TYPE>(dump_type), &exception_information,
                         &user_streams, nullptr)) {
    return false;
  }

  HandleFile file(temporary.get());
  if (!TidyMinidumpDirectory(&file, &file) || !AppendFallbackDictionary(&file, &file, annotations))
    return false;

  // The last patch leaves the shared position just behind the info record; without this seek the
  // copy would miss everything before it.
  if (!file.FileReaderInterface::SeekSet(0)) return false;
  faultbay::FileWriter* writer = draft->DumpWriter();
  char chunk[1024];
  for (;;) {
    // A read may return less than a full chunk, so only `got` bytes are passed on: 2500 bytes can
    // go as 1024, 1024 and 452. Zero marks the end of the file.
    const FileOperationResult got = file.Read(chunk, sizeof(chunk));
    if (got < 0) return false;
    if (got == 0) break;
    if (!writer->Write(chunk, static_cast<size_t>(got))) return false;
  }

  faultbay::UUID report_id;
  // The move hands the draft to the database, so it must not be used after this call.
  return database->FinishedWritingCrashReport(std::move(draft), &report_id) ==
         faultbay::DatabaseStatus::kOk;
}

}  // namespace quasar
