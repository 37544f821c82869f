// The stack walker and the unwind-data reader on images and stacks built byte by byte:
// every unwind operation, chained records, machine frames, the leaf rule, the stack
// scan, and damaged records that must end a walk with a note.
#include "faultbay/triage/x64_stack_walker.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "faultbay/triage/pe_unwind_data.h"
#include "faultbay/util/string_file.h"

namespace faultbay {
namespace {

constexpr uint64_t kImageBase = 0x180000000;
constexpr uint32_t kImageSize = 0x10000;
constexpr uint64_t kStackLow = 0x10000000;
constexpr uint64_t kStackSize = 0x4000;
constexpr uint32_t kTableRva = 0x1000;
constexpr uint32_t kInfoRva = 0x2000;

enum Reg : uint8_t { kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi, kR8, kR12 = 12, kR15 = 15 };

uint16_t Code(uint8_t offset, uint8_t op, uint8_t info) {
  return static_cast<uint16_t>(offset | (op << 8) | (info << 12));
}

// An x64 image in memory: headers, a function table at kTableRva and unwind records
// from kInfoRva on.
class TestImage final : public PeImageBytes {
 public:
  TestImage() : bytes_(kImageSize, '\0') {
    Put16(0, 0x5A4D);
    Put32(0x3C, 0x80);
    Put32(0x80, 0x00004550);
    Put16(0x84, 0x8664);     // machine
    Put16(0x86, 0);          // sections
    Put16(0x94, 0xF0);       // size of optional header
    const uint32_t opt = 0x98;
    Put16(opt, 0x20B);
    Put32(opt + 56, kImageSize);
    Put32(opt + 60, 0x400);
    Put32(opt + 108, 16);
  }

  // A record: version 1 unless given; returns its RVA.
  uint32_t AddInfo(uint8_t prolog, std::vector<uint16_t> codes, uint8_t frame_register = 0,
                   uint8_t frame_offset = 0, uint8_t flags = 0,
                   const PeRuntimeFunction* chained = nullptr, uint8_t version = 1) {
    const uint32_t rva = next_info_;
    bytes_[rva] = static_cast<char>(version | (flags << 3));
    bytes_[rva + 1] = static_cast<char>(prolog);
    bytes_[rva + 2] = static_cast<char>(codes.size());
    bytes_[rva + 3] = static_cast<char>(frame_register | (frame_offset << 4));
    for (size_t i = 0; i < codes.size(); ++i) Put16(rva + 4 + 2 * i, codes[i]);
    uint32_t end = rva + 4 + 2 * ((codes.size() + 1) & ~size_t{1});
    if (chained) {
      memcpy(&bytes_[end], chained, sizeof(*chained));
      end += sizeof(*chained);
    }
    next_info_ = (end + 3) & ~3u;
    return rva;
  }
  PeRuntimeFunction AddFunction(uint32_t begin, uint32_t end, uint32_t info) {
    PeRuntimeFunction entry{begin, end, info};
    functions_[begin] = entry;
    return entry;
  }
  // Writes the sorted table and its directory entry.
  void Finish() {
    uint32_t at = kTableRva;
    for (const auto& [begin, entry] : functions_) {
      memcpy(&bytes_[at], &entry, sizeof(entry));
      at += sizeof(entry);
    }
    Put32(0x98 + 112 + 24, kTableRva);
    Put32(0x98 + 112 + 28, at - kTableRva);
  }
  void PutBytes(uint32_t rva, const std::string& code) { memcpy(&bytes_[rva], code.data(), code.size()); }
  void Put16(uint32_t at, uint16_t v) { memcpy(&bytes_[at], &v, 2); }
  void Put32(uint32_t at, uint32_t v) { memcpy(&bytes_[at], &v, 4); }

  bool ReadRva(uint32_t rva, void* data, size_t size) override {
    if (rva > bytes_.size() || size > bytes_.size() - rva) return false;
    memcpy(data, bytes_.data() + rva, size);
    return true;
  }
  uint32_t image_size() const override { return kImageSize; }

