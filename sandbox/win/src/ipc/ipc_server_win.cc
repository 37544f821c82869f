// IpcServer: setting up a target's channels and serving its requests.
#include "sandbox/win/src/ipc/ipc_server_win.h"

#include <string.h>

#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/ipc/broker_alive_mutex_win.h"
#include "sandbox/win/src/ipc/ipc_request.h"

namespace sandbox {
namespace {

// SYNCHRONIZE | EVENT_MODIFY_STATE: the target may signal and wait, nothing more.
constexpr DWORD kTargetEventAccess = 0x100002;
// Sets up a target's channels in shared memory and answers its requests on wait-pool threads.
// Start creates two events per channel, duplicates them into the target, fills the control block
// and registers a wait whose context is the Channel. OnPing passes that context to ServeRequest,
// which claims the channel through its state word, works on a private copy of the request, writes
// the answer and signals pong. The destructor has to end the waits first, since the callbacks use
// the channels and the view.
static_assert((SYNCHRONIZE | EVENT_MODIFY_STATE) == kTargetEventAccess);

// A handle of this process duplicated into `target`, as the target's value; 0 on
// failure (logged).
uint64_t DuplicateIntoTarget(HANDLE handle, HANDLE target, const char* what) {
  HANDLE in_target = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, target, &in_target, kTargetEventAccess,
                       FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle of the " << what << " into the target";
    return 0;
  }
  // Passed on as an integer, because the value has meaning only in the target's handle table.
  return reinterpret_cast<uintptr_t>(in_target);
}

}  // namespace

IpcServer::IpcServer(WaitPool* wait_pool, IpcRouter* router, HANDLE target_process,
                     uint32_t target_process_id)
    : wait_pool_(wait_pool),
      router_(router),
      target_process_(target_process),
      target_process_id_(target_process_id) {}

IpcServer::~IpcServer() {
  // No callback of this server runs after this; then the contexts and the view can go.
  wait_pool_->UnregisterAll(this);
  channels_.clear();
}

SandboxResult IpcServer::Start(base::win::ScopedMappedView view, uint32_t ipc_size,
                               uint32_t channel_size) {
  if (view_.is_valid()) {
    LOG(ERROR) << "IpcServer::Start called twice";
    return kSandboxUnexpectedCall;
  }
  const uint64_t count = ChannelCountFor(ipc_size, channel_size);
  if (!view.is_valid() || channel_size == 0 || channel_size % 32 != 0 ||
      channel_size > ipc_size || count == 0) {
    LOG(ERROR) << "IPC area of " << ipc_size << " bytes with channels of " << channel_size
               << " bytes: no valid layout";
    return kSandboxIpcSetupFailed;
  }
  // Once the view is stored, a second Start is refused, even after a setup that stopped halfway;
  // the count in the block then stays 0. A bad layout returns before this point and leaves the
  // server unstarted.
  view_ = std::move(view);
  auto* area = static_cast<uint8_t*>(view_.get());
  auto* block = reinterpret_cast<volatile ChannelControlBlock*>(area);
  block->channel_count = 0;

  for (uint64_t i = 0; i < count; ++i) {
    auto channel = std::make_unique<Channel>();
    // Both events are auto-reset and start unsignaled, so one SetEvent releases one wait.
    channel->ping.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    channel->pong.Set(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!channel->ping.is_valid() || !channel->pong.is_valid()) {
      PLOG(ERROR) << "CreateEventW for an IPC channel";
      return kSandboxIpcSetupFailed;
    }
    volatile ChannelControl* control = &block->channels[i];
    const uint64_t ping = DuplicateIntoTarget(channel->ping.get(), target_process_, "ping event");
    const uint64_t pong = DuplicateIntoTarget(channel->pong.get(), target_process_, "pong event");
    if (!ping || !pong) return kSandboxIpcSetupFailed;
    control->ping_event = ping;
    control->pong_event = pong;
    const uint64_t offset = ChannelBufferOffset(count, channel_size, i);
    control->buffer_offset = offset;
    control->ipc_tag = 0;
    control->state = kChannelFree;
    channel->channel_size = channel_size;
    channel->buffer = area + offset;
    channel->control = control;
    channel->server = this;
    // The context is the heap object's address, which stays the same while channels_ grows. The
    // channel is stored before Register because a callback could run as soon as the wait exists.
    Channel* context = channel.get();
    channels_.push_back(std::move(channel));
    if (!wait_pool_->Register(this, context->ping.get(), &IpcServer::OnPing, context)) {
      return kSandboxIpcSetupFailed;
    }
  }

  HANDLE mutex = BrokerAliveMutex();
  if (!mutex) return kSandboxIpcSetupFailed;
  const uint64_t mutex_in_target = DuplicateIntoTarget(mutex, target_process_, "broker mutex");
  if (!mutex_in_target) return kSandboxIpcSetupFailed;
  block->broker_alive_mutex = mutex_in_target;
  // Keeps the count from becoming visible before the channel fields and the mutex handle.
  MemoryBarrier();
  block->channel_count = count;
  return kSandboxOk;
}

