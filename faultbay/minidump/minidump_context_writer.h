// CPU context records of threads and of the exception.
//
//   std::unique_ptr<MinidumpContextWriter> context =
//       MinidumpContextWriter::CreateFromSnapshot(thread->Context());
//   if (context) context->RegisterLocationDescriptor(&thread_record.ThreadContext);
//
// x86 threads get a 716-byte i386 CONTEXT, whose legacy FloatSave area is derived from
// the FXSAVE state that also fills ExtendedRegisters. x86-64 threads get the 1232-byte
// CONTEXT; when the snapshot carries user shadow-stack state, a CONTEXT_EX and a
// compacted XSAVE area holding that one component follow it.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_

#include <stddef.h>

#include <memory>

#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/minidump/minidump_writable.h"

namespace faultbay {

struct CPUContext;
struct CPUContextX86;
struct CPUContextX86_64;

class MinidumpContextWriter : public MinidumpWritable {
 public:
  ~MinidumpContextWriter() override;

  // A writer for `context`'s architecture, or null (logged "unknown context
  // architecture") for an architecture without a record here.
  [[nodiscard]] static std::unique_ptr<MinidumpContextWriter> CreateFromSnapshot(
      const CPUContext* context);

 protected:
  MinidumpContextWriter();

  size_t ObjectSize() override;
  // The size of the record that WriteObject writes.
  virtual size_t ContextSize() const = 0;
};

class MinidumpContextX86Writer final : public MinidumpContextWriter {
 public:
  MinidumpContextX86Writer();
  ~MinidumpContextX86Writer() override;

  void InitializeFromSnapshot(const CPUContextX86* context);
  MinidumpContextX86* context() { return &context_; }

 protected:
  size_t ContextSize() const override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpContextX86 context_;
};

class MinidumpContextAMD64Writer final : public MinidumpContextWriter {
 public:
  MinidumpContextAMD64Writer();
  ~MinidumpContextAMD64Writer() override;

  void InitializeFromSnapshot(const CPUContextX86_64* context);
  MinidumpContextAMD64* context() { return &record_.context; }

  // Adds the CONTEXT_EX and XSAVE tail with the user-mode CET state.
  void SetCetU(uint64_t cetmsr, uint64_t ssp);
  bool has_cet_u() const { return has_cet_u_; }

 protected:
  size_t Alignment() override;
  size_t ContextSize() const override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpContextAMD64WithCet record_;
  bool has_cet_u_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
