// One case of the case runner: request, child process in its own job, output
// forwarding over overlapped pipes, exit code.
#include "test/case_runner/case_connection_win.h"

#include <string.h>
#include <wctype.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "test/case_runner/case_request.h"

namespace kestrel_test::case_runner {
namespace {

using base::win::ScopedHandle;

// Time the client has to send its whole request.
constexpr DWORD kRequestTimeoutMs = 30000;
// After the case's main process has ended and its job has been ended, the output
// still in the pipes is read to its end; a writer outside the job (none should
// exist) cannot hold the case open longer than this.
constexpr DWORD kDrainAfterExitMs = 10000;
constexpr DWORD kPipeBufferSize = 64 * 1024;
// Said on a case's standard error when its start was lost inside Wine and made once
// more; scripts/test.sh names every case whose output holds it.
constexpr char kStartRepeatedNotice[] =
    "case_runner: Wine lost this case's process while it started (CreateProcessW error "
    "1359, before the case ran); started once more";

bool ReceiveExactly(SOCKET s, char* data, size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(size > (1u << 20) ? (1u << 20) : size);
    const int n = recv(s, data, chunk, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t ReadLittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::wstring UpperName(std::wstring_view entry) {
  const size_t eq = entry.find(L'=', 1);
  std::wstring name(entry.substr(0, eq));
  for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
  return name;
}

// The runner's own environment with the request's changes: Windows names are
// compared without case, the block is sorted by the upper-case name.
std::wstring BuildEnvironment(const CaseRequest& request) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    vars[UpperName(entry)] = entry;
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const std::string& name : request.remove_variables) vars.erase(UpperName(UTF8ToWide(name)));
  for (const std::string& entry : request.set_variables) {
    std::wstring wide = UTF8ToWide(entry);
    vars[UpperName(wide)] = wide;
  }
  std::wstring out;
  for (const auto& [name, entry] : vars) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// One output pipe of the case: the runner's overlapped read end, the child's end
// handed over at start, and the read in flight.
struct OutputPipe {
  FrameKind kind = FrameKind::kStdout;
  ScopedHandle read;
  ScopedHandle child_end;
  ScopedHandle event;
  OVERLAPPED overlapped = {};
  bool pending = false;
  bool done = false;
  std::vector<char> buffer = std::vector<char>(kPipeBufferSize);
};

[[nodiscard]] bool CreateOutputPipe(uint64_t serial, const wchar_t* which, OutputPipe* pipe) {
  static std::atomic<uint64_t> instance{0};
  const std::wstring name = L"\\\\.\\pipe\\kestrel-case-runner-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial) + L"-" + std::to_wstring(++instance) +
                            L"-" + which;
  pipe->read.Set(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kPipeBufferSize, 0, nullptr));
  if (!pipe->read) {
    PLOG(ERROR) << "CreateNamedPipeW";
    return false;
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  pipe->child_end.Set(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe->child_end) {
    PLOG(ERROR) << "CreateFileW(pipe client end)";
    return false;
  }
  pipe->event.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe->event) {
    PLOG(ERROR) << "CreateEventW";
    return false;
  }
  return true;
}

// Starts the next read unless the pipe is at its end.
void IssueRead(OutputPipe* pipe) {
  if (pipe->done || pipe->pending) return;
  pipe->overlapped = {};
  pipe->overlapped.hEvent = pipe->event.get();
  ResetEvent(pipe->event.get());
  if (ReadFile(pipe->read.get(), pipe->buffer.data(), static_cast<DWORD>(pipe->buffer.size()),
               nullptr, &pipe->overlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    pipe->pending = true;  // the event is set when the bytes are there
    return;
  }
  if (GetLastError() != ERROR_BROKEN_PIPE) PLOG(ERROR) << "ReadFile(case output)";
  pipe->done = true;
}

// Collects a finished read: its bytes, or the pipe's end.
DWORD CompleteRead(OutputPipe* pipe, bool wait) {
  DWORD n = 0;
  const BOOL ok = GetOverlappedResult(pipe->read.get(), &pipe->overlapped, &n, wait);
  if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return 0;
  pipe->pending = false;
  if (!ok) {
    if (GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_OPERATION_ABORTED)
      PLOG(ERROR) << "GetOverlappedResult(case output)";
    pipe->done = true;
    return 0;
  }
  return n;
}

// What a process that never got going wrote into its output pipes (at most a few KiB),
// as text for a failure message.
std::string WrittenBeforeItDied(OutputPipe* out, OutputPipe* err) {
  std::string text;
  for (OutputPipe* pipe : {out, err}) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe->read.get(), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      continue;
    }
    std::string bytes(available < 4096 ? available : 4096, '\0');
    OVERLAPPED overlapped = {};
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = event.get();
    DWORD n = 0;
    if (ReadFile(pipe->read.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                 &overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
      if (!GetOverlappedResult(pipe->read.get(), &overlapped, &n, TRUE)) n = 0;
    }
    bytes.resize(n);
    text += bytes;
  }
  return text.empty() ? std::string(" (it wrote nothing)") : "; it wrote: " + text;
}

// The attribute list that limits what the child inherits to its three standard
// handles: cases start at the same time, and a pipe end of one case inherited by
// another would keep the first case's output open until the second ends.
class HandleListAttribute {
 public:
  [[nodiscard]] bool Init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList";
      return false;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute(HANDLE_LIST)";
      return false;
    }
    return true;
  }
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Watches the connection for the client's end (the client sends nothing after its
// request, so readable means closed or reset) and sets `gone` then.
class ClientWatch {
 public:
  ClientWatch(SOCKET s, HANDLE gone) : thread_([this, s, gone] { Watch(s, gone); }) {}
  ~ClientWatch() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Watch(SOCKET s, HANDLE gone) {
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      timeval wait = {0, 200 * 1000};
      const int ready = select(0, &readable, nullptr, nullptr, &wait);
      if (ready == 0) continue;
      char byte[256];
      if (ready < 0 || recv(s, byte, sizeof(byte), 0) <= 0) {
        SetEvent(gone);
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

CaseConnection::CaseConnection(base::win::ScopedSocket socket, std::string token,
                               uint64_t serial)
    : socket_(std::move(socket)), token_(std::move(token)), serial_(serial) {}

bool CaseConnection::ReceiveRequest(std::string* body) {
  const DWORD timeout = kRequestTimeoutMs;
  setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof(timeout));
  char header[sizeof(RequestHeader)];
  if (!ReceiveExactly(socket_.get(), header, sizeof(header))) {
    LOG(ERROR) << "case " << serial_ << ": no request header (" << WSAGetLastError() << ")";
    return false;
  }
  const uint32_t magic = ReadLittleEndian32(header);
  const uint32_t size = ReadLittleEndian32(header + 4);
  if (magic != kRequestMagic || size > kMaxBodySize) {
    LOG(ERROR) << "case " << serial_ << ": not a case request (magic " << magic << ", size "
               << size << ")";
    return false;
  }
  body->resize(size);
  if (!ReceiveExactly(socket_.get(), body->data(), size)) {
    LOG(ERROR) << "case " << serial_ << ": request cut short (" << WSAGetLastError() << ")";
    return false;
  }
  const DWORD none = 0;
  setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&none),
             sizeof(none));
  return true;
}

bool CaseConnection::SendFrame(FrameKind kind, const void* data, uint32_t length) {
  FrameHeader header = {static_cast<uint32_t>(kind), length};
  std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
  frame.append(static_cast<const char*>(data), length);
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    const int n = send(socket_.get(), p, static_cast<int>(left), 0);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void CaseConnection::Fail(const std::string& message) {
  LOG(ERROR) << "case " << serial_ << ": " << message;
  (void)SendFrame(FrameKind::kFailed, message.data(), static_cast<uint32_t>(message.size()));
}

void CaseConnection::Run() {
  std::string body;
  if (!ReceiveRequest(&body)) return;
  std::string error;
  std::optional<CaseRequest> request = ParseCaseRequest(body, &error);
  if (!request) {
    Fail("bad request: " + error);
    return;
  }
  if (request->token != token_) {
    Fail("bad request: not this session's token");
    return;
  }

  OutputPipe out, err;
  out.kind = FrameKind::kStdout;
  err.kind = FrameKind::kStderr;
  if (!CreateOutputPipe(serial_, L"out", &out) || !CreateOutputPipe(serial_, L"err", &err)) {
    Fail("the case's output pipes could not be made");
    return;
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  ScopedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input) {
    PLOG(ERROR) << "CreateFileW(NUL)";
    Fail("the case's standard input could not be opened");
    return;
  }
  HANDLE inherited[] = {input.get(), out.child_end.get(), err.child_end.get()};
  HandleListAttribute attribute;
  if (!attribute.Init(inherited, 3)) {
    Fail("the case's inherited-handle list could not be made");
    return;
  }

  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                       sizeof(limits))) {
    PLOG(ERROR) << "CreateJobObjectW / SetInformationJobObject";
    Fail("the case's job could not be made");
    return;
  }

