// The exception handler server: pipe service threads, per-client thread-pool waits,
// and the completion-port loop that removes clients whose process has ended.
//
// The service threads wait on their clients only for a bounded time: a client that
// connects and then sends nothing (or stops reading) would otherwise hold one of the
// two instances for good, and two such clients would keep every other client from
// registering and the server from ending. A process that has stalled is remembered
// for a while (StalledClientTable) and its connections get a much shorter bound, so
// that a few idle processes reconnecting over and over cannot keep both instances
// taken.
#include "faultbay/util/win/exception_handler_server_win.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/logging.h"
#include "base/win/scoped_srw_lock_win.h"
#include "base/win/scoped_wait_registration_win.h"
#include "faultbay/util/secure_random_win.h"
#include "faultbay/util/stalled_client_table.h"
#include "faultbay/util/win/pipe_server_instance_win.h"
#include "faultbay/util/win/registration_protocol_win.h"

namespace faultbay {

namespace {

// The number the protocol fixes for "all access" to the client. MinGW's
// PROCESS_ALL_ACCESS is the newer, larger mask, which older systems refuse.
constexpr DWORD kClientProcessAccess = 0x1F0FFF;
// What a client needs on its three events: wait on them and set them.
constexpr DWORD kClientEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
static_assert(kClientEventAccess == 0x100002);

std::atomic<OpenProcessFunction> g_open_process_for_testing{nullptr};

[[nodiscard]] HANDLE OpenClientProcess(DWORD process_id) {
  OpenProcessFunction function = g_open_process_for_testing.load();
  if (!function) function = &OpenProcess;
  return function(kClientProcessAccess, FALSE, process_id);
}

std::atomic<GetNamedPipeClientProcessIdFunction> g_get_client_pid_for_testing{nullptr};

std::atomic<DWORD> g_client_message_timeout_for_testing{0};

std::atomic<GetQueuedCompletionStatusFunction> g_get_completion_for_testing{nullptr};

[[nodiscard]] BOOL GetCompletion(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                 OVERLAPPED** overlapped) {
  GetQueuedCompletionStatusFunction function = g_get_completion_for_testing.load();
  if (!function) function = &GetQueuedCompletionStatus;
  return function(port, bytes, key, overlapped, INFINITE);
}

DWORD ClientMessageTimeoutMs() {
  DWORD timeout_ms = g_client_message_timeout_for_testing.load();
  return timeout_ms ? timeout_ms : kClientMessageTimeoutMs;
}

// Looked up once: the function exists from Windows Vista on.
GetNamedPipeClientProcessIdFunction GetNamedPipeClientProcessIdOrNull() {
  if (GetNamedPipeClientProcessIdFunction function = g_get_client_pid_for_testing.load()) {
    return function;
  }
  static const GetNamedPipeClientProcessIdFunction function = [] {
    DWORD last_error = GetLastError();
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    auto f = kernel32 ? reinterpret_cast<GetNamedPipeClientProcessIdFunction>(
                            reinterpret_cast<void*>(
                                GetProcAddress(kernel32, "GetNamedPipeClientProcessId")))
                      : nullptr;
    SetLastError(last_error);
    return f;
  }();
  return function;
}

}  // namespace

namespace internal {

// A client process, told apart from a later process with the same id.
struct ProcessKey {
  uint32_t id;
  uint64_t creation_time;
  bool operator<(const ProcessKey& other) const {
    return id != other.id ? id < other.id : creation_time < other.creation_time;
  }
};

ProcessKey KeyOfProcess(HANDLE process) {
  FILETIME creation = {}, exit = {}, kernel = {}, user = {};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
  }
  return ProcessKey{static_cast<uint32_t>(GetProcessId(process)),
                    (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime};
}

// What one client process has asked for, shared by all of its registrations (see
// kMaxDumpRequestsPerClientProcess). Touched by its callbacks, on any pool thread.
struct ClientQuota {
  explicit ClientQuota(uint32_t id) : process_id(id) {}
  const uint32_t process_id;
  std::atomic<size_t> dump_requests{0};
  std::atomic<bool> dump_limit_logged{false};
  std::atomic<bool> crash_captured{false};
  std::atomic<bool> crash_limit_logged{false};
};

// One registered client process: its events, its process handle, the addresses it
// registered, and the three waits that turn its events into delegate calls.
class ClientRecord {
 public:
  ClientRecord(HANDLE port, ExceptionHandlerServer::Delegate* delegate,
               ProcessKey process_key, std::shared_ptr<ClientQuota> quota,
               base::win::ScopedHandle process, base::win::ScopedHandle crash_dump_requested,
               base::win::ScopedHandle non_crash_dump_requested,
               base::win::ScopedHandle non_crash_dump_completed,
               uint64_t crash_exception_information, uint64_t non_crash_exception_information,
               uint64_t debug_critical_section_address)
      : port_(port),
        delegate_(delegate),
        process_key_(process_key),
        quota_(std::move(quota)),
        crash_dump_requested_event_(std::move(crash_dump_requested)),
        non_crash_dump_requested_event_(std::move(non_crash_dump_requested)),
        non_crash_dump_completed_event_(std::move(non_crash_dump_completed)),
        process_(std::move(process)),
        crash_exception_information_(crash_exception_information),
        non_crash_exception_information_(non_crash_exception_information),
        debug_critical_section_address_(debug_critical_section_address) {
    // Every member is set before the first wait can fire.
    crash_dump_wait_.reset(Register(crash_dump_requested_event_.get(), &OnCrashDumpEvent,
                                    WT_EXECUTEDEFAULT,
                                    "RegisterWaitForSingleObject crash dump requested"));
    non_crash_dump_wait_.reset(Register(non_crash_dump_requested_event_.get(),
                                        &OnNonCrashDumpEvent, WT_EXECUTEDEFAULT,
                                        "RegisterWaitForSingleObject non-crash dump requested"));
    process_end_wait_.reset(Register(process_.get(), &OnProcessEnd, WT_EXECUTEONLYONCE,
                                     "RegisterWaitForSingleObject process end"));
  }
  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  // Member order makes destruction unregister the crash, dump and process-end waits
  // (each waiting for its running callback), then close the process handle and the
  // dump-done, dump-request and crash-dump-request events.
  ~ClientRecord() = default;