 private:
  std::string bytes_;
  uint32_t next_info_ = kInfoRva;
  std::map<uint32_t, PeRuntimeFunction> functions_;
};

// A thread's stack as a dump holds it: the bytes are the whole "file".
class TestStack {
 public:
  TestStack() : bytes_(kStackSize, '\0') {}
  void Put(uint64_t address, uint64_t value) { memcpy(&bytes_[address - kStackLow], &value, 8); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

struct Walked {
  X64StackWalker::Result result;
  std::vector<uint64_t> rvas;  // of each frame, in the image (or the address outside)
};

Walked Walk(TestImage* image, TestStack* stack, const X64Registers& registers,
            uint64_t read_budget = DumpMemory::kDefaultReadBudget) {
  image->Finish();
  StringFile file(stack->bytes());
  MinidumpFileSource source(&file);
  EXPECT_TRUE(source.Initialize());
  DumpMemory memory(&source, read_budget);
  EXPECT_TRUE(memory.AddRange({kStackLow, {static_cast<uint32_t>(kStackSize), 0}}));
  PeUnwindData unwind;
  std::string why;
  EXPECT_TRUE(unwind.Initialize(image, &why)) << why;
  WalkerModule module;
  module.base = kImageBase;
  module.size = kImageSize;
  module.unwind = &unwind;
  module.unwind_from_file = true;
  module.code = image;
  X64StackWalker walker(&memory, {module}, kStackLow, kStackLow + kStackSize);
  Walked walked;
  walked.result = walker.Walk(registers);
  for (const StackFrame& frame : walked.result.frames) {
    walked.rvas.push_back(frame.module_index == 0 ? frame.module_offset : frame.instruction);
  }
  return walked;
}

X64Registers At(uint32_t rva, uint64_t rsp) {
  X64Registers r;
  r.rip = kImageBase + rva;
  r.gpr[kRsp] = rsp;
  return r;
}

std::vector<FrameMethod> Methods(const Walked& walked) {
  std::vector<FrameMethod> methods;
  for (const StackFrame& frame : walked.result.frames) methods.push_back(frame.method);
  return methods;
}

// The outermost frame returns to 0, which ends a walk without a note.
constexpr uint64_t kEnd = 0;

// push rbx; sub rsp, 0x28: a function with a fixed allocation.
PeRuntimeFunction AddSmallFrameFunction(TestImage* image, uint32_t begin) {
  return image->AddFunction(
      begin, begin + 0x40,
      image->AddInfo(5, {Code(5, kUwopAllocSmall, 4), Code(1, kUwopPushNonvol, kRbx)}));
}

TEST(X64StackWalkerTest, PushesAndAllocationsUndoneInOrder) {
  TestImage image;
  AddSmallFrameFunction(&image, 0x3000);
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x100;
  stack.Put(rsp + 0x28, 0xB0B);               // rbx
  stack.Put(rsp + 0x30, kImageBase + 0x3010);  // return into the same function
  stack.Put(rsp + 0x38 + 0x28, 0xB0C);
  stack.Put(rsp + 0x38 + 0x30, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3020, rsp));
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3020, 0x3010}));
  EXPECT_EQ(walked.result.note, "");
  EXPECT_EQ(Methods(walked), (std::vector<FrameMethod>{FrameMethod::kContext,
                                                      FrameMethod::kUnwindFile}));
}

TEST(X64StackWalkerTest, SavesAreRelativeToTheFrameBase) {
  // mov [rsp+8], rbx (into the caller's home area, before anything else); push rdi;
  // sub rsp, 0x20. The save's offset counts from the stack pointer after the whole
  // prologue: 0x20 + 8 + 8 + 8 = 0x38 is rbx's home slot, not where rsp pointed then.
  TestImage image;
  image.AddFunction(0x3000, 0x3040,
                    image.AddInfo(10, {Code(10, kUwopAllocSmall, 3), Code(6, kUwopPushNonvol, kRdi),
                                       Code(5, kUwopSaveNonvol, kRbx), 7}));
  // The caller uses rbx as its frame register, so a wrong rbx shows in its frame.
  image.AddFunction(0x3100, 0x3140, image.AddInfo(4, {Code(4, kUwopSetFpreg, 0)}, kRbx, 0));
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x100;
  const uint64_t caller_frame = kStackLow + 0x300;
  stack.Put(rsp + 0x20, 0xD1);                  // rdi
  stack.Put(rsp + 0x28, kImageBase + 0x3120);   // return address
  stack.Put(rsp + 0x38, caller_frame);          // rbx in the caller's home area
  stack.Put(caller_frame, kImageBase + 0x3010);
  stack.Put(caller_frame + 8 + 0x28, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3020, rsp));
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3020, 0x3120, 0x3010})) << walked.result.note;
}