  const std::wstring program = UTF8ToWide(request->program);
  std::wstring command_line;
  for (const std::string& argument : request->arguments) {
    if (!command_line.empty()) command_line += L' ';
    command_line += CommandLine::QuoteArgument(UTF8ToWide(argument));
  }
  std::wstring environment = BuildEnvironment(*request);
  const std::wstring directory = UTF8ToWide(request->working_directory);

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out.child_end.get();
  startup.StartupInfo.hStdError = err.child_end.get();
  startup.lpAttributeList = attribute.get();
  PROCESS_INFORMATION info = {};
  auto start = [&] {
    return CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT,
                          environment.data(), directory.empty() ? nullptr : directory.c_str(),
                          &startup.StartupInfo, &info) != 0;
  };
  bool started = start();
  if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
    // Wine now and then loses a new process while it starts (README, "Known Wine
    // deviations": its server connection breaks, "wine client error ... sendmsg"), and
    // CreateProcessW fails with 1359 before one instruction of the case has run. Such a
    // start is made once more and said on the case's standard error, where the run's
    // summary (scripts/test.sh) finds it; a case whose code ran is never started again.
    LOG(WARNING) << "case " << serial_ << ": CreateProcessW failed with 1359; started once more";
    const std::string notice = std::string(kStartRepeatedNotice) + "\n";
    (void)SendFrame(FrameKind::kStderr, notice.data(), static_cast<uint32_t>(notice.size()));
    Sleep(100);
    started = start();
  }
  if (!started) {
    const DWORD code = GetLastError();
    // A process that dies while it starts (Wine: error 1359) may have said why on its
    // standard error before it went.
    out.child_end.Close();
    err.child_end.Close();
    Fail("CreateProcessW(" + request->program + ") failed with error " +
         std::to_string(code) + WrittenBeforeItDied(&out, &err));
    return;
  }
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    Fail("AssignProcessToJobObject failed with error " + std::to_string(code));
    return;
  }
  // Only the child holds the write ends now: the pipes end when the case's tree does.
  out.child_end.Close();
  err.child_end.Close();
  input.Close();
  const uint32_t pid = info.dwProcessId;
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD code = GetLastError();
    TerminateJobObject(job.get(), 1);
    Fail("ResumeThread failed with error " + std::to_string(code));
    return;
  }
  thread.Close();
  bool client_there = SendFrame(FrameKind::kStarted, &pid, sizeof(pid));

  ScopedHandle client_gone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!client_gone) {
    PLOG(ERROR) << "CreateEventW";
    TerminateJobObject(job.get(), 1);
    return;
  }
  ClientWatch watch(socket_.get(), client_gone.get());
  bool exited = false;
  ULONGLONG exit_time = 0;
  IssueRead(&out);
  IssueRead(&err);
  while (client_there) {
    HANDLE waits[4];
    OutputPipe* pipe_of[4] = {};
    DWORD count = 0;
    waits[count++] = client_gone.get();
    if (!exited) waits[count++] = process.get();
    for (OutputPipe* pipe : {&out, &err}) {
      if (pipe->pending) {
        pipe_of[count] = pipe;
        waits[count++] = pipe->event.get();
      }
    }
    if (exited && count == 1) break;  // both pipes at their end
    DWORD timeout = INFINITE;
    if (exited) {
      const ULONGLONG spent = GetTickCount64() - exit_time;
      if (spent >= kDrainAfterExitMs) {
        LOG(WARNING) << "case " << serial_ << ": output still open "
                     << kDrainAfterExitMs << " ms after the case ended";
        break;
      }
      timeout = static_cast<DWORD>(kDrainAfterExitMs - spent);
    }
    const DWORD result = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (result == WAIT_TIMEOUT) continue;
    if (result >= WAIT_OBJECT_0 + count) {
      PLOG(ERROR) << "WaitForMultipleObjects";
      break;
    }
    const DWORD index = result - WAIT_OBJECT_0;
    if (waits[index] == client_gone.get()) {
      LOG(WARNING) << "case " << serial_ << " (process " << pid
                   << "): the client went away; the case's job is ended";
      client_there = false;
      break;
    }
    if (waits[index] == process.get()) {
      exited = true;
      exit_time = GetTickCount64();
      // What the case left running in its job goes with it.
      TerminateJobObject(job.get(), 1);
      continue;
    }
    OutputPipe* pipe = pipe_of[index];
    const DWORD n = CompleteRead(pipe, false);
    if (n > 0 && !SendFrame(pipe->kind, pipe->buffer.data(), n)) client_there = false;
    IssueRead(pipe);
  }
  TerminateJobObject(job.get(), 1);
  for (OutputPipe* pipe : {&out, &err}) {
    if (pipe->pending) {
      CancelIoEx(pipe->read.get(), &pipe->overlapped);
      (void)CompleteRead(pipe, true);
    }
  }
  if (!client_there) return;
  if (!exited) {
    WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    PLOG(ERROR) << "GetExitCodeProcess";
    Fail("the case's exit code could not be read");
    return;
  }
  (void)SendFrame(FrameKind::kExited, &code, sizeof(code));
  shutdown(socket_.get(), SD_SEND);
}

}  // namespace kestrel_test::case_runner