  const ProcessKey& process_key() const { return process_key_; }
  HANDLE crash_dump_requested_event() const { return crash_dump_requested_event_.get(); }
  HANDLE non_crash_dump_requested_event() const {
    return non_crash_dump_requested_event_.get();
  }
  HANDLE non_crash_dump_completed_event() const {
    return non_crash_dump_completed_event_.get();
  }

 private:
  [[nodiscard]] HANDLE Register(HANDLE object, WAITORTIMERCALLBACK callback, ULONG flags,
                                const char* failure_text) {
    HANDLE wait = INVALID_HANDLE_VALUE;
    if (!RegisterWaitForSingleObject(&wait, object, callback, this, INFINITE, flags)) {
      PLOG(ERROR) << failure_text;
      return INVALID_HANDLE_VALUE;
    }
    return wait;
  }

  static void CALLBACK OnCrashDumpEvent(void* context, BOOLEAN) {
    auto* client = static_cast<ClientRecord*>(context);
    base::win::ScopedSrwLock lock(&client->lock_);
    ClientQuota* quota = client->quota_.get();
    if (quota->crash_captured.exchange(true)) {
      if (!quota->crash_limit_logged.exchange(true)) {
        LOG(ERROR) << "client process " << quota->process_id
                   << " asked for a second crash dump, ignoring it";
      }
      return;
    }
    uint32_t exit_code = client->delegate_->OnClientException(
        client->process_.get(), client->crash_exception_information_,
        client->debug_critical_section_address_);
    if (!TerminateProcess(client->process_.get(), exit_code)) PLOG(ERROR) << "TerminateProcess";
  }