TEST(X64StackWalkerTest, ReturnAddressAtTheEndOfItsFunction) {
  // The caller's call to a function that does not return is its last instruction, so
  // the return address is the next function's first byte: the caller is found by the
  // byte before it.
  TestImage image;
  AddSmallFrameFunction(&image, 0x3000);
  image.AddFunction(0x30C0, 0x3100, image.AddInfo(1, {Code(1, kUwopPushNonvol, kRbx)}));
  image.AddFunction(0x3100, 0x3140, image.AddInfo(0, {}));
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x100;
  stack.Put(rsp + 0x30, kImageBase + 0x3100);
  stack.Put(rsp + 0x38, 0xB0);                  // the caller's push
  stack.Put(rsp + 0x40, kImageBase + 0x3010);   // and its return address
  stack.Put(rsp + 0x48 + 0x30, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3020, rsp));
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3020, 0x3100, 0x3010})) << walked.result.note;
}

// A frame stopped inside an epilog: what the epilog did already is not undone again.
TEST(X64StackWalkerTest, EpilogsAreCarriedOutForward) {
  // push rbx; push rsi; sub rsp, 0x20 ... epilog: add rsp, 0x20; pop rsi; pop rbx; ret
  const std::string plain_epilog("\x48\x83\xC4\x20\x5E\x5B\xC3", 7);
  // push rbp; push r12; lea rbp, [rsp+0x10] (frame offset 1) ... epilog:
  // lea rsp, [rbp-0x10]; pop r12; pop rbp; ret
  const std::string frame_epilog("\x48\x8D\x65\xF0\x41\x5C\x5D\xC3", 8);
  // add rsp, 0x20; pop rsi; pop rbx; jmp rel32 out of the function (a tail call)
  const std::string tail_epilog("\x48\x83\xC4\x20\x5E\x5B\xE9\x00\x10\x00\x00", 11);
  // add rsp, 0x20; jmp rel8 back inside the function: no epilog
  const std::string inner_jump("\x48\x83\xC4\x20\xEB\xE0", 6);
  struct Case {
    const char* name;
    std::string code;
    uint32_t stop;           // bytes into the code where the frame stopped
    bool frame_pointer;
    uint64_t caller_slot;    // where the return address is, from rsp
  };
  const Case cases[] = {
      {"before the release", plain_epilog, 0, false, 0x30},
      {"after the release", plain_epilog, 4, false, 0x10},
      {"after one pop", plain_epilog, 5, false, 0x8},
      {"at the ret", plain_epilog, 6, false, 0x0},
      {"frame pointer release", frame_epilog, 0, true, 0x10},
      {"frame pointer, after the pops", frame_epilog, 7, true, 0x0},
      {"tail call", tail_epilog, 4, false, 0x10},
      {"a jump inside the function", inner_jump, 4, false, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    if (c.frame_pointer) {
      image.AddFunction(0x3900, 0x3940,
                        image.AddInfo(8, {Code(8, kUwopSetFpreg, 0), Code(3, kUwopPushNonvol, kR12),
                                          Code(1, kUwopPushNonvol, kRbp)},
                                      kRbp, 1));
    } else {
      image.AddFunction(0x3900, 0x3940,
                        image.AddInfo(6, {Code(6, kUwopAllocSmall, 3), Code(2, kUwopPushNonvol, kRsi),
                                          Code(1, kUwopPushNonvol, kRbx)}));
    }
    image.PutBytes(0x3920, c.code);
    TestStack stack;
    const uint64_t rsp = kStackLow + 0x100;
    X64Registers r = At(0x3920 + c.stop, rsp);
    // In the frame-pointer cases the epilog's lea starts from rbp = rsp + 0x10.
    r.gpr[kRbp] = rsp + 0x10;
    stack.Put(rsp + c.caller_slot, kImageBase + 0x3010);
    AddSmallFrameFunction(&image, 0x3000);
    stack.Put(rsp + c.caller_slot + 8 + 0x30, kEnd);
    Walked walked = Walk(&image, &stack, r);
    EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3920 + c.stop, 0x3010}))
        << walked.result.note;
  }
}

