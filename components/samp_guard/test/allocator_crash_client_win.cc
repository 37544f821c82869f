// The allocator crash client child process (see the header).
#include "components/samp_guard/test/allocator_crash_client_win.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "components/samp_guard/common/detector_state.h"
#include "components/samp_guard/test/allocator_image.h"
#include "faultbay/client/exception_handoff.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"
#include "faultbay/util/win/registration_protocol_win.h"

namespace samp_guard::test {
namespace {

using faultbay::AnnotationLayout;
using faultbay::AnnotationListLayout;

// Builds a guard-page pool and its records in this process, registers with the handler, then makes
// the requested faulting read. The child's main edits a local image first, copies it to kept
// addresses, and only then links annotations that lead to it. The handoff, the event and the
// published records are globals because the exception filter or the handler process reaches them
// by address after the fault. Registration has to come before the filter is installed, since its
// reply supplies the event the filter signals. SpawnAllocatorCrashClient is the parent's side,
// which starts this child.
faultbay::ExceptionHandoff g_crash_handoff;
faultbay::ExceptionHandoff g_dump_handoff;
// Its address goes out with the registration, so it is initialised before the request is sent.
CRITICAL_SECTION g_debug_critical_section;
HANDLE g_crash_event = nullptr;

// The records the handler reads, in this process's memory for its whole life.
AllocatorState g_state;
DetectorState g_detector_state;
AnnotationListLayout<uint64_t> g_annotation_list;
// Two entries cover the most that can be published: the allocator state and the detector state.
AnnotationLayout<uint64_t> g_annotations[2];
// The longest text is "0x", 16 digits and the terminator, 19 bytes, so 24 never truncates.
char g_state_text[2][24];

// Runs on the faulting thread as the unhandled-exception filter. The handoff fields are filled
// before SetEvent, because the woken handler may read them at once. The process handle cannot
// become signalled while this thread still runs, so the wait is simply a pause of up to 60 seconds
// for the handler to work in.
LONG WINAPI HandOverCrash(EXCEPTION_POINTERS* pointers) {
  g_crash_handoff.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  g_crash_handoff.thread_id = GetCurrentThreadId();
  SetEvent(g_crash_event);
  // The handler terminates this process; should it not, end as the real client does.
  WaitForSingleObject(GetCurrentProcess(), 60000);
  TerminateProcess(GetCurrentProcess(), kAllocatorClientNoHandler);
  return EXCEPTION_CONTINUE_SEARCH;
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Parsing stops at the first character that is not a hex digit, and text without digits gives 0.
// "10" is therefore 16, and callers narrow the result with a cast.
uint64_t Hex(const std::wstring& text) { return _wcstoui64(text.c_str(), nullptr, 16); }

// Copies `bytes` into memory of this process that stays until it ends.
uint64_t Keep(const std::string& bytes) {
  // The block is never freed. A zero size makes VirtualAlloc fail, so empty bytes return 0, which
  // callers treat as a set-up failure.
  void* at = VirtualAlloc(nullptr, bytes.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (at) memcpy(at, bytes.data(), bytes.size());
  return reinterpret_cast<uintptr_t>(at);
}

// Publishes annotation `index` of the module's list: `name` -> the address's text.
void Publish(size_t index, const char* name, uint64_t address) {
  snprintf(g_state_text[index], sizeof(g_state_text[index]), "0x%llx",
           static_cast<unsigned long long>(address));
  // Only pointers to the name and text are stored, so both must outlive the call. The length
  // leaves out the terminator: "0x1000" counts as 6.
  g_annotations[index] = {0, reinterpret_cast<uintptr_t>(name),
                          reinterpret_cast<uintptr_t>(g_state_text[index]),
                          static_cast<uint32_t>(strlen(g_state_text[index])), 1};
}

// Loads poisoned pointers into rax and rbx and reads through rax: a general-protection
// fault on a non-canonical address.
__attribute__((noinline)) void UsePoisonedPointers(uint64_t first, uint64_t second) {
  // A general-protection fault supplies no faulting address, unlike a page fault, so the pointers
  // must sit in registers when it happens. Listing rax and rbx as clobbered keeps the compiler
  // from placing an input there, where the first move could overwrite the second value.
  __asm__ volatile(
      "movq %0, %%rax\n\t"
      "movq %1, %%rbx\n\t"
      "movq (%%rax), %%rcx\n\t"
      :
      : "r"(first), "r"(second)
      : "rax", "rbx", "rcx", "memory");
}

}  // namespace

// A return from this body means that no crash was handed over, and its code tells why. Repeated
// --free and --slot-map arguments accumulate, while for the others the last one wins.
KESTREL_CHILD_MAIN(SampGuardCrashClient) {
  std::wstring pipe;
  std::string annotation = "sampguard-malloc";
  uint32_t slots = 4;
  std::vector<uint32_t> freed;
  std::vector<std::pair<uint32_t, uint16_t>> slot_map_changes;
  std::optional<uint32_t> double_free, bad_free, detector;
  std::wstring touch;
  for (const std::wstring& arg : args) {
    if (StartsWith(arg, L"--pipe=")) {
      pipe = arg.substr(7);
    } else if (StartsWith(arg, L"--annotation=")) {
      annotation = WideToUTF8(arg.substr(13));
    } else if (StartsWith(arg, L"--slots=")) {
      slots = static_cast<uint32_t>(Hex(arg.substr(8)));
    } else if (StartsWith(arg, L"--free=")) {
      freed.push_back(static_cast<uint32_t>(Hex(arg.substr(7))));
    } else if (StartsWith(arg, L"--slot-map=")) {
      const std::wstring pair = arg.substr(11);
      const size_t colon = pair.find(L':');
      if (colon == std::wstring::npos) return kAllocatorClientBadArguments;
      // "2:ffff" sets entry 2 to 0xFFFF; higher bits of the value are cut off.
      slot_map_changes.emplace_back(static_cast<uint32_t>(Hex(pair.substr(0, colon))),
                                    static_cast<uint16_t>(Hex(pair.substr(colon + 1))));
    } else if (StartsWith(arg, L"--double-free=")) {
      double_free = static_cast<uint32_t>(Hex(arg.substr(14)));
    } else if (StartsWith(arg, L"--bad-free=")) {
      bad_free = static_cast<uint32_t>(Hex(arg.substr(11)));
    } else if (StartsWith(arg, L"--detector=")) {
      detector = static_cast<uint32_t>(Hex(arg.substr(11)));
    } else if (StartsWith(arg, L"--touch=")) {
      touch = arg.substr(8);
    } else {
      return kAllocatorClientBadArguments;
    }
  }
  if (pipe.empty() || touch.empty() || slots == 0) return kAllocatorClientBadArguments;

  // The pool: reserved whole (so every guard page faults), allocation pages committed.
  const uint64_t pool_bytes = AllocatorImage::PoolBytes(slots);
  auto* pool = static_cast<uint8_t*>(VirtualAlloc(nullptr, pool_bytes, MEM_RESERVE, PAGE_NOACCESS));
  if (!pool) return kAllocatorClientSetUpFailed;
  const uint64_t pool_begin = reinterpret_cast<uintptr_t>(pool);
  // This first image serves only to size the tables. Their addresses must exist before the real
  // image can name them, and the sizes depend on the slot count alone.
  AllocatorImage sizes = AllocatorImage::Make(pool_begin, slots, 0, 0);
  const uint64_t records_at = Keep(sizes.RecordBytes());
  const uint64_t map_at = Keep(sizes.SlotMapBytes());
  if (!records_at || !map_at) return kAllocatorClientSetUpFailed;
  AllocatorImage image = AllocatorImage::Make(pool_begin, slots, records_at, map_at);
  for (uint32_t slot = 0; slot < slots; ++slot) {
    void* page = VirtualAlloc(reinterpret_cast<void*>(image.SlotPage(slot)), 4096, MEM_COMMIT,
                              PAGE_READWRITE);
    if (!page) return kAllocatorClientSetUpFailed;
    // Filled while every slot page is still writable; after the loop below, a write to a freed
    // slot's page would fault.
    memset(reinterpret_cast<void*>(image.AllocAddress(slot)), 0xA5, AllocatorImage::kAllocSize);
  }
  for (const uint32_t slot : freed) {
    // Checked here because Free indexes the records without a bounds check.
    if (slot >= slots) return kAllocatorClientBadArguments;
    image.Free(slot);
    DWORD old_protection = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(image.SlotPage(slot)), 4096, PAGE_NOACCESS,
                        &old_protection)) {
      return kAllocatorClientSetUpFailed;
    }
  }
  for (const auto& [slot, value] : slot_map_changes) {
    if (slot >= slots) return kAllocatorClientBadArguments;
    // Only the index is checked. The value is stored as given, so a test can map to a slot that
    // does not exist.
    image.slot_map[slot] = value;
  }
  if (double_free) image.state.double_free_at = image.AllocAddress(*double_free);
  if (bad_free) image.state.bad_free_at = image.AllocAddress(*bad_free) + 16;
  // Copied after all edits, since the kept tables hold the sizing image's content until now. Both
  // images have the same slot count, so the bytes fit exactly.
  memcpy(reinterpret_cast<void*>(records_at), image.records.data(), image.RecordBytes().size());
  memcpy(reinterpret_cast<void*>(map_at), image.slot_map.data(), image.SlotMapBytes().size());
  g_state = image.state;