  static void CALLBACK OnNonCrashDumpEvent(void* context, BOOLEAN) {
    auto* client = static_cast<ClientRecord*>(context);
    base::win::ScopedSrwLock lock(&client->lock_);
    ClientQuota* quota = client->quota_.get();
    if (quota->dump_requests.fetch_add(1) >= kMaxDumpRequestsPerClientProcess) {
      if (!quota->dump_limit_logged.exchange(true)) {
        LOG(ERROR) << "client process " << quota->process_id << " asked for more than "
                   << kMaxDumpRequestsPerClientProcess << " dumps, answering without capture";
      }
      // Answered all the same: the client waits for it.
      if (!SetEvent(client->non_crash_dump_completed_event_.get())) PLOG(ERROR) << "SetEvent";
      return;
    }
    (void)client->delegate_->OnClientException(client->process_.get(),
                                               client->non_crash_exception_information_,
                                               client->debug_critical_section_address_);
    if (!SetEvent(client->non_crash_dump_completed_event_.get())) PLOG(ERROR) << "SetEvent";
  }

  static void CALLBACK OnProcessEnd(void* context, BOOLEAN) {
    auto* client = static_cast<ClientRecord*>(context);
    base::win::ScopedSrwLock lock(&client->lock_);
    // The record cannot remove itself here: destroying it unregisters this very wait,
    // which would wait for this callback. The main loop does it.
    if (!PostQueuedCompletionStatus(client->port_, 0, reinterpret_cast<ULONG_PTR>(client),
                                    nullptr)) {
      PLOG(ERROR) << "PostQueuedCompletionStatus";
    }
  }

  // Taken by every callback, so that the callbacks of one client never overlap.
  base::win::SrwLock lock_;
  HANDLE port_;  // not owned: the server's
  ExceptionHandlerServer::Delegate* delegate_;
  const ProcessKey process_key_;
  const std::shared_ptr<ClientQuota> quota_;
  base::win::ScopedHandle crash_dump_requested_event_;
  base::win::ScopedHandle non_crash_dump_requested_event_;
  base::win::ScopedHandle non_crash_dump_completed_event_;
  base::win::ScopedHandle process_;
  uint64_t crash_exception_information_;
  uint64_t non_crash_exception_information_;
  uint64_t debug_critical_section_address_;
  base::win::ScopedWaitRegistration process_end_wait_;
  base::win::ScopedWaitRegistration non_crash_dump_wait_;
  base::win::ScopedWaitRegistration crash_dump_wait_;
};

struct ClientSet {
  using Clients = std::map<const ClientRecord*, std::unique_ptr<ClientRecord>>;

  // The quota of the process `key` for one more registration, or null (logged once
  // per process) when it has kMaxRegistrationsPerClientProcess live ones already.
  std::shared_ptr<ClientQuota> QuotaForNewRegistration(const ProcessKey& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock) {
    auto [it, inserted] = processes.try_emplace(key);
    ProcessEntry& entry = it->second;
    if (inserted) entry.quota = std::make_shared<ClientQuota>(key.id);
    if (entry.live_registrations >= kMaxRegistrationsPerClientProcess) {
      if (!entry.registration_limit_logged) {
        entry.registration_limit_logged = true;
        LOG(ERROR) << "client process " << key.id << " has "
                   << kMaxRegistrationsPerClientProcess
                   << " live registrations, refusing more";
      }
      return nullptr;
    }
    return entry.quota;
  }

  // Adds `client`, whose quota came from QuotaForNewRegistration under the same hold
  // of the lock.
  void Add(std::unique_ptr<ClientRecord> client) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock) {
    ++processes[client->process_key()].live_registrations;
    const ClientRecord* key = client.get();
    clients.emplace(key, std::move(client));
  }

