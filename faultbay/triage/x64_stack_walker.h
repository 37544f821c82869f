// X64StackWalker: unwinds one x64 thread from its registers, through the captured
// stack of a dump and the unwind data of the modules it ran in.
//
//   X64StackWalker walker(&memory, modules, stack_low, stack_high);
//   X64StackWalker::Result result = walker.Walk(registers);
//   for (const StackFrame& frame : result.frames) ...   // result.note says why it ended early
//
// Each step finds the function entry of the frame's instruction in its module's
// exception directory and undoes the prologue by the UNWIND_INFO codes (chained
// records and machine frames included). The frame where the walk starts, and a frame
// reached through a machine frame, may stop anywhere, so a module address without an
// entry there is a leaf function (the return address is at the stack pointer), only
// the prologue codes already run are undone, and a frame stopped in an epilog has the
// rest of the epilog carried out instead (the x64 epilog forms: add rsp or lea rsp,
// pops, then ret or a jump out of the function). Where no unwind data covers an address
// the walker scans the stack upward for a value that points just behind a call
// instruction of a known module, and marks the frame so.
//
// Every value comes from the dump and is checked: the stack pointer must move up
// within the thread's stack on every step, the walk is bounded in frames and in scanned
// slots, and a failed read ends it with a note, never a guess.
#ifndef FAULTBAY_TRIAGE_X64_STACK_WALKER_H_
#define FAULTBAY_TRIAGE_X64_STACK_WALKER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "faultbay/triage/dump_memory.h"
#include "faultbay/triage/pe_image_bytes.h"
#include "faultbay/triage/pe_unwind_data.h"

namespace faultbay {

// Integer registers in the x64 encoding order (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
// r8 ... r15) and the instruction pointer.
struct X64Registers {
  static constexpr int kRsp = 4;
  static constexpr int kRbp = 5;
  uint64_t gpr[16] = {};
  uint64_t rip = 0;
};

enum class FrameMethod {
  kContext,         // the thread's own registers
  kUnwindFile,      // undone by unwind data read from the module's file
  kUnwindDump,      // undone by unwind data read from the image the dump holds
  kLeaf,            // a function without an entry: return address at the stack pointer
  kScan,            // found by scanning the stack (may be wrong)
};
// "context", "unwind-file", "unwind-dump", "leaf", "scan".
const char* FrameMethodName(FrameMethod method);

struct StackFrame {
  uint64_t instruction = 0;  // the frame's instruction pointer (a return address above 0)
  uint64_t stack_pointer = 0;
  int module_index = -1;     // into the walker's modules; -1 when in none
  uint64_t module_offset = 0;
  FrameMethod method = FrameMethod::kContext;
};

struct WalkerModule {
  uint64_t base = 0;
  uint64_t size = 0;
  // Null when the module's unwind data could not be had.
  PeUnwindData* unwind = nullptr;
  bool unwind_from_file = false;
  // The module's code, for checking call sites while scanning; null when unknown.
  PeImageBytes* code = nullptr;
};

class X64StackWalker {
 public:
  static constexpr size_t kMaxFrames = 256;
  static constexpr uint32_t kMaxScanSlots = 2048;
  static constexpr int kMaxChainDepth = 32;

  // `memory` and the modules' objects are not owned and must outlive the walker. The
  // stack is [stack_low, stack_high); both 0 when unknown (then any captured memory
  // will do).
  X64StackWalker(DumpMemory* memory, std::vector<WalkerModule> modules, uint64_t stack_low,
                 uint64_t stack_high);

  struct Result {
    std::vector<StackFrame> frames;
    std::string note;  // empty when the walk reached the end of the stack
  };
  Result Walk(const X64Registers& registers);

 private:
  int FindModule(uint64_t address) const;
  bool OnStack(uint64_t address) const;
  [[nodiscard]] bool ReadStack(uint64_t address, uint64_t* value);
  // Undoes one function's frame. `context_frame`: the frame may stop inside its
  // prologue. On success `registers` hold the caller's state.
  [[nodiscard]] bool UnwindByData(const WalkerModule& module, const PeRuntimeFunction& function,
                                  bool context_frame, X64Registers* registers,
                                  bool* machine_frame, std::string* why);
  [[nodiscard]] bool ApplyCodes(const UnwindInfoRecord& info, uint64_t ip_offset,
                                uint64_t frame_base, X64Registers* registers,
                                bool* machine_frame, std::string* why);
  // When the faulting frame stopped in an epilog (add rsp / lea rsp, pops, ret or a
  // tail jump), undoes the rest of the epilog forward instead of the prologue: the
  // prologue's work is partly undone there already. Kept: nothing changed, not an
  // epilog. `*done` says whether it was one.
  [[nodiscard]] bool UnwindEpilog(const WalkerModule& module, const PeRuntimeFunction& function,
                                  const UnwindInfoRecord& info, X64Registers* registers,
                                  bool* done, std::string* why);
  // Looks for a return address from `registers->gpr[rsp]` upward.
  [[nodiscard]] bool Scan(X64Registers* registers);
  bool FollowsCall(const WalkerModule& module, uint64_t address);

  DumpMemory* memory_;
  std::vector<WalkerModule> modules_;
  uint64_t stack_low_;
  uint64_t stack_high_;
};

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_X64_STACK_WALKER_H_
