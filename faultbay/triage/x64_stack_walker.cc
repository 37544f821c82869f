// x64 stack unwinding by PE unwind data, with a marked stack scan where there is none.
#include "faultbay/triage/x64_stack_walker.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"

namespace faultbay {

// Rebuilds a thread's call chain by working out, one frame at a time, the registers the caller
// had. Walk drives the loop: it finds the module and function entry of the current instruction,
// and UnwindByData then finishes a running epilog through UnwindEpilog or reverses the prologue
// through ApplyCodes. Without an entry, a step falls back to the leaf rule or to Scan. The
// registers one step recovers feed the next, because a caller may address its own frame through a
// register that its callee saved. Stack reads go through ReadStack, so one bounds check covers
// them.
const char* FrameMethodName(FrameMethod method) {
  switch (method) {
    case FrameMethod::kContext:
      return "context";
    case FrameMethod::kUnwindFile:
      return "unwind-file";
    case FrameMethod::kUnwindDump:
      return "unwind-dump";
    case FrameMethod::kLeaf:
      return "leaf";
    case FrameMethod::kScan:
      return "scan";
  }
  return "unknown";
}

X64StackWalker::X64StackWalker(DumpMemory* memory, std::vector<WalkerModule> modules,
                               uint64_t stack_low, uint64_t stack_high)
    : memory_(memory), modules_(std::move(modules)), stack_low_(stack_low),
      stack_high_(stack_high) {}

// Comparing the distance from the base with the size avoids forming base + size, which could wrap
// near the top of the address space. If ranges overlap, the first module in the list wins.
int X64StackWalker::FindModule(uint64_t address) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (address >= modules_[i].base && address - modules_[i].base < modules_[i].size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool X64StackWalker::OnStack(uint64_t address) const {
  if (stack_low_ == 0 && stack_high_ == 0) return true;
  // A whole 8-byte slot must fit: with a high end of 0x1000, 0xFF8 passes and 0xFF9 does not. The
  // first two tests also keep the subtraction from wrapping.
  return address >= stack_low_ && address < stack_high_ && stack_high_ - address >= 8;
}

bool X64StackWalker::ReadStack(uint64_t address, uint64_t* value) {
  return OnStack(address) && memory_->Read(address, value, sizeof(*value));
}

// Works on `r` in place, so a failure can leave it half undone. `machine_frame` is set here but
// never cleared, so the caller clears it first. An `ip_offset` of UINT64_MAX makes every operation
// count as executed.
bool X64StackWalker::ApplyCodes(const UnwindInfoRecord& info, uint64_t ip_offset,
                                uint64_t frame_base, X64Registers* r, bool* machine_frame,
                                std::string* why) {
  const std::vector<uint16_t>& codes = info.codes;
  size_t i = 0;
  // Each code names the prologue offset just after its instruction; codes are in
  // reverse order of the prologue, so undoing them in order walks the prologue back.
  auto slot = [&](size_t index, uint32_t* value) {
    if (index >= codes.size()) return false;
    *value = codes[index];
    return true;
  };
  while (i < codes.size()) {
    // The low byte is the prologue offset, the next four bits the operation and the top four its
    // info: 0x4205 splits into offset 5, operation 2, info 4.
    const uint8_t code_offset = codes[i] & 0xFF;
    const uint8_t op = (codes[i] >> 8) & 0xF;
    const uint8_t op_info = codes[i] >> 12;
    // The slot count is needed even for an operation that has not run yet; otherwise its operand
    // slots would be taken for further operations.
    size_t slots = 1;
    switch (op) {
      case kUwopAllocLarge:
        slots = op_info == 0 ? 2 : 3;
        break;
      case kUwopSaveNonvol:
      case kUwopSaveXmm128:
        slots = 2;
        break;
      case kUwopSaveNonvolFar:
      case kUwopSaveXmm128Far:
        slots = 3;
        break;
      case kUwopEpilogOrSaveXmm:
        // The same operation number has an operand slot in version 1 and none in version 2, so the
        // version decides where the next operation starts.
        slots = info.version == 1 ? 2 : 1;
        break;
      case kUwopSaveXmmFar:
        if (info.version != 1) {
          *why = absl::StrFormat("unwind code %u unknown in version %u", op, info.version);
          return false;
        }
        slots = 3;
        break;
      default:
        break;
    }
    if (op > kUwopPushMachframe) {
      *why = absl::StrFormat("unwind code %u unknown", op);
      return false;
    }
    // This check guarantees that the operand slots exist, which is why the results of `slot` are
    // ignored below.
    if (i + slots > codes.size()) {
      *why = "unwind codes end inside an operation";
      return false;
    }
    // Version 2 epilog descriptions carry no prologue offset of their own.
    const bool executed = code_offset <= ip_offset ||
                          (op == kUwopEpilogOrSaveXmm && info.version == 2);
    if (executed) {
      // A reference into the register set: each operation sees the stack pointer as the previous
      // one left it, so a pushed register is found only after the allocations below it are
      // released.
      uint64_t& rsp = r->gpr[X64Registers::kRsp];
      uint32_t a = 0, b = 0;
      switch (op) {
        case kUwopPushNonvol: {
          uint64_t value;
          if (!ReadStack(rsp, &value)) {
            *why = absl::StrFormat("saved register not readable at 0x%x", rsp);
            return false;
          }
          r->gpr[op_info] = value;
          rsp += 8;
          break;
        }
        case kUwopAllocLarge:
          (void)slot(i + 1, &a);
          // Info 0 has one operand counted in 8-byte units, so 0x24 releases 0x120 bytes.
          // Otherwise two operands form an unscaled 32-bit size, low half first: 0x0 and 0x10 give
          // 0x100000.
          if (op_info == 0) {
            rsp += uint64_t{a} * 8;
          } else {
            (void)slot(i + 2, &b);
            rsp += uint64_t{a} | (uint64_t{b} << 16);
          }
          break;
        case kUwopAllocSmall:
          // Covers 8 to 128 bytes; info 4 releases 0x28.
          rsp += uint64_t{op_info} * 8 + 8;
          break;
        case kUwopSetFpreg:
          if (info.frame_register == 0) {
            *why = "SET_FPREG without a frame register";
            return false;
          }
          // Recomputes the stack pointer from the frame register, which also drops whatever the
          // body allocated dynamically after its prologue.
          rsp = r->gpr[info.frame_register] - uint64_t{info.frame_offset} * 16;
          break;
        case kUwopSaveNonvol:
        case kUwopSaveNonvolFar: {
          uint64_t offset;
          (void)slot(i + 1, &a);
          if (op == kUwopSaveNonvol) {
            offset = uint64_t{a} * 8;
          } else {
            (void)slot(i + 2, &b);
            offset = uint64_t{a} | (uint64_t{b} << 16);
          }
          uint64_t value;
          // The save is addressed from `frame_base`, not from the moving stack pointer, and does
          // not move it, since a MOV changed no stack space.
          if (!ReadStack(frame_base + offset, &value)) {
            *why = absl::StrFormat("saved register not readable at 0x%x", frame_base + offset);
            return false;
          }
          r->gpr[op_info] = value;
          break;
        }
        case kUwopPushMachframe: {
          // The processor pushed SS, RSP, EFLAGS, CS, RIP (and, with info 1, an error
          // code below them).
          const uint64_t frame = rsp + (op_info ? 8 : 0);
          uint64_t rip, new_rsp;
          // From `frame` upward lie RIP at 0, CS at 8, EFLAGS at 16 and RSP at 24.
          if (!ReadStack(frame, &rip) || !ReadStack(frame + 24, &new_rsp)) {
            *why = "machine frame not readable";
            return false;
          }
          r->rip = rip;
          rsp = new_rsp;
          *machine_frame = true;
          break;
        }
        default:
          break;  // XMM saves and epilog descriptions change no integer register
      }
    }
    i += slots;
  }
  return true;
}

// Decodes instructions from the current one onward, working on a copy that is stored only at the
// end. Code that does not match returns true with `*done` false, so the caller can still use the
// prologue codes. False means an epilog was recognized but its stack could not be read.
bool X64StackWalker::UnwindEpilog(const WalkerModule& module, const PeRuntimeFunction& function,
                                  const UnwindInfoRecord& info, X64Registers* r, bool* done,
                                  std::string* why) {
  *done = false;
  if (!module.code) return true;
  const uint64_t rva = r->rip - module.base;
  uint8_t code[64] = {};
  size_t length = sizeof(code);
  // Stops at the function's end so that the next function's bytes are not decoded as part of this
  // epilog.
  if (rva + length > function.end) length = static_cast<size_t>(function.end - rva);
  // A ret may be the function's last byte; a tail jump's target lies elsewhere.
  if (length == 0 || !module.code->ReadRva(static_cast<uint32_t>(rva), code, length)) return true;
  X64Registers next = *r;
  uint64_t& rsp = next.gpr[X64Registers::kRsp];
  size_t i = 0;
  // Past the end this yields -1, which equals no opcode byte, so a cut-off instruction simply
  // fails to match.
  auto byte = [&](size_t at) -> int { return at < length ? code[at] : -1; };
  auto imm32 = [&](size_t at) {
    uint32_t v = 0;
    memcpy(&v, code + at, 4);
    // Sign extension lets a negative displacement work as a subtraction in wrapping 64-bit
    // arithmetic.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  };
  // Optional stack release: add rsp, imm8/imm32 or lea rsp, [frame register + disp].
  if (byte(0) == 0x48 && byte(1) == 0x83 && byte(2) == 0xC4 && length >= 4) {
    rsp += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(code[3])));
    i = 4;
  } else if (byte(0) == 0x48 && byte(1) == 0x81 && byte(2) == 0xC4 && length >= 7) {
    rsp += imm32(3);
    i = 7;
  } else if ((byte(0) == 0x48 || byte(0) == 0x49) && byte(1) == 0x8D && length >= 3 &&
             ((code[2] >> 3) & 7) == 4 && info.frame_register != 0 &&
             (code[2] & 7) + ((code[0] & 1) << 3) == info.frame_register &&
             (code[2] & 7) != 4) {
    // A mod of 1 means an 8-bit displacement and 2 a 32-bit one. With rbp as frame register, 48 8D
    // 65 F0 gives mod 1 and displacement -0x10, so rsp becomes rbp - 0x10. An r/m of 4 was
    // excluded above because it announces a SIB byte.
    const uint8_t mod = code[2] >> 6;
    const uint64_t frame = next.gpr[info.frame_register];
    if (mod == 1 && length >= 4) {
      rsp = frame + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(code[3])));
      i = 4;
    } else if (mod == 2 && length >= 7) {
      rsp = frame + imm32(3);
      i = 7;
    } else {
      return true;
    }
  }
  // Pops of nonvolatile registers, then the end of the function.
  std::vector<int> pops;
  // Registers are only collected here; the stack is not read until the ending proves that this is
  // an epilog.
  while (true) {
    const int b = byte(i);
    if (b >= 0x58 && b <= 0x5F) {
      pops.push_back(b - 0x58);
      i += 1;
    } else if (b == 0x41 && byte(i + 1) >= 0x58 && byte(i + 1) <= 0x5F) {
      // The 0x41 prefix selects r8 to r15: 41 5C gives 8 + 4, which is r12.
      pops.push_back(8 + byte(i + 1) - 0x58);
      i += 2;
    } else {
      break;
    }
  }
  const int end = byte(i);
  const bool returns = end == 0xC3 || (end == 0xF3 && byte(i + 1) == 0xC3);
  const bool jumps_out = end == 0xE9 || end == 0xEB;
  if (!returns && !jumps_out) return true;
  if (jumps_out) {
    // Only a jump out of the function (a tail call) ends an epilog.
    if (i == 0) return true;
    const size_t size = end == 0xE9 ? 5 : 2;
    if (i + size > length) return true;
    const int64_t displacement = end == 0xE9 ? static_cast<int64_t>(imm32(i + 1))
                                             : static_cast<int8_t>(code[i + 1]);
    // Displacements count from the end of the jump. For a function at 0x3900 to 0x3940, EB E0 at
    // 0x3924 leads to 0x3926 - 0x20 = 0x3906, which is inside, so it is no epilog; E9 with 0x1000
    // at 0x3926 leads to 0x492B, which is outside.
    const uint64_t target = rva + i + size + static_cast<uint64_t>(displacement);
    if (target >= function.begin && target < function.end) return true;
  }
  for (int reg : pops) {
    uint64_t value;
    if (!ReadStack(rsp, &value)) {
      *why = absl::StrFormat("epilog pop not readable at 0x%x", rsp);
      return false;
    }
    next.gpr[reg] = value;
    rsp += 8;
  }
  uint64_t return_address;
  // Both endings find the return address here: a ret is about to pop it, and a tail jump leaves it
  // for the function it enters.
  if (!ReadStack(rsp, &return_address)) {
    *why = absl::StrFormat("return address not readable at 0x%x", rsp);
    return false;
  }
  next.rip = return_address;
  rsp += 8;
  *r = next;
  *done = true;
  return true;
}