  // Removes and destroys the client (blocks until its running callbacks have
  // finished); its process's entry goes with its last registration.
  void Remove(Clients::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock) {
    const ProcessKey process_key = it->second->process_key();
    clients.erase(it);
    auto entry = processes.find(process_key);
    if (entry != processes.end() && --entry->second.live_registrations == 0) {
      processes.erase(entry);
    }
  }

  void Clear() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock) {
    clients.clear();
    processes.clear();
  }

  base::win::SrwLock lock;
  // Ordered by address.
  Clients clients ABSL_GUARDED_BY(lock);

 private:
  struct ProcessEntry {
    std::shared_ptr<ClientQuota> quota;
    size_t live_registrations = 0;
    bool registration_limit_logged = false;
  };
  // Every process with a registration, or with a refused one while it had
  // kMaxRegistrationsPerClientProcess.
  std::map<ProcessKey, ProcessEntry> processes ABSL_GUARDED_BY(lock);
};

}  // namespace internal

namespace {

using internal::ClientRecord;
using internal::ClientSet;

// What one pipe service thread works with. Owned by the thread.
struct PipeServiceContext {
  HANDLE port;
  std::unique_ptr<PipeServerInstance> instance;
  ExceptionHandlerServer::Delegate* delegate;
  ClientSet* clients;
  uint64_t shutdown_token;
  // Shared by the service threads; owned by Run, which outlives them.
  StalledClientTable* stalled_clients;
  // Set when the server stops (manual reset; owned by Run).
  HANDLE stop_event;
};

using Result = PipeServerInstance::Result;

// One connection, as its service thread sees it.
struct Connection {
  // The client process, when the system could tell it.
  std::optional<StalledClientTable::Key> process;
  // How long the client may take to send its request, and then to take the answer:
  // the short bound when its process stalled lately.
  DWORD timeout_ms = 0;
  // Whether it let `timeout_ms` pass (set by NoteStall).
  bool stalled = false;
};

// The process at the client end of `pipe`, known by its id and creation time so that
// a later process with the same id is told apart. nullopt when the system cannot say.
std::optional<StalledClientTable::Key> ClientProcessOf(HANDLE pipe) {
  GetNamedPipeClientProcessIdFunction get_client_pid = GetNamedPipeClientProcessIdOrNull();
  ULONG process_id = 0;
  if (!get_client_pid || !get_client_pid(pipe, &process_id)) {
    VLOG(1) << "GetNamedPipeClientProcessId: " << logging::ErrorCodeText(GetLastError());
    return std::nullopt;
  }
  StalledClientTable::Key key;
  key.process_id = static_cast<uint32_t>(process_id);
  // A process this one may not query (another session, a protected process) keeps
  // creation time 0; it matches only entries of the same id read the same way.
  base::win::ScopedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  FILETIME creation = {}, exit = {}, kernel = {}, user = {};
  if (process.is_valid() && GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    key.creation_time = (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
  }
  return key;
}

Connection NewConnection(PipeServiceContext* context) {
  Connection connection;
  connection.timeout_ms = ClientMessageTimeoutMs();
  connection.process = ClientProcessOf(context->instance->pipe());
  if (connection.process &&
      context->stalled_clients->IsPenalized(*connection.process, GetTickCount64())) {
    connection.timeout_ms = std::min(connection.timeout_ms, kStalledClientMessageTimeoutMs);
  }
  return connection;
}

// The client let `connection.timeout_ms` pass without doing `what`: remembered, and
// logged once per penalty of its process.
void NoteStall(PipeServiceContext* context, Connection* connection_state, const char* what) {
  connection_state->stalled = true;
  const Connection& connection = *connection_state;
  if (!connection.process) {
    LOG(ERROR) << what << " within " << connection.timeout_ms << " ms, disconnecting";
    return;
  }
  const uint32_t process_id = connection.process->process_id;
  if (context->stalled_clients->RecordStall(*connection.process, GetTickCount64())) {
    LOG(ERROR) << what << " within " << connection.timeout_ms
               << " ms, disconnecting; client process " << process_id << " gets "
               << std::min(ClientMessageTimeoutMs(), kStalledClientMessageTimeoutMs)
               << " ms per connection until it has not stalled for "
               << StalledClientTable::kPenaltyMs / 1000 << " s";
  } else {
    VLOG(1) << what << " within " << connection.timeout_ms
            << " ms, disconnecting client process " << process_id << " again";
  }
}

// How one connection ended for the service thread.
enum class [[nodiscard]] ConnectionOutcome {
  kServed,    // answered or rejected; serve the next client
  kShutdown,  // the valid shutdown request
  kStopped,   // the server's stop event is set
};

// The answer, given to a client that takes it within the time-out. kStopped when the
// server stopped meanwhile.
//
// The write completes once the answer is in the pipe's buffer, not once the client has
// read it, and the disconnect that follows drops whatever is still unread. A client
// that reads with TransactNamedPipe has its read pending already; one that writes and
// then reads in a second call may not. So the answer is flushed first: the flush
// returns when the client has read it, and is cancelled after the same time-out when
// the client never does.
ConnectionOutcome WriteReply(PipeServiceContext* context, Connection* connection,
                             const RegistrationReply& reply) {
  PipeServerInstance* instance = context->instance.get();
  Result result = instance->Write(&reply, sizeof(reply), connection->timeout_ms);
  if (result == Result::kOk) result = instance->Flush(connection->timeout_ms);
  switch (result) {
    case Result::kOk:
    case Result::kFailed:  // logged
      break;
    case Result::kTimedOut:
      NoteStall(context, connection, "client did not take the answer");
      break;
    case Result::kStopped:
      return ConnectionOutcome::kStopped;
  }
  return ConnectionOutcome::kServed;
}

// The client's view of `handle`, duplicated into `client_process`, or 0.
uint32_t DuplicateEventForClient(HANDLE handle, HANDLE client_process) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, client_process, &duplicate,
                       kClientEventAccess, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return 0;
  }
  uintptr_t value = reinterpret_cast<uintptr_t>(duplicate);
  if (value > UINT32_MAX) {
    LOG(ERROR) << "client handle value does not fit in 32 bits";
    return 0;
  }
  return static_cast<uint32_t>(value);
}

