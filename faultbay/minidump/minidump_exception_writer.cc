// The exception stream.
#include "faultbay/minidump/minidump_exception_writer.h"

#include <algorithm>

#include "base/logging.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Fills the exception stream from an exception snapshot: InitializeFromSnapshot copies thread id,
// code, flags, address and parameters into exception_ and, when a CPU context can be built, takes
// it as a child object. Freeze then hands that child the address of ThreadContext, which ties the
// record to the context written elsewhere in the dump. All setup has to happen while the writer is
// still mutable.
MinidumpExceptionWriter::MinidumpExceptionWriter() = default;
MinidumpExceptionWriter::~MinidumpExceptionWriter() = default;

void MinidumpExceptionWriter::InitializeFromSnapshot(
    const ExceptionSnapshot* exception_snapshot, const MinidumpThreadIDMap& thread_id_map) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(!context_);

  auto it = thread_id_map.find(exception_snapshot->ThreadID());
  if (it != thread_id_map.end()) {
    SetThreadID(it->second);
  } else {
    // The snapshot only builds an exception for a thread it found, so this means the
    // two disagree; keep the plain id rather than name some other thread.
    LOG(WARNING) << "exception thread " << exception_snapshot->ThreadID()
                 << " not in thread list";
    SetThreadID(static_cast<uint32_t>(exception_snapshot->ThreadID()));
  }
  SetExceptionCode(exception_snapshot->Exception());
  SetExceptionFlags(exception_snapshot->ExceptionInfo());
  SetExceptionAddress(exception_snapshot->ExceptionAddress());
  SetExceptionInformation(exception_snapshot->Codes());

  std::unique_ptr<MinidumpContextWriter> context =
      MinidumpContextWriter::CreateFromSnapshot(exception_snapshot->Context());
  // CreateFromSnapshot may give null; the stream is then still written, with ThreadContext left
  // zero and no child.
  if (context) {
    SetContext(std::move(context));
  }
}

void MinidumpExceptionWriter::SetContext(std::unique_ptr<MinidumpContextWriter> context) {
  CHECK_EQ(state(), State::kMutable);
  context_ = std::move(context);
}

void MinidumpExceptionWriter::SetExceptionInformation(
    const std::vector<uint64_t>& information) {
  CHECK_EQ(state(), State::kMutable);
  MinidumpException& record = exception_.ExceptionRecord;
  const size_t count = std::min(information.size(), kMinidumpExceptionMaximumParameters);
  record.NumberParameters = static_cast<uint32_t>(count);
  // The loop runs over the whole array, not just count, so a second call with fewer values leaves
  // no stale ones behind. Two values give NumberParameters 2 and zeros in slots 2 to 14; twenty
  // values are cut to 15.
  for (size_t i = 0; i < kMinidumpExceptionMaximumParameters; ++i) {
    record.ExceptionInformation[i] = i < count ? information[i] : 0;
  }
}

uint32_t MinidumpExceptionWriter::StreamType() const { return kMinidumpStreamTypeException; }

bool MinidumpExceptionWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (context_) {
    // The child receives a pointer into exception_, so this object must stay where it is until the
    // dump is written.
    context_->RegisterLocationDescriptor(&exception_.ThreadContext);
  }
  return true;
}

size_t MinidumpExceptionWriter::ObjectSize() { return sizeof(exception_); }

std::vector<MinidumpWritable*> MinidumpExceptionWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (context_) children.push_back(context_.get());
  return children;
}

bool MinidumpExceptionWriter::WriteObject(FileWriterInterface* file) {
  return file->Write(&exception_, sizeof(exception_));
}

}  // namespace faultbay