  // The annotation list: the allocator state's and the detector's, as used.
  static std::string annotation_name;
  // Static because the annotation keeps a pointer to these characters; changing the string later
  // could leave that pointer dangling.
  annotation_name = annotation;
  size_t published = 0;
  if (annotation != "none") {
    Publish(published++, annotation_name.c_str(), reinterpret_cast<uintptr_t>(&g_state));
  }
  if (detector) {
    const DetectorImage detector_image = DetectorImage::Make(1, *detector, 0);
    g_detector_state = detector_image.state;
    // The image was made with table address 0, as the entries get an address only once kept.
    g_detector_state.entry_table = Keep(detector_image.EntryBytes());
    if (!g_detector_state.entry_table) return kAllocatorClientSetUpFailed;
    Publish(published++, "lightweight-uaf-detector", reinterpret_cast<uintptr_t>(&g_detector_state));
  }
  g_annotation_list.tail_pointer = reinterpret_cast<uintptr_t>(&g_annotation_list.tail);
  g_annotation_list.head.link_node = g_annotation_list.tail_pointer;
  // Inserting at the head from the last index down leaves the list in index order. With two, the
  // head links to entry 1, then to entry 0, which links to entry 1 and on to the tail. With none,
  // the head links straight to the tail.
  for (size_t i = published; i-- > 0;) {
    g_annotations[i].link_node = g_annotation_list.head.link_node;
    g_annotation_list.head.link_node = reinterpret_cast<uintptr_t>(&g_annotations[i]);
  }
  faultbay::FaultbayInfo::Get().annotations = reinterpret_cast<uintptr_t>(&g_annotation_list);

