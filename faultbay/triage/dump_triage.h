// DumpTriage: what a stored dump says about its crash, for a person at the machine: the
// crash signature (crash_signature.h) and the unwound stacks of its threads
// (x64_stack_walker.h), from the dump and the module files alone.
//
//   DumpTriage triage(open_file);     // opens a module's recorded path, or null
//   FileReader dump;                  // the report's dump file
//   if (!triage.Initialize(&dump)) { use triage.error(); }
//   triage.signature();               // or signature_error()
//   for (const DumpTriage::ThreadStack& stack : triage.Stacks(/*all_threads=*/false)) ...
//
// A module's unwind data is read from its file when the file at the module's recorded
// path has the image size and time stamp of the dump's module record, otherwise from
// the image the dump captured, when it holds one. The dump file stays in use (it is
// read as the stacks are walked) for the object's life.
#ifndef FAULTBAY_TRIAGE_DUMP_TRIAGE_H_
#define FAULTBAY_TRIAGE_DUMP_TRIAGE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/triage/crash_signature.h"
#include "faultbay/triage/dump_memory.h"
#include "faultbay/triage/pe_image_bytes.h"
#include "faultbay/triage/pe_unwind_data.h"
#include "faultbay/triage/x64_stack_walker.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

class DumpTriage {
 public:
  // Opens the file at a module's recorded path (UTF-8); null when it can't.
  using FileOpener = std::function<std::unique_ptr<FileReaderInterface>(const std::string& path)>;

  // `stream_reader` (may be empty) adds a component's part to the signature (see
  // crash_signature.h).
  explicit DumpTriage(FileOpener open_file, SignatureStreamReader stream_reader = {});
  DumpTriage(const DumpTriage&) = delete;
  DumpTriage& operator=(const DumpTriage&) = delete;
  ~DumpTriage();

  // Reads the dump through `dump` (not owned; must outlive this object). False when the
  // minidump reader refused it; error() says why in a few words.
  [[nodiscard]] bool Initialize(FileReaderInterface* dump);
  const std::string& error() const { return error_; }

  const MinidumpProcessReader& dump() const { return reader_; }
  // Empty when the dump has none; signature_error() says why.
  const std::string& signature() const { return signature_; }
  const std::string& signature_error() const { return signature_error_; }
  // The signature, or "(" the reason ")" when there is none.
  std::string SignatureOrReason() const;

  struct ThreadStack {
    uint32_t thread_id = 0;
    std::string thread_name;
    bool crashed = false;
    std::vector<StackFrame> frames;
    std::string note;  // why the walk ended early, or why there is no stack at all
  };
  // The crashing thread's stack first (or only, unless `all_threads`), then the others
  // in the dump's order.
  std::vector<ThreadStack> Stacks(bool all_threads);

  // "kestrel.exe+0x1a2b", or the address in hex when no module holds it.
  std::string FrameLocation(const StackFrame& frame) const;
  // Where each module's unwind data came from, for the report ("file", "dump", or the
  // reason there is none); in the order of the dump's module list.
  const std::vector<std::string>& unwind_sources() const { return unwind_sources_; }
  const std::vector<std::string>& module_names() const { return module_names_; }

  // Writes the stacks as the database tool shows them.
  void PrintStacks(const std::vector<ThreadStack>& stacks, std::ostream& out) const;

 private:
  void PrepareModules();
  [[nodiscard]] bool ReadContext(const MinidumpLocationDescriptor& location,
                                 X64Registers* registers, std::string* why);
  ThreadStack Walk(const MinidumpProcessReader::Thread& thread, bool crashed);

  FileOpener open_file_;
  SignatureStreamReader stream_reader_;
  MinidumpProcessReader reader_;
  std::optional<MinidumpFileSource> source_;
  std::unique_ptr<DumpMemory> memory_;
  std::string error_;
  std::string signature_;
  std::string signature_error_;
  bool modules_prepared_ = false;
  std::vector<std::unique_ptr<PeImageBytes>> images_;
  std::vector<std::unique_ptr<PeUnwindData>> unwind_;
  std::vector<WalkerModule> walker_modules_;
  std::vector<std::string> unwind_sources_;
  std::vector<std::string> module_names_;
};

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_DUMP_TRIAGE_H_