ConnectionOutcome ServiceRegistration(PipeServiceContext* context, Connection* connection,
                                      const RegistrationBody& body) {
  constexpr ConnectionOutcome kRejected = ConnectionOutcome::kServed;
  if (body.version != kRegistrationProtocolVersion) {
    LOG(ERROR) << "unexpected version. got: " << body.version
               << " expecting: " << kRegistrationProtocolVersion;
    return kRejected;
  }
  HANDLE pipe = context->instance->pipe();

  // The pid in the message is the client's word; the pipe knows the truth. Without a
  // verified sender, a client could make the handler open, and later terminate, any
  // process it names.
  GetNamedPipeClientProcessIdFunction get_client_pid = GetNamedPipeClientProcessIdOrNull();
  if (!get_client_pid) {
    LOG(ERROR) << "GetNamedPipeClientProcessId unavailable, cannot verify client";
    return kRejected;
  }
  ULONG real_pid = 0;
  if (!get_client_pid(pipe, &real_pid)) {
    PLOG(ERROR) << "GetNamedPipeClientProcessId";
    return kRejected;
  }
  if (real_pid != body.client_process_id) {
    LOG(ERROR) << "forged client pid, real pid: " << real_pid
               << ", got: " << body.client_process_id;
    return kRejected;
  }

  base::win::ScopedHandle process(OpenClientProcess(body.client_process_id));
  if (!process.is_valid()) {
    // A client at a higher integrity level, or in another session, may be openable
    // only with its own rights.
    if (!ImpersonateNamedPipeClient(pipe)) {
      PLOG(ERROR) << "ImpersonateNamedPipeClient";
      return kRejected;
    }
    process.Set(OpenClientProcess(body.client_process_id));
    CHECK(RevertToSelf()) << "RevertToSelf: " << logging::ErrorCodeText(GetLastError());
  }
  if (!process.is_valid()) {
    PLOG(ERROR) << "failed to open " << body.client_process_id;
    return kRejected;
  }

  const internal::ProcessKey process_key = internal::KeyOfProcess(process.get());
  RegistrationReply reply = {};
  {
    base::win::ScopedSrwLock lock(&context->clients->lock);
    std::shared_ptr<internal::ClientQuota> quota =
        context->clients->QuotaForNewRegistration(process_key);
    if (!quota) return kRejected;
    base::win::ScopedHandle events[3];
    for (auto& event : events) {
      event.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      if (!event.is_valid()) {
        PLOG(ERROR) << "CreateEvent";
        return kRejected;
      }
    }
    HANDLE client_process = process.get();
    auto client = std::make_unique<ClientRecord>(
        context->port, context->delegate, process_key, std::move(quota), std::move(process),
        std::move(events[0]),
        std::move(events[1]), std::move(events[2]), body.crash_exception_information,
        body.non_crash_exception_information, body.critical_section_address);
    // Duplicated while the lock is held: once it is released, the main loop may
    // remove a client whose process has already ended, events and all.
    reply.request_crash_dump_event =
        DuplicateEventForClient(client->crash_dump_requested_event(), client_process);
    reply.request_non_crash_dump_event =
        DuplicateEventForClient(client->non_crash_dump_requested_event(), client_process);
    reply.non_crash_dump_completed_event =
        DuplicateEventForClient(client->non_crash_dump_completed_event(), client_process);
    context->clients->Add(std::move(client));
  }
  return WriteReply(context, connection, reply);
}

