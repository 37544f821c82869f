// MinidumpFileWriter: the root of a minidump file. It holds the MINIDUMP_HEADER and
// the stream directory, and its children are the streams in directory order.
//
//   MinidumpFileWriter writer;
//   writer.BuildFromSnapshot(&process_snapshot);
//   writer.AddStream(std::move(extra_stream));        // optional, before writing
//   if (!writer.WriteEverything(draft->DumpWriter())) ... // the file is not valid
//
// The header is written with a zero signature first and finished with 'MDMP' only
// after everything else is on disk, so an interrupted file never passes for a dump.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_FILE_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_FILE_WRITER_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_user_extension_stream_data_source.h"
#include "faultbay/minidump/minidump_writable.h"

namespace faultbay {

class ProcessSnapshot;

class MinidumpFileWriter final : public MinidumpWritable {
 public:
  MinidumpFileWriter();
  ~MinidumpFileWriter() override;

  // Builds every stream that `process_snapshot` supports, in the file's stream order.
  // The snapshot must outlive the writer: memory is read from it while writing.
  void BuildFromSnapshot(const ProcessSnapshot* process_snapshot);

  // Seconds since 1970; values beyond 32 bits are logged and cut.
  void SetTimestamp(int64_t timestamp);
  void SetFlags(uint64_t flags) { header_.Flags = flags; }
  const MinidumpHeader& header() const { return header_; }

  // Appends a stream. A stream type that is already present is refused with a warning
  // and the stream is dropped.
  [[nodiscard]] bool AddStream(std::unique_ptr<MinidumpStreamWriter> stream);
  // Appends a handler extension stream (see AddStream). A module's stream of the same
  // type (from BuildFromSnapshot) is replaced, with a warning: the handler's own
  // streams win.
  [[nodiscard]] bool AddUserExtensionStream(
      std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source);

  // Writes the file at `file`'s current position; `file` must be seekable. On failure
  // the header's signature stays 0.
  [[nodiscard]] bool WriteEverything(FileWriterInterface* file) override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool PlaceAtOffset(uint64_t offset) override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpHeader header_;
  std::vector<std::unique_ptr<MinidumpStreamWriter>> streams_;
  std::set<uint32_t> stream_types_;
  // Types whose stream came from a client module.
  std::set<uint32_t> module_stream_types_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_FILE_WRITER_H_
