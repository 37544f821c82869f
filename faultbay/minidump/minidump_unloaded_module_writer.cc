// The unloaded module list stream.
#include "faultbay/minidump/minidump_unloaded_module_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/unloaded_module_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Gathers unloaded modules as ready-made records, each with a separate string writer for its name,
// and writes a header followed by the records in the order they were added. Snapshots go through
// the same add method as single modules. The name strings are the stream's children, and each
// one's position reaches its record through a pointer registered when the module is added.
MinidumpUnloadedModuleListWriter::MinidumpUnloadedModuleListWriter() = default;
MinidumpUnloadedModuleListWriter::~MinidumpUnloadedModuleListWriter() = default;

void MinidumpUnloadedModuleListWriter::InitializeFromSnapshot(
    const std::vector<UnloadedModuleSnapshot>& modules) {
  CHECK_EQ(state(), State::kMutable);
  // Filling from a snapshot is meant for an empty list, so it can happen only once and not after
  // single modules were added.
  CHECK(modules_.empty());
  for (const UnloadedModuleSnapshot& module : modules) {
    AddUnloadedModule(module.Address(), module.Size(), module.Checksum(), module.Timestamp(),
                      module.Name());
  }
}

void MinidumpUnloadedModuleListWriter::AddUnloadedModule(uint64_t base, uint64_t size,
                                                         uint32_t checksum,
                                                         uint32_t timestamp,
                                                         const std::string& name_utf8) {
  CHECK_EQ(state(), State::kMutable);
  // Allocated on its own because the name keeps a pointer into the record; records held directly
  // in the vector would move when it grows.
  auto entry = std::make_unique<Entry>();
  entry->record = {};
  entry->record.BaseOfImage = base;
  // The field has 32 bits, so larger sizes are clamped. A size of 0x100000000 is stored as
  // 0xFFFFFFFF, where a plain cast would give 0.
  entry->record.SizeOfImage = size > std::numeric_limits<uint32_t>::max()
                                  ? std::numeric_limits<uint32_t>::max()
                                  : static_cast<uint32_t>(size);
  entry->record.CheckSum = checksum;
  entry->record.TimeDateStamp = timestamp;
  entry->name = std::make_unique<MinidumpUTF16StringWriter>();
  entry->name->SetUTF8(name_utf8);
  entry->name->RegisterRVA(&entry->record.ModuleNameRva);
  modules_.push_back(std::move(entry));
}

uint32_t MinidumpUnloadedModuleListWriter::StreamType() const {
  return kMinidumpStreamTypeUnloadedModuleList;
}

bool MinidumpUnloadedModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "unloaded_module_count " << modules_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpUnloadedModuleListWriter::ObjectSize() {
  // Must match what WriteObject emits: one header, then one record per module. The names are not
  // counted, being separate objects.
  return sizeof(MinidumpUnloadedModuleList) + modules_.size() * sizeof(MinidumpUnloadedModule);
}

std::vector<MinidumpWritable*> MinidumpUnloadedModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& entry : modules_) {
    children.push_back(entry->name.get());
  }
  return children;
}

bool MinidumpUnloadedModuleListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpUnloadedModuleList header;
  // The header states its own size and that of an entry, so a reader can step through the array by
  // these values.
  header.SizeOfHeader = sizeof(MinidumpUnloadedModuleList);
  header.SizeOfEntry = sizeof(MinidumpUnloadedModule);
  header.NumberOfEntries = static_cast<uint32_t>(modules_.size());
  if (!file->Write(&header, sizeof(header))) {
    return false;
  }
  for (const auto& entry : modules_) {
    // The name position must already be in the record, as the bytes are copied out unchanged.
    if (!file->Write(&entry->record, sizeof(entry->record))) {
      return false;
    }
  }
  return true;
}

}  // namespace faultbay