// Expects `r->rip` to belong to `function` and `module.unwind` to be set. It may change `r` before
// failing, so callers pass a copy.
bool X64StackWalker::UnwindByData(const WalkerModule& module, const PeRuntimeFunction& function,
                                  bool context_frame, X64Registers* r, bool* machine_frame,
                                  std::string* why) {
  UnwindInfoRecord info;
  if (!module.unwind->ReadUnwindInfo(function, &info)) {
    *why = absl::StrFormat("unwind record of the function at +0x%x not readable", function.begin);
    return false;
  }
  *machine_frame = false;
  // Only a frame that can stop anywhere is tested for an epilog; one waiting on a call is still in
  // its body.
  if (context_frame && r->rip - module.base - function.begin >= info.size_of_prolog) {
    bool in_epilog = false;
    if (!UnwindEpilog(module, function, info, r, &in_epilog, why)) return false;
    // The registers are already the caller's; going on would pop a second return address.
    if (in_epilog) return true;
  }
  const uint64_t rva = r->rip - module.base;
  // A caller stopped at a call, after its whole prologue.
  uint64_t ip_offset = context_frame ? rva - function.begin : UINT64_MAX;
  // Saves by MOV are relative to the frame's base: the stack pointer after the fixed
  // allocation, or the frame register less its offset once the register is set.
  uint64_t frame_base = r->gpr[X64Registers::kRsp];
  if (info.frame_register != 0) {
    // Until the prologue has set the frame register, it still holds the caller's value and cannot
    // locate this frame.
    bool established = ip_offset >= info.size_of_prolog;
    if (!established) {
      for (size_t i = 0; i < info.codes.size(); ++i) {
        if (((info.codes[i] >> 8) & 0xF) == kUwopSetFpreg &&
            (info.codes[i] & 0xFF) <= ip_offset) {
          established = true;
          break;
        }
      }
    }
    if (established) {
      // With a frame offset of 8 and rbp at base + 0x80 this gives base, even if a dynamic
      // allocation has since moved rsp lower.
      frame_base = r->gpr[info.frame_register] - uint64_t{info.frame_offset} * 16;
    }
  }
  *machine_frame = false;
  if (!ApplyCodes(info, ip_offset, frame_base, r, machine_frame, why)) return false;
  int depth = 0;
  while (!*machine_frame && (info.flags & kUnwindFlagChainInfo)) {
    // Bounds a chain of records that leads back to itself.
    if (++depth > kMaxChainDepth) {
      *why = "unwind records chained too deep";
      return false;
    }
    // These values are copied out because the next read overwrites `info`.
    const PeRuntimeFunction chained = info.chained;
    const uint8_t frame_register = info.frame_register;
    const uint8_t frame_offset = info.frame_offset;
    if (!module.unwind->ReadUnwindInfo(chained, &info)) {
      *why = absl::StrFormat("chained unwind record at +0x%x not readable", chained.begin);
      return false;
    }
    // A chained record describes the rest of the same prologue, run in full.
    if (info.frame_register == 0) {
      // The register carries over so that a SET_FPREG operation in the chained record can still be
      // undone.
      info.frame_register = frame_register;
      info.frame_offset = frame_offset;
    }
    if (!ApplyCodes(info, UINT64_MAX, frame_base, r, machine_frame, why)) return false;
  }
  // The machine frame supplied both RIP and RSP, so there is no return address to pop.
  if (*machine_frame) return true;
  uint64_t& rsp = r->gpr[X64Registers::kRsp];
  uint64_t return_address;
  if (!ReadStack(rsp, &return_address)) {
    *why = absl::StrFormat("return address not readable at 0x%x", rsp);
    return false;
  }
  r->rip = return_address;
  rsp += 8;
  return true;
}