  // Somewhere to fault outside the pool.
  void* outside = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  if (!outside) return kAllocatorClientSetUpFailed;

  InitializeCriticalSection(&g_debug_critical_section);
  faultbay::RegistrationReply reply = {};
  // A reply without an event counts as a failure, because the filter would have nothing to signal.
  if (!faultbay::SendToHandlerServer(
          pipe,
          faultbay::HandlerRequest::Register(
              GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_handoff),
              reinterpret_cast<uintptr_t>(&g_dump_handoff),
              reinterpret_cast<uintptr_t>(&g_debug_critical_section)),
          &reply) ||
      reply.request_crash_dump_event == 0) {
    return kAllocatorClientRegisterFailed;
  }
  // Handle values are 32-bit in the protocol and sign-extend to the process's own.
  g_crash_event = reinterpret_cast<HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(reply.request_crash_dump_event)));
  // Installed once g_crash_event is set, and before the deliberate fault.
  SetUnhandledExceptionFilter(&HandOverCrash);

  // "pool:3100" reads pool_begin + 0x3100. The volatile access keeps the compiler from dropping a
  // read whose result is unused.
  if (StartsWith(touch, L"pool:")) {
    (void)*reinterpret_cast<volatile uint8_t*>(pool_begin + Hex(touch.substr(5)));
  } else if (touch == L"outside") {
    (void)*static_cast<volatile uint8_t*>(outside);
  } else if (touch == L"null") {
    // Through a volatile value, so that the compiler cannot see the null read.
    volatile uintptr_t null_address = 0;
    (void)*reinterpret_cast<volatile uint8_t*>(null_address);
  } else if (StartsWith(touch, L"tagged:")) {
    const std::wstring ids = touch.substr(7);
    const size_t comma = ids.find(L',');
    const uint32_t first = static_cast<uint32_t>(Hex(ids.substr(0, comma)));
    // "tagged:5" puts the pointer of 5 in both registers; "tagged:5,a" puts that of 10 in rbx.
    const uint32_t second =
        comma == std::wstring::npos ? first : static_cast<uint32_t>(Hex(ids.substr(comma + 1)));
    UsePoisonedPointers(MakePoisonedPointer(first), MakePoisonedPointer(second));
  } else {
    return kAllocatorClientBadArguments;
  }
  // Reached when the read succeeds, for example at a pool offset inside the page of a slot that
  // was not freed.
  return kAllocatorClientNotCrashed;
}

std::optional<kestrel_test::ChildProcess> SpawnAllocatorCrashClient(
    const std::wstring& pipe_name, const std::vector<std::wstring>& extra_args) {
  std::vector<std::wstring> args = {L"--pipe=" + pipe_name};
  // Extra arguments follow the pipe, so a second --pipe= among them would override it.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return kestrel_test::SpawnChild("SampGuardCrashClient", args);
}

}  // namespace samp_guard::test