TEST(X64StackWalkerTest, PartialPrologueUndoesOnlyWhatRan) {
  // Stopped after the push and before the allocation (offset 1..4).
  TestImage image;
  AddSmallFrameFunction(&image, 0x3000);
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x100;
  stack.Put(rsp, 0xB0B);
  stack.Put(rsp + 8, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3003, rsp));
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3003}));
  EXPECT_EQ(walked.result.note, "");
  // At offset 0 nothing ran: the return address is at the stack pointer.
  TestStack stack2;
  stack2.Put(rsp, kImageBase + 0x3010);
  stack2.Put(rsp + 8 + 0x28, 0);
  stack2.Put(rsp + 8 + 0x30, kEnd);
  Walked at_entry = Walk(&image, &stack2, At(0x3000, rsp));
  EXPECT_EQ(at_entry.rvas, (std::vector<uint64_t>{0x3000, 0x3010}));
}

TEST(X64StackWalkerTest, FramePointerLargeAllocationAndSaves) {
  // push rbp; push rsi; sub rsp, 0x120; mov [rsp+0x30], rdi; lea rbp, [rsp+0x80]
  TestImage image;
  image.AddFunction(0x3100, 0x3200,
                    image.AddInfo(19,
                                  {Code(19, kUwopSetFpreg, 0), Code(14, kUwopSaveNonvol, kRdi), 6,
                                   Code(9, kUwopAllocLarge, 0), 0x24,
                                   Code(2, kUwopPushNonvol, kRsi), Code(1, kUwopPushNonvol, kRbp)},
                                  kRbp, 8));
  // A caller with a 32-bit allocation (ALLOC_LARGE info 1) and a far save.
  image.AddFunction(0x3300, 0x3400,
                    image.AddInfo(20, {Code(20, kUwopSaveNonvolFar, kR12), 0x10, 0x0,
                                       Code(8, kUwopAllocLarge, 1), 0x1000, 0x0}));
  TestStack stack;
  const uint64_t base = kStackLow + 0x200;  // rsp after the fixed allocation
  X64Registers r = At(0x3150, base - 0x40);  // an alloca moved rsp further down
  r.gpr[kRbp] = base + 0x80;
  stack.Put(base + 0x30, 0xD1);             // rdi
  stack.Put(base + 0x120, 0x51);            // rsi
  stack.Put(base + 0x128, 0xB9);            // caller's rbp
  stack.Put(base + 0x130, kImageBase + 0x3380);
  const uint64_t caller = base + 0x138;
  stack.Put(caller + 0x10, 0x12);           // r12
  stack.Put(caller + 0x1000, kEnd);
  Walked walked = Walk(&image, &stack, r);
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3150, 0x3380}));
  EXPECT_EQ(walked.result.note, "");
  ASSERT_EQ(walked.result.frames.size(), 2u);
  EXPECT_EQ(walked.result.frames[1].stack_pointer, caller);
}

TEST(X64StackWalkerTest, ChainedRecordsContinueTheParentsPrologue) {
  TestImage image;
  // The parent: push rbx; push rdi.
  const PeRuntimeFunction parent = image.AddFunction(
      0x3400, 0x3440,
      image.AddInfo(2, {Code(2, kUwopPushNonvol, kRdi), Code(1, kUwopPushNonvol, kRbx)}));
  // A later part of it that allocates 0x18 more and chains to the parent.
  image.AddFunction(0x3440, 0x3480,
                    image.AddInfo(0, {Code(0, kUwopAllocSmall, 2)}, 0, 0, kUnwindFlagChainInfo,
                                  &parent));
  // An indirect entry naming the parent's entry.
  image.AddFunction(0x3480, 0x3490, kTableRva | 1);  // the table's first entry
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x300;
  stack.Put(rsp + 0x18, 0xD1);
  stack.Put(rsp + 0x20, 0xB0);
  stack.Put(rsp + 0x28, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3450, rsp));
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3450}));
  EXPECT_EQ(walked.result.note, "");
}