// Tests whether the bytes before `address` look like a call. It is a plausibility test, since
// other bytes can match by chance. A module without code never qualifies.
bool X64StackWalker::FollowsCall(const WalkerModule& module, uint64_t address) {
  if (!module.code) return false;
  const uint64_t rva = address - module.base;
  // Seven bytes must precede the address, and a smaller offset would wrap in the subtraction
  // below.
  if (rva < 7) return false;
  uint8_t bytes[7];
  if (!module.code->ReadRva(static_cast<uint32_t>(rva - 7), bytes, sizeof(bytes))) return false;
  // bytes[7 - n] is the byte n before the return address.
  auto before = [&](int n) { return bytes[7 - n]; };
  if (before(5) == 0xE8) return true;                       // call rel32
  // The length varies with the operand, from two bytes (FF D0, where 0xD0 >> 3 & 7 is 2) to seven
  // with a SIB byte and a 32-bit displacement.
  for (int n = 2; n <= 7; ++n) {                            // call r/m64 (FF /2)
    if (before(n) == 0xFF && ((before(n - 1) >> 3) & 7) == 2) return true;
  }
  return false;
}

// Covers at most 2048 slots, or 16 KiB, and gives up at the first unreadable one. Only rip and rsp
// are updated; the other registers keep the values of the frame below, as nothing tells where they
// were saved.
bool X64StackWalker::Scan(X64Registers* r) {
  uint64_t slot = r->gpr[X64Registers::kRsp];
  for (uint32_t i = 0; i < kMaxScanSlots; ++i, slot += 8) {
    uint64_t value;
    if (!ReadStack(slot, &value)) return false;
    const int index = FindModule(value);
    if (index < 0 || !FollowsCall(modules_[index], value)) continue;
    r->rip = value;
    r->gpr[X64Registers::kRsp] = slot + 8;
    return true;
  }
  return false;
}

