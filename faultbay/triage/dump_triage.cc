// A stored dump's signature and stacks.
#include "faultbay/triage/dump_triage.h"

#include <string.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/triage/crash_signature.h"

namespace faultbay {

DumpTriage::DumpTriage(FileOpener open_file, SignatureStreamReader stream_reader)
    : open_file_(std::move(open_file)), stream_reader_(std::move(stream_reader)) {}
DumpTriage::~DumpTriage() = default;

bool DumpTriage::Initialize(FileReaderInterface* dump) {
  source_.emplace(dump);
  MinidumpHeader header = {};
  if (!source_->Initialize()) {
    error_ = "dump file not readable";
    return false;
  }
  if (source_->file_size() == 0) {
    error_ = "dump file is empty";
    return false;
  }
  if (!source_->ReadAt(0, &header, sizeof(header)) || header.Signature != kMinidumpSignature) {
    error_ = "not a minidump";
    return false;
  }
  if (!reader_.Initialize(dump)) {
    error_ = "damaged dump (refused by the minidump reader)";
    return false;
  }
  if (!ComputeCrashSignature(reader_, stream_reader_, &signature_, &signature_error_)) {
    signature_.clear();
  }
  memory_ = std::make_unique<DumpMemory>(&*source_);
  memory_->AddRanges(reader_.MemoryRanges());
  for (const MinidumpProcessReader::Thread& thread : reader_.Threads()) {
    (void)memory_->AddRange(thread.raw.Stack);
  }
  return true;
}

std::string DumpTriage::SignatureOrReason() const {
  if (!error_.empty()) return "(" + error_ + ")";
  if (signature_.empty()) return "(" + signature_error_ + ")";
  return signature_;
}

void DumpTriage::PrepareModules() {
  if (modules_prepared_) return;
  modules_prepared_ = true;
  for (const MinidumpModuleReader& module : reader_.Modules()) {
    WalkerModule walker;
    walker.base = module.base_address();
    walker.size = module.size();
    module_names_.push_back(ModuleFileName(module.name()));
    std::string from_file_why = "no path recorded", from_dump_why;
    std::unique_ptr<PeImageBytes> image;
    std::unique_ptr<PeUnwindData> unwind = std::make_unique<PeUnwindData>();
    std::string source;
    if (!module.name().empty() && open_file_) {
      std::unique_ptr<FileReaderInterface> file = open_file_(module.name());
      if (!file) {
        from_file_why = "file not found";
      } else {
        auto bytes = std::make_unique<FileImageBytes>(std::move(file));
        if (bytes->Initialize(module.size(), module.raw().TimeDateStamp, &from_file_why) &&
            unwind->Initialize(bytes.get(), &from_file_why)) {
          image = std::move(bytes);
          walker.unwind_from_file = true;
          source = "file";
        }
      }
    }
    if (!image) {
      auto bytes = std::make_unique<DumpImageBytes>(memory_.get(), module.base_address(),
                                                    module.size());
      unwind = std::make_unique<PeUnwindData>();
      if (bytes->Initialize(&from_dump_why) && unwind->Initialize(bytes.get(), &from_dump_why)) {
        image = std::move(bytes);
        source = "dump";
      }
    }
    if (image) {
      walker.unwind = unwind.get();
      walker.code = image.get();
    } else {
      unwind.reset();
      source = absl::StrFormat("none (file: %s; dump: %s)", from_file_why, from_dump_why);
    }
    unwind_sources_.push_back(source);
    walker_modules_.push_back(walker);
    images_.push_back(std::move(image));
    unwind_.push_back(std::move(unwind));
  }
}

bool DumpTriage::ReadContext(const MinidumpLocationDescriptor& location, X64Registers* r,
                             std::string* why) {
  MinidumpContextAMD64 context;
  if (location.DataSize < sizeof(context) ||
      !source_->ReadAt(location.Rva, &context, sizeof(context))) {
    *why = "no x64 register context";
    return false;
  }
  if ((context.context_flags & kMinidumpContextAMD64) != kMinidumpContextAMD64) {
    *why = absl::StrFormat("register context of another processor (flags 0x%x)",
                           context.context_flags);
    return false;
  }
  const uint64_t gpr[16] = {context.rax, context.rcx, context.rdx, context.rbx,
                            context.rsp, context.rbp, context.rsi, context.rdi,
                            context.r8,  context.r9,  context.r10, context.r11,
                            context.r12, context.r13, context.r14, context.r15};
  memcpy(r->gpr, gpr, sizeof(gpr));
  r->rip = context.rip;
  return true;
}

DumpTriage::ThreadStack DumpTriage::Walk(const MinidumpProcessReader::Thread& thread,
                                         bool crashed) {
  ThreadStack stack;
  stack.thread_id = thread.raw.ThreadId;
  stack.thread_name = thread.name;
  stack.crashed = crashed;
  const auto& system = reader_.SystemInfo();
  if (system && system->ProcessorArchitecture != kMinidumpCPUArchitectureAMD64) {
    stack.note = "not an x64 dump";
    return stack;
  }
  // The crashing thread's registers at the fault are those of the exception stream;
  // the thread list holds where the thread was when it was captured.
  const MinidumpLocationDescriptor& location =
      crashed ? reader_.Exception()->ThreadContext : thread.raw.ThreadContext;
  X64Registers registers;
  if (!ReadContext(location, &registers, &stack.note)) return stack;
  PrepareModules();
  const uint64_t low = thread.raw.Stack.StartOfMemoryRange;
  const uint64_t size = thread.raw.Stack.Memory.DataSize;
  uint64_t high = low + size;
  uint64_t stack_low = low;
  if (size == 0 || high < low) {
    stack_low = 0;
    high = 0;
  }
  X64StackWalker walker(memory_.get(), walker_modules_, stack_low, high);
  X64StackWalker::Result result = walker.Walk(registers);
  stack.frames = std::move(result.frames);
  stack.note = std::move(result.note);
  return stack;
}

std::vector<DumpTriage::ThreadStack> DumpTriage::Stacks(bool all_threads) {
  std::vector<ThreadStack> stacks;
  if (!error_.empty()) return stacks;
  const auto& exception = reader_.Exception();
  const MinidumpProcessReader::Thread* crashed = nullptr;
  if (exception) {
    for (const MinidumpProcessReader::Thread& thread : reader_.Threads()) {
      if (thread.raw.ThreadId == exception->ThreadId) {
        crashed = &thread;
        break;
      }
    }
  }
  if (crashed) {
    stacks.push_back(Walk(*crashed, true));
  } else {
    ThreadStack none;
    none.crashed = true;
    none.thread_id = exception ? exception->ThreadId : 0;
    none.note = exception ? "the crashing thread is not in the thread list"
                          : "no exception record";
    stacks.push_back(std::move(none));
  }
  if (!all_threads) return stacks;
  for (const MinidumpProcessReader::Thread& thread : reader_.Threads()) {
    if (&thread == crashed) continue;
    stacks.push_back(Walk(thread, false));
  }
  return stacks;
}

std::string DumpTriage::FrameLocation(const StackFrame& frame) const {
  if (frame.module_index < 0 || static_cast<size_t>(frame.module_index) >= module_names_.size()) {
    return absl::StrFormat("0x%016x", frame.instruction);
  }
  return absl::StrFormat("%s+0x%x", module_names_[frame.module_index], frame.module_offset);
}

void DumpTriage::PrintStacks(const std::vector<ThreadStack>& stacks, std::ostream& out) const {
  for (const ThreadStack& stack : stacks) {
    // A thread's name comes from the dump: shown on one line, whatever it holds.
    std::string name = stack.thread_name.substr(0, 64);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    out << absl::StrFormat("Thread %u (0x%x)%s%s%s\n", stack.thread_id, stack.thread_id,
                           name.empty() ? "" : " \"", name.empty() ? "" : name + "\"",
                           stack.crashed ? " crashed" : "");
    for (size_t i = 0; i < stack.frames.size(); ++i) {
      out << absl::StrFormat("  #%-3u %-40s %s\n", i, FrameLocation(stack.frames[i]),
                             FrameMethodName(stack.frames[i].method));
    }
    if (!stack.note.empty()) out << "  note: " << stack.note << "\n";
  }
}

}  // namespace faultbay
