// The exception stream (6): the faulting thread, the exception record and the context
// at the fault.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "faultbay/minidump/minidump_context_writer.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_thread_id_map.h"

namespace faultbay {

// Declares the writer for a dump's exception stream, which holds one fixed record by value and
// owns an optional context object. The setters fill the record, and the protected overrides let
// the writer tree freeze, measure and write it.
class ExceptionSnapshot;

class MinidumpExceptionWriter final : public MinidumpStreamWriter {
 public:
  MinidumpExceptionWriter();
  ~MinidumpExceptionWriter() override;

  void InitializeFromSnapshot(const ExceptionSnapshot* exception_snapshot,
                              const MinidumpThreadIDMap& thread_id_map);

  void SetContext(std::unique_ptr<MinidumpContextWriter> context);
  // The inline setters do not check state(); a value set after WriteObject has copied exception_
  // out does not reach the file.
  void SetThreadID(uint32_t thread_id) { exception_.ThreadId = thread_id; }
  void SetExceptionCode(uint32_t code) { exception_.ExceptionRecord.ExceptionCode = code; }
  void SetExceptionFlags(uint32_t flags) { exception_.ExceptionRecord.ExceptionFlags = flags; }
  void SetExceptionAddress(uint64_t address) {
    exception_.ExceptionRecord.ExceptionAddress = address;
  }
  // At most 15 parameters are kept.
  void SetExceptionInformation(const std::vector<uint64_t>& information);

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  // Zeroed from the start, so fields that are not set, ThreadContext among them, are written as
  // zero.
  MinidumpExceptionStream exception_ = {};
  // Null means no context; Children lends out the raw pointer while ownership stays here.
  std::unique_ptr<MinidumpContextWriter> context_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_