TEST(X64StackWalkerTest, MachineFrameThenLeafThenScan) {
  TestImage image;
  // A trap handler whose frame is what the processor pushed (with an error code).
  image.AddFunction(0x3500, 0x3540, image.AddInfo(0, {Code(0, kUwopPushMachframe, 1)}));
  // 0x3600: a call rel32; 0x3605 follows it. 0x3700: not after a call.
  image.PutBytes(0x3600, std::string("\xE8\x00\x00\x00\x00", 5));
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x400;
  const uint64_t interrupted = kStackLow + 0x800;
  stack.Put(rsp + 8, kImageBase + 0x3580);   // RIP pushed by the processor: no entry there
  stack.Put(rsp + 8 + 24, interrupted);      // RSP pushed by the processor
  // The interrupted code is a leaf: its return address is at its stack pointer, and
  // leads outside every module, where only a scan goes on.
  stack.Put(interrupted, 0x7000000000);
  stack.Put(interrupted + 8, 0x1234);                  // not in the module
  stack.Put(interrupted + 16, kImageBase + 0x3700);    // in it, but no call before
  stack.Put(interrupted + 24, kImageBase + 0x3605);    // behind a call
  Walked walked = Walk(&image, &stack, At(0x3510, rsp));
  EXPECT_EQ(walked.rvas,
            (std::vector<uint64_t>{0x3510, 0x3580, 0x7000000000, 0x3605}));
  EXPECT_EQ(Methods(walked),
            (std::vector<FrameMethod>{FrameMethod::kContext, FrameMethod::kUnwindFile,
                                      FrameMethod::kLeaf, FrameMethod::kScan}));
  ASSERT_EQ(walked.result.frames.size(), 4u);
  EXPECT_EQ(walked.result.frames[3].stack_pointer, interrupted + 32);
  // 0x3605 has no entry and is no context frame: the next scan finds nothing.
  EXPECT_NE(walked.result.note.find("no unwind data and no return address"), std::string::npos)
      << walked.result.note;
}

TEST(X64StackWalkerTest, Version2EpilogCodesAreSkipped) {
  TestImage image;
  image.AddFunction(0x3800, 0x3840,
                    image.AddInfo(1, {Code(3, kUwopEpilogOrSaveXmm, 1), Code(2, kUwopEpilogOrSaveXmm, 0),
                                      Code(1, kUwopPushNonvol, kRbx)},
                                  0, 0, 0, nullptr, 2));
  TestStack stack;
  const uint64_t rsp = kStackLow + 0x100;
  stack.Put(rsp + 8, kEnd);
  Walked walked = Walk(&image, &stack, At(0x3810, rsp));
  EXPECT_EQ(walked.result.note, "");
  EXPECT_EQ(walked.rvas, (std::vector<uint64_t>{0x3810}));
}