// Serves one connected client: one request within the time-out, one answer.
ConnectionOutcome ServiceClientConnection(PipeServiceContext* context,
                                          Connection* connection) {
  HandlerRequest message;
  memset(&message, 0, sizeof(message));
  DWORD bytes_read = 0;
  const DWORD timeout_ms = connection->timeout_ms;
  // Message mode: a message longer than the request fails with ERROR_MORE_DATA, and a
  // shorter one reads short; both are rejected. A message comes whole, so a client
  // that writes part of a request has sent a short one.
  switch (context->instance->Read(&message, sizeof(message), &bytes_read, timeout_ms)) {
    case Result::kOk:
      break;
    case Result::kFailed:  // logged
      return ConnectionOutcome::kServed;
    case Result::kTimedOut:
      NoteStall(context, connection, "no request from the client");
      return ConnectionOutcome::kServed;
    case Result::kStopped:
      return ConnectionOutcome::kStopped;
  }
  if (bytes_read != sizeof(message)) {
    LOG(ERROR) << "ReadFile: expected " << sizeof(message) << ", observed " << bytes_read;
    return ConnectionOutcome::kServed;
  }

  switch (static_cast<HandlerRequestType>(message.type)) {
    case HandlerRequestType::kPing: {
      RegistrationReply reply = {};
      return WriteReply(context, connection, reply);
    }
    case HandlerRequestType::kShutdown:
      if (message.shutdown.token == context->shutdown_token) {
        return ConnectionOutcome::kShutdown;
      }
      LOG(ERROR) << "forged shutdown request, got: " << message.shutdown.token;
      return ConnectionOutcome::kServed;
    case HandlerRequestType::kRegister:
      return ServiceRegistration(context, connection, message.registration);
  }
  LOG(ERROR) << "unhandled message type: " << message.type;
  return ConnectionOutcome::kServed;
}

