// Module streams and handler extension streams.
#include "faultbay/minidump/minidump_user_stream_writer.h"

#include "base/logging.h"
#include "faultbay/minidump/minidump_memory_writer.h"
#include "faultbay/snapshot/user_minidump_stream.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Writes one stream whose body comes either from a memory snapshot or from an extension's data
// source. Both sources sit behind a small interface with a size and a write step, so the stream
// writer itself just forwards to whichever one it was given. One of the two initializers must run,
// once, before freezing. The size is asked for first and the bytes are pulled later, straight into
// the file.
class MinidumpUserStreamWriter::ContentsWriter {
 public:
  virtual ~ContentsWriter() = default;
  virtual size_t Size() = 0;
  [[nodiscard]] virtual bool Write(FileWriterInterface* file) = 0;
};

class MinidumpUserStreamWriter::SnapshotContentsWriter final : public ContentsWriter {
 public:
  SnapshotContentsWriter(const MemorySnapshot* memory, const ProcessMemory* process_memory)
      : memory_(memory), process_memory_(process_memory) {}

  size_t Size() override { return memory_->Size(); }
  bool Write(FileWriterInterface* file) override {
    return WriteMemoryBlock(memory_, process_memory_, memory_->Size(), file);
  }

 private:
  // Neither pointer is owned; both must stay valid until the stream has been written.
  const MemorySnapshot* memory_;
  const ProcessMemory* process_memory_;
};

// Acts as the delegate of its own data source: Write starts the read, and the source calls back
// with pieces that go to the file at once, without a buffer for the whole stream.
class MinidumpUserStreamWriter::ExtensionStreamContentsWriter final
    : public ContentsWriter,
      public MinidumpUserExtensionStreamDataSource::Delegate {
 public:
  explicit ExtensionStreamContentsWriter(
      std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source)
      : data_source_(std::move(data_source)) {}

  size_t Size() override {
    // Asked during layout and again while writing; the two must agree.
    if (!size_known_) {
      size_ = data_source_->StreamDataSize();
      size_known_ = true;
    }
    return size_;
  }

  bool Write(FileWriterInterface* file) override {
    // Set just for the duration of the read, since the callback has no file parameter.
    file_ = file;
    written_ = 0;
    const bool ok = data_source_->ReadStreamData(this);
    file_ = nullptr;
    if (!ok) {
      LOG(ERROR) << "extension stream of type " << data_source_->stream_type()
                 << " failed to deliver its data";
      return false;
    }
    // Catches a source that delivered too little. A short body would not fill the space laid out
    // for it, so it fails the write.
    if (written_ != Size()) {
      LOG(ERROR) << "extension stream of type " << data_source_->stream_type()
                 << " delivered " << written_ << " bytes, announced " << Size();
      return false;
    }
    return true;
  }

  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    // The subtraction cannot wrap, as `written_` never passes the announced size. With 10 bytes
    // announced and 8 written, a piece of 3 is refused because only 2 remain.
    if (size > Size() - written_) {
      LOG(ERROR) << "extension stream of type " << data_source_->stream_type()
                 << " delivered more than its announced " << Size() << " bytes";
      return false;
    }
    // An empty piece may come with a null pointer, so it never reaches the file.
    if (size != 0 && !file_->Write(data, size)) {
      return false;
    }
    written_ += size;
    return true;
  }

 private:
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source_;
  FileWriterInterface* file_ = nullptr;
  size_t size_ = 0;
  size_t written_ = 0;
  bool size_known_ = false;
};

MinidumpUserStreamWriter::MinidumpUserStreamWriter() = default;
MinidumpUserStreamWriter::~MinidumpUserStreamWriter() = default;

void MinidumpUserStreamWriter::InitializeFromSnapshot(const UserMinidumpStream* stream,
                                                      const ProcessMemory* process_memory) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(!contents_writer_);
  stream_type_ = stream->stream_type();
  from_module_ = true;
  contents_writer_ = std::make_unique<SnapshotContentsWriter>(stream->memory(), process_memory);
}

void MinidumpUserStreamWriter::InitializeFromUserExtensionStream(
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(!contents_writer_);
  CHECK(data_source);
  // Read before the move below, which leaves `data_source` null.
  stream_type_ = data_source->stream_type();
  contents_writer_ = std::make_unique<ExtensionStreamContentsWriter>(std::move(data_source));
}

uint32_t MinidumpUserStreamWriter::StreamType() const { return stream_type_; }

bool MinidumpUserStreamWriter::Freeze() {
  // Freezing without a source is a caller error; the size and write steps rely on this pointer.
  CHECK(contents_writer_);
  return MinidumpStreamWriter::Freeze();
}

size_t MinidumpUserStreamWriter::ObjectSize() { return contents_writer_->Size(); }

bool MinidumpUserStreamWriter::WriteObject(FileWriterInterface* file) {
  return contents_writer_->Write(file);
}

}  // namespace faultbay