void CALLBACK IpcServer::OnPing(void* context, BOOLEAN /*timed_out*/) {
  auto* channel = static_cast<Channel*>(context);
  channel->server->ServeRequest(channel);
}

void IpcServer::ServeRequest(Channel* channel) {
  auto* state = reinterpret_cast<volatile LONG*>(&channel->control->state);
  // Only a request the target marked busy is served; a stray signal is ignored.
  if (InterlockedCompareExchange(state, kChannelAcknowledged, kChannelBusy) != kChannelBusy) {
    return;
  }
  volatile uint8_t* buffer = channel->buffer;
  IpcInfo info;
  info.client.process = target_process_;
  info.client.process_id = target_process_id_;
  // This value stands when copying, parsing or finding a handler fails; once a handler has run,
  // its result replaces it.
  uint32_t outcome = kSandboxIpcRequestInvalid;

  // Large, but this runs on a pool thread with the default 1 MiB stack.
  RequestCopy copy;
  IpcParams params;
  if (CopyRequest(buffer, channel->channel_size, &copy) && ParseRequest(&copy, &params)) {
    info.tag = copy.tag();
    if (auto match = router_->FindHandler(info.tag, params)) {
      if (match->handler(match->dispatcher, &info, params)) {
        outcome = kSandboxOk;
        // Handlers write in-out results into the copy, so this loop is what brings them to the
        // target. It runs only after the handler succeeded; changes made by a handler that then
        // refused stay in the copy and are dropped.
        if (copy.in_out() == 1) {
          for (uint32_t i = 0; i < copy.size; ++i) buffer[i] = copy.bytes[i];
        }
      } else {
        outcome = kSandboxIpcHandlerRefused;
      }
    } else {
      LOG(ERROR) << "IPC request with tag " << info.tag << " (" << IpcTagName(info.tag)
                 << ") and " << params.count << " parameters: no handler";
    }
  }

  // Reached for every claimed request, so a refused one gets an answer too. The other fields then
  // hold the defaults of info.answer or what the handler left there.
  auto* answer = reinterpret_cast<volatile IpcAnswer*>(buffer + kAnswerOffset);
  answer->tag = 0;
  answer->outcome = outcome;
  answer->status = info.answer.status;
  answer->extended_count = info.answer.extended_count;
  answer->handle = info.answer.handle;
  for (uint32_t i = 0; i < kIpcExtendedValues; ++i) answer->extended[i] = info.answer.extended[i];
  InterlockedExchange(state, kChannelAcknowledged);
  // The signal comes last, so the answer is complete when the target wakes.
  if (!SetEvent(channel->pong.get())) PLOG(ERROR) << "SetEvent of an IPC pong event";
}

}  // namespace sandbox