DWORD WINAPI PipeServiceThread(void* parameter) {
  std::unique_ptr<PipeServiceContext> context(static_cast<PipeServiceContext*>(parameter));
  PipeServerInstance* instance = context->instance.get();
  for (;;) {
    ConnectionOutcome outcome = ConnectionOutcome::kServed;
    Connection connection;
    switch (instance->Connect()) {
      case Result::kOk:
        connection = NewConnection(context.get());
        outcome = ServiceClientConnection(context.get(), &connection);
        break;
      case Result::kStopped:
        outcome = ConnectionOutcome::kStopped;
        break;
      case Result::kTimedOut:  // Connect has no time-out
      case Result::kFailed:    // logged; e.g. the client has gone already
        break;
    }
    if (outcome == ConnectionOutcome::kShutdown) {
      RegistrationReply reply = {};
      (void)WriteReply(context.get(), &connection, reply);
      break;
    }
    if (outcome == ConnectionOutcome::kStopped) break;
    // Whatever the client did, the instance is freed for the next one.
    instance->Disconnect();
    if (connection.stalled) {
      // A client cut for stalling learns it at once and may open the pipe again
      // before the clients that have been waiting for an instance are even woken:
      // it would take this instance again and again. After the pause it is one of
      // the waiters, on an equal footing with the rest.
      (void)WaitForSingleObject(context->stop_event, kStalledClientReconnectPauseMs);
    }
  }
  // The context, and with it the instance, go away here.
  return 0;
}

}  // namespace

ExceptionHandlerServer::ExceptionHandlerServer(bool persistent)
    : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      clients_(std::make_unique<internal::ClientSet>()),
      persistent_(persistent) {
  CHECK(port_.is_valid()) << "CreateIoCompletionPort: "
                          << logging::ErrorCodeText(GetLastError());
}

ExceptionHandlerServer::~ExceptionHandlerServer() {
  // Clients registered but never served by Run go now, waits first.
  base::win::ScopedSrwLock lock(&clients_->lock);
  clients_->Clear();
}

void ExceptionHandlerServer::SetPipeName(const std::wstring& pipe_name) {
  pipe_name_ = pipe_name;
}

void ExceptionHandlerServer::RegisterInitialClient(const InitialClientData& data,
                                                   Delegate* delegate) {
  CHECK(data.IsValid());
  CHECK(first_pipe_instance_.get() != data.first_pipe_instance())
      << "the same first pipe instance handed over twice";
  first_pipe_instance_.Set(data.first_pipe_instance());

  // The pipe's own name, as the file system knows it ("\faultbay_..."), under the
  // pipe namespace root.
  alignas(FILE_NAME_INFO) uint8_t buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  static_assert(sizeof(buffer) == 528);
  CHECK(GetFileInformationByHandleEx(first_pipe_instance_.get(), FileNameInfo, buffer,
                                     sizeof(buffer)))
      << "GetFileInformationByHandleEx: " << logging::ErrorCodeText(GetLastError());
  const auto* name_info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  size_t name_chars = name_info->FileNameLength / sizeof(wchar_t);
  CHECK_LE(name_chars, size_t{MAX_PATH});
  pipe_name_ = L"\\\\.\\pipe" + std::wstring(name_info->FileName, name_chars);

  const internal::ProcessKey process_key = internal::KeyOfProcess(data.client_process());
  base::win::ScopedSrwLock lock(&clients_->lock);
  // The first registration of its process: always within the limit.
  std::shared_ptr<internal::ClientQuota> quota = clients_->QuotaForNewRegistration(process_key);
  CHECK(quota);
  auto client = std::make_unique<ClientRecord>(
      port_.get(), delegate, process_key, std::move(quota),
      base::win::ScopedHandle(data.client_process()),
      base::win::ScopedHandle(data.request_crash_dump()),
      base::win::ScopedHandle(data.request_non_crash_dump()),
      base::win::ScopedHandle(data.non_crash_dump_completed()),
      data.crash_exception_information(), data.non_crash_exception_information(),
      data.debug_critical_section_address());
  clients_->Add(std::move(client));
}