// Damaged unwind data or stacks: a shorter stack and a note, never a wrong frame.
TEST(X64StackWalkerTest, DamageEndsTheWalkWithANote) {
  struct Case {
    const char* name;
    void (*build)(TestImage* image, TestStack* stack, X64Registers* r);
    const char* note;
    size_t frames;
  };
  const Case cases[] = {
      {"unknown version",
       [](TestImage* image, TestStack*, X64Registers* r) {
         image->AddFunction(0x3000, 0x3040, image->AddInfo(0, {}, 0, 0, 0, nullptr, 3));
         *r = At(0x3010, kStackLow + 0x100);
       },
       "unwind record of the function at +0x3000 not readable", 1},
      {"operation cut off by the count",
       [](TestImage* image, TestStack*, X64Registers* r) {
         image->AddFunction(0x3000, 0x3040, image->AddInfo(4, {Code(4, kUwopAllocLarge, 1), 0x10}));
         *r = At(0x3010, kStackLow + 0x100);
       },
       "unwind codes end inside an operation", 1},
      {"unknown operation",
       [](TestImage* image, TestStack*, X64Registers* r) {
         image->AddFunction(0x3000, 0x3040, image->AddInfo(4, {Code(4, 11, 0)}));
         *r = At(0x3010, kStackLow + 0x100);
       },
       "unwind code 11 unknown", 1},
      {"a chain that loops",
       [](TestImage* image, TestStack*, X64Registers* r) {
         PeRuntimeFunction self{0x3000, 0x3040, kInfoRva};
         image->AddFunction(0x3000, 0x3040,
                            image->AddInfo(0, {}, 0, 0, kUnwindFlagChainInfo, &self));
         *r = At(0x3010, kStackLow + 0x100);
       },
       "unwind records chained too deep", 1},
      {"an allocation past the stack",
       [](TestImage* image, TestStack*, X64Registers* r) {
         image->AddFunction(0x3000, 0x3040,
                            image->AddInfo(4, {Code(4, kUwopAllocLarge, 1), 0x0, 0x10}));
         *r = At(0x3010, kStackLow + 0x100);
       },
       "return address not readable", 1},
      {"a frame pointer far outside the stack",
       [](TestImage* image, TestStack*, X64Registers* r) {
         image->AddFunction(0x3100, 0x3140,
                            image->AddInfo(4, {Code(4, kUwopSetFpreg, 0)}, kRbp, 0));
         *r = At(0x3110, kStackLow + 0x100);
         r->gpr[kRbp] = 0xFFFFFFFFFFFFFFF0;
       },
       "return address not readable at 0xfffffffffffffff0", 1},
      {"a stack pointer that does not move up",
       [](TestImage* image, TestStack* stack, X64Registers* r) {
         image->AddFunction(0x3100, 0x3140,
                            image->AddInfo(4, {Code(4, kUwopSetFpreg, 0)}, kRbp, 0));
         *r = At(0x3110, kStackLow + 0x200);
         r->gpr[kRbp] = kStackLow + 0x100;
         stack->Put(kStackLow + 0x100, kImageBase + 0x3110);
       },
       "the stack pointer did not move up", 1},
      {"a machine frame whose interrupted stack pointer is the frame's own",
       [](TestImage* image, TestStack* stack, X64Registers* r) {
         // The processor pushes a machine frame below the interrupted code's stack, so
         // its RSP lies above: one that names the same frame again would repeat it.
         image->AddFunction(0x3500, 0x3540, image->AddInfo(0, {Code(0, kUwopPushMachframe, 0)}));
         const uint64_t rsp = kStackLow + 0x400;
         *r = At(0x3510, rsp);
         stack->Put(rsp, kImageBase + 0x3510);
         stack->Put(rsp + 24, rsp);
       },
       "the stack pointer did not move up", 1},
      {"a machine frame that moves the stack pointer down",
       [](TestImage* image, TestStack* stack, X64Registers* r) {
         image->AddFunction(0x3500, 0x3540, image->AddInfo(0, {Code(0, kUwopPushMachframe, 0)}));
         const uint64_t rsp = kStackLow + 0x400;
         *r = At(0x3510, rsp);
         stack->Put(rsp, kImageBase + 0x3510);
         stack->Put(rsp + 24, rsp - 0x100);
       },
       "the stack pointer did not move up", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    TestStack stack;
    X64Registers r;
    c.build(&image, &stack, &r);
    Walked walked = Walk(&image, &stack, r);
    EXPECT_NE(walked.result.note.find(c.note), std::string::npos) << walked.result.note;
    EXPECT_EQ(walked.result.frames.size(), c.frames);
  }
}

TEST(X64StackWalkerTest, ReadBudgetBoundsAWalk) {
  // A function whose frame returns to itself with the stack moving up by 0x38 per frame,
  // over a stack of recursion: the frame limit ends it, and a small read budget earlier.
  TestImage image;
  AddSmallFrameFunction(&image, 0x3000);
  TestStack stack;
  for (uint64_t at = kStackLow; at + 0x38 <= kStackLow + kStackSize; at += 0x38) {
    stack.Put(at + 0x30, kImageBase + 0x3010);
  }
  Walked full = Walk(&image, &stack, At(0x3020, kStackLow));
  static_assert(kStackSize / 0x38 > X64StackWalker::kMaxFrames);
  EXPECT_EQ(full.result.frames.size(), X64StackWalker::kMaxFrames);
  EXPECT_EQ(full.result.note, "stopped after 256 frames");
  TestImage image2;
  AddSmallFrameFunction(&image2, 0x3000);
  Walked bounded = Walk(&image2, &stack, At(0x3020, kStackLow), 20);
  EXPECT_LT(bounded.result.frames.size(), 20u);
  EXPECT_FALSE(bounded.result.note.empty());
}

}  // namespace
}  // namespace faultbay
