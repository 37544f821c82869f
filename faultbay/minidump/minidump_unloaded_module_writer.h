// The unloaded module list stream (14): modules the process loaded and unloaded again,
// as the system's unload trace remembers them.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_string_writer.h"

namespace faultbay {

// Declares a stream writer that builds its records while modules are added, so that freezing only
// has to check their number. Modules come from a snapshot or one at a time, and a caller can ask
// whether there is anything to write before it adds the stream to a file.
class UnloadedModuleSnapshot;

class MinidumpUnloadedModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpUnloadedModuleListWriter();
  ~MinidumpUnloadedModuleListWriter() override;

  void InitializeFromSnapshot(const std::vector<UnloadedModuleSnapshot>& modules);
  void AddUnloadedModule(uint64_t base, uint64_t size, uint32_t checksum, uint32_t timestamp,
                         const std::string& name_utf8);

  bool IsUseful() const { return !modules_.empty(); }

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  // Keeps a record together with the string whose position it stores. The string holds a pointer
  // to `record`, so an entry must stay at one address, which the unique_ptr in `modules_` ensures.
  struct Entry {
    MinidumpUnloadedModule record;
    std::unique_ptr<MinidumpUTF16StringWriter> name;
  };
  std::vector<std::unique_ptr<Entry>> modules_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_