void ExceptionHandlerServer::Run(Delegate* delegate) {
  uint64_t shutdown_token = 0;
  SecureRandomBytes(&shutdown_token, sizeof(shutdown_token));

  // Set once the main loop has ended: every service thread stops waiting on its pipe,
  // whatever its client does, and returns.
  base::win::ScopedHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CHECK(stop_event.is_valid()) << "CreateEvent: " << logging::ErrorCodeText(GetLastError());

  base::win::ScopedHandle instances[kPipeMaxInstances];
  instances[0] = std::move(first_pipe_instance_);
  if (!instances[0].is_valid()) {
    instances[0].Set(CreatePipeInstance(pipe_name_, true));
    CHECK(instances[0].is_valid())
        << "CreateNamedPipe: " << logging::ErrorCodeText(GetLastError());
  }
  for (DWORD i = 1; i < kPipeMaxInstances; ++i) {
    instances[i].Set(CreatePipeInstance(pipe_name_, false));
    CHECK(instances[i].is_valid())
        << "CreateNamedPipe: " << logging::ErrorCodeText(GetLastError());
  }

  // Outlives the service threads, which are awaited below.
  StalledClientTable stalled_clients;
  std::vector<base::win::ScopedHandle> threads;
  for (auto& instance : instances) {
    auto context = std::make_unique<PipeServiceContext>(PipeServiceContext{
        port_.get(), std::make_unique<PipeServerInstance>(std::move(instance), stop_event.get()),
        delegate, clients_.get(), shutdown_token, &stalled_clients, stop_event.get()});
    HANDLE thread = CreateThread(nullptr, 0, &PipeServiceThread, context.get(), 0, nullptr);
    CHECK(thread) << "CreateThread: " << logging::ErrorCodeText(GetLastError());
    (void)context.release();  // the thread owns it now
    threads.emplace_back(thread);
  }

  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!GetCompletion(port_.get(), &bytes, &key, &overlapped)) {
      PLOG(ERROR) << "GetQueuedCompletionStatus";
      if (!persistent_) break;
      // Nothing but this loop reads the port, and the clients' records stay where
      // they are: serve on, without spinning on a failure that repeats.
      Sleep(kCompletionFailurePauseMs);
      continue;
    }
    if (key == 0) break;
    base::win::ScopedSrwLock lock(&clients_->lock);
    auto it = clients_->clients.find(reinterpret_cast<const ClientRecord*>(key));
    if (it == clients_->clients.end()) {
      LOG(ERROR) << "completion for an unknown client";
      continue;
    }
    // Blocks until the client's running callbacks have finished.
    clients_->Remove(it);
    if (!persistent_ && clients_->clients.empty()) break;
  }

  // Not by shutdown requests over the pipe: those would queue behind whatever clients
  // hold the instances.
  CHECK(SetEvent(stop_event.get())) << "SetEvent: " << logging::ErrorCodeText(GetLastError());
  for (auto& thread : threads) {
    if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) {
      PLOG(ERROR) << "WaitForSingleObject";
    }
  }
  base::win::ScopedSrwLock lock(&clients_->lock);
  clients_->Clear();
}

void ExceptionHandlerServer::Stop() {
  if (!PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
  }
}

size_t ExceptionHandlerServer::ClientCountForTesting() {
  base::win::ScopedSrwLock lock(&clients_->lock);
  return clients_->clients.size();
}

void SetOpenProcessForTesting(OpenProcessFunction function) {
  g_open_process_for_testing.store(function);
}

void SetGetNamedPipeClientProcessIdForTesting(GetNamedPipeClientProcessIdFunction function) {
  g_get_client_pid_for_testing.store(function);
}

void SetGetQueuedCompletionStatusForTesting(GetQueuedCompletionStatusFunction function) {
  g_get_completion_for_testing.store(function);
}

void SetClientMessageTimeoutForTesting(DWORD timeout_ms) {
  g_client_message_timeout_for_testing.store(timeout_ms);
}

}  // namespace faultbay