// The starting frame is added before the loop, so `frames.size() - 1` is valid in every note and
// names the frame whose caller could not be found.
X64StackWalker::Result X64StackWalker::Walk(const X64Registers& start) {
  Result result;
  X64Registers r = start;
  auto add_frame = [&](FrameMethod method) {
    StackFrame frame;
    frame.instruction = r.rip;
    frame.stack_pointer = r.gpr[X64Registers::kRsp];
    frame.module_index = FindModule(r.rip);
    if (frame.module_index >= 0) frame.module_offset = r.rip - modules_[frame.module_index].base;
    frame.method = method;
    result.frames.push_back(frame);
  };
  add_frame(FrameMethod::kContext);
  bool context_frame = true;
  while (result.frames.size() < kMaxFrames) {
    // Checked before each step so that the note names the spent budget rather than a failed read
    // that follows from it.
    if (memory_->exhausted()) {
      result.note = "the read budget is spent";
      return result;
    }
    const uint64_t old_rsp = r.gpr[X64Registers::kRsp];
    const int index = FindModule(r.rip);
    FrameMethod method = FrameMethod::kScan;
    bool machine_frame = false;
    bool unwound = false;
    std::string why;
    if (index >= 0 && modules_[index].unwind) {
      const WalkerModule& module = modules_[index];
      // A return address may be one past a call that ends its function.
      const uint64_t lookup = context_frame ? r.rip : r.rip - 1;
      PeRuntimeFunction function;
      // For example, a return address at 0x3100 is looked up as 0x30FF and finds the function that
      // ends at 0x3100, not the one that starts there.
      if (module.unwind->LookupFunction(static_cast<uint32_t>(lookup - module.base),
                                        &function)) {
        X64Registers next = r;
        if (!UnwindByData(module, function, context_frame, &next, &machine_frame, &why)) {
          result.note = absl::StrFormat("frame %u: %s", result.frames.size() - 1, why);
          return result;
        }
        r = next;
        method = module.unwind_from_file ? FrameMethod::kUnwindFile : FrameMethod::kUnwindDump;
        unwound = true;
      } else if (context_frame) {
        // The leaf rule is limited to context frames: a function that is waiting on a call is no
        // leaf, so without an entry it goes to the scan instead.
        uint64_t return_address;
        if (!ReadStack(old_rsp, &return_address)) {
          result.note = absl::StrFormat("frame %u: return address not readable at 0x%x",
                                        result.frames.size() - 1, old_rsp);
          return result;
        }
        r.rip = return_address;
        r.gpr[X64Registers::kRsp] = old_rsp + 8;
        method = FrameMethod::kLeaf;
        unwound = true;
      }
    }
    if (!unwound) {
      // The scan starts above a return address it found itself, never at it again.
      if (!Scan(&r)) {
        result.note = absl::StrFormat("frame %u: no unwind data and no return address found "
                                      "by scanning the stack",
                                      result.frames.size() - 1);
        return result;
      }
      method = FrameMethod::kScan;
    }
    // Tested before the stack pointer checks, so reaching the end this way leaves the note empty.
    if (r.rip == 0) return result;  // the outermost frame
    // The stack pointer must rise strictly on each step, which keeps damaged data from making the
    // walk revisit a frame.
    const uint64_t new_rsp = r.gpr[X64Registers::kRsp];
    // A machine frame too: the processor pushes it below the interrupted code's stack,
    // so the stack pointer it holds lies above.
    if (new_rsp <= old_rsp) {
      result.note = absl::StrFormat("frame %u: the stack pointer did not move up (0x%x to 0x%x)",
                                    result.frames.size() - 1, old_rsp, new_rsp);
      return result;
    }
    if (!OnStack(new_rsp)) {
      // The outermost frame's caller state lies at the very top of the stack.
      if (new_rsp == stack_high_) return result;
      result.note = absl::StrFormat("frame %u: the stack pointer 0x%x left the thread's stack",
                                    result.frames.size() - 1, new_rsp);
      return result;
    }
    add_frame(method);
    // After a machine frame, rip is the interrupted instruction itself and not a return address,
    // so the next step looks it up unchanged and allows for a partial prologue, an epilog or a
    // leaf.
    context_frame = machine_frame;
  }
  // The frames gathered so far are kept; only the note shows that the chain was cut.
  result.note = absl::StrFormat("stopped after %u frames", kMaxFrames);
  return result;
}

}  // namespace faultbay
