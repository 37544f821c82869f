// The module list stream.
#include "faultbay/minidump/minidump_module_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Builds the module list stream: a count followed by one array of fixed-size records, with each
// module's name and CodeView record stored as separate children. The list's
// InitializeFromSnapshot() makes one MinidumpModuleWriter per snapshot, in the given order, and
// each of those fills its own module_ record. The record's ModuleNameRva and CvRecord fields are
// registered with the child writers, which supply their values at layout. The list's WriteObject()
// then copies the finished records out, so layout must come first. Setters check for the mutable
// state, so all content has to be in place before Freeze().
MinidumpModuleCodeViewRecordPDB70Writer::MinidumpModuleCodeViewRecordPDB70Writer() = default;
MinidumpModuleCodeViewRecordPDB70Writer::~MinidumpModuleCodeViewRecordPDB70Writer() = default;

void MinidumpModuleCodeViewRecordPDB70Writer::SetUUIDAndAge(
    const std::array<uint8_t, 16>& guid, uint32_t age) {
  guid_ = guid;
  age_ = age;
}

// Must equal the byte count WriteObject() produces. For "kestrel.exe.pdb" that is 24 fixed bytes,
// 15 characters and a NUL: 40 in all.
size_t MinidumpModuleCodeViewRecordPDB70Writer::ObjectSize() {
  return offsetof(CodeViewRecordPdb70, pdb_name) + pdb_name_.size() + 1;
}

bool MinidumpModuleCodeViewRecordPDB70Writer::WriteObject(FileWriterInterface* file) {
  const uint32_t signature = kCodeViewRecordPdb70Signature;
  // The fields go out one by one because the name has no fixed length. The && chain stops at the
  // first failed write, and an empty name still yields its NUL byte.
  return file->Write(&signature, sizeof(signature)) &&
         file->Write(guid_.data(), guid_.size()) && file->Write(&age_, sizeof(age_)) &&
         file->Write(pdb_name_.c_str(), pdb_name_.size() + 1);
}

MinidumpModuleCodeViewRecordBuildIDWriter::MinidumpModuleCodeViewRecordBuildIDWriter() =
    default;
MinidumpModuleCodeViewRecordBuildIDWriter::~MinidumpModuleCodeViewRecordBuildIDWriter() =
    default;

// No terminator is counted: the length of the build ID can only be told from the DataSize in the
// module's CvRecord. A 5-byte ID gives 4 + 5 = 9.
size_t MinidumpModuleCodeViewRecordBuildIDWriter::ObjectSize() {
  return offsetof(CodeViewRecordBuildId, build_id) + build_id_.size();
}

bool MinidumpModuleCodeViewRecordBuildIDWriter::WriteObject(FileWriterInterface* file) {
  const uint32_t signature = kCodeViewRecordBuildIdSignature;
  // An empty vector may return null from data(), so the second write is skipped and the record is
  // the signature alone.
  return file->Write(&signature, sizeof(signature)) &&
         (build_id_.empty() || file->Write(build_id_.data(), build_id_.size()));
}

MinidumpModuleWriter::MinidumpModuleWriter() {
  // Set here rather than from a snapshot, so a module filled in only through the setters also
  // carries a recognizable version block.
  module_.VersionInfo.dwSignature = kVSFixedFileInfoSignature;
  module_.VersionInfo.dwStrucVersion = kVSFixedFileInfoStrucVersion;
}

MinidumpModuleWriter::~MinidumpModuleWriter() = default;

void MinidumpModuleWriter::InitializeFromSnapshot(const ModuleSnapshot* module_snapshot) {
  CHECK_EQ(state(), State::kMutable);
  // Allowed once, and not after SetName() or SetCodeViewRecord(), whose results it would replace.
  CHECK(!name_ && !codeview_record_);

  SetName(module_snapshot->Name());

  module_.BaseOfImage = module_snapshot->Address();
  // Clamped rather than truncated: a size of 0x100000000 is stored as 0xFFFFFFFF, where a plain
  // cast would store 0.
  const uint64_t size = module_snapshot->Size();
  module_.SizeOfImage = size > std::numeric_limits<uint32_t>::max()
                            ? std::numeric_limits<uint32_t>::max()
                            : static_cast<uint32_t>(size);
  module_.TimeDateStamp = module_snapshot->Timestamp();

  uint16_t v[4];
  module_snapshot->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  module_.VersionInfo.dwFileVersionMS = (uint32_t{v[0]} << 16) | v[1];
  module_.VersionInfo.dwFileVersionLS = (uint32_t{v[2]} << 16) | v[3];
  module_snapshot->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
  module_.VersionInfo.dwProductVersionMS = (uint32_t{v[0]} << 16) | v[1];
  module_.VersionInfo.dwProductVersionLS = (uint32_t{v[2]} << 16) | v[3];

  switch (module_snapshot->GetModuleType()) {
    case ModuleSnapshot::kModuleTypeExecutable:
      module_.VersionInfo.dwFileType = kVFTApp;
      break;
    case ModuleSnapshot::kModuleTypeSharedLibrary:
    case ModuleSnapshot::kModuleTypeLoadableModule:
      module_.VersionInfo.dwFileType = kVFTDll;
      break;
    default:
      module_.VersionInfo.dwFileType = 0;
      break;
  }

  std::vector<uint8_t> build_id = module_snapshot->BuildID();
  // A build ID takes precedence, and the UUID, age and debug file name are then not recorded.
  // Without one a PDB 7.0 record is written, even if its name is empty.
  if (!build_id.empty()) {
    auto record = std::make_unique<MinidumpModuleCodeViewRecordBuildIDWriter>();
    record->SetBuildID(std::move(build_id));
    SetCodeViewRecord(std::move(record));
  } else {
    auto record = std::make_unique<MinidumpModuleCodeViewRecordPDB70Writer>();
    CodeViewGUID guid;
    uint32_t age;
    module_snapshot->UUIDAndAge(&guid, &age);
    record->SetUUIDAndAge(guid, age);
    record->SetPDBName(module_snapshot->DebugFileName());
    SetCodeViewRecord(std::move(record));
  }
}

void MinidumpModuleWriter::SetName(const std::string& name_utf8) {
  CHECK_EQ(state(), State::kMutable);
  name_ = std::make_unique<MinidumpUTF16StringWriter>();
  name_->SetUTF8(name_utf8);
  // The field's address is handed out here and filled in at layout, so module_ must not move. The
  // list holds modules by unique_ptr, which keeps them in place when its vector grows.
  name_->RegisterRVA(&module_.ModuleNameRva);
}

// Takes ownership of a record of either kind; it must not be null. A full location descriptor is
// registered, not just an RVA, because readers need the size as well.
void MinidumpModuleWriter::SetCodeViewRecord(std::unique_ptr<MinidumpWritable> record) {
  CHECK_EQ(state(), State::kMutable);
  codeview_record_ = std::move(record);
  codeview_record_->RegisterLocationDescriptor(&module_.CvRecord);
}

bool MinidumpModuleWriter::Freeze() {
  // Every module has a name in the format: an unnamed one still gets an empty string
  // rather than an RVA of 0, which readers would take for the file's header.
  if (!name_) {
    // Has to precede the base Freeze(), since SetName() insists on the mutable state.
    SetName(std::string());
  }
  return MinidumpWritable::Freeze();
}

size_t MinidumpModuleWriter::ObjectSize() {
  // The record is written by the list, as part of one contiguous array.
  return 0;
}

std::vector<MinidumpWritable*> MinidumpModuleWriter::Children() {
  std::vector<MinidumpWritable*> children;
  // Pushed unchecked because Freeze() guarantees a name. The CodeView record is optional; without
  // it CvRecord stays zero.
  children.push_back(name_.get());
  if (codeview_record_) children.push_back(codeview_record_.get());
  return children;
}

// Writes nothing, matching the ObjectSize() of 0. The module takes part in the tree so that its
// name and CodeView record are reached as children.
bool MinidumpModuleWriter::WriteObject(FileWriterInterface* file) { return true; }

MinidumpModuleListWriter::MinidumpModuleListWriter() = default;
MinidumpModuleListWriter::~MinidumpModuleListWriter() = default;

void MinidumpModuleListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& module_snapshots) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(modules_.empty());
  for (const ModuleSnapshot* module_snapshot : module_snapshots) {
    auto module = std::make_unique<MinidumpModuleWriter>();
    module->InitializeFromSnapshot(module_snapshot);
    AddModule(std::move(module));
  }
}

void MinidumpModuleListWriter::AddModule(std::unique_ptr<MinidumpModuleWriter> module) {
  CHECK_EQ(state(), State::kMutable);
  modules_.push_back(std::move(module));
}

uint32_t MinidumpModuleListWriter::StreamType() const { return kMinidumpStreamTypeModuleList; }

bool MinidumpModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  // The count field has 32 bits; rejecting larger lists here keeps the cast in WriteObject()
  // lossless.
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpModuleListWriter::ObjectSize() {
  // Three modules take 4 + 3 * 108 = 328 bytes. Names and CodeView records are sized by their own
  // writers.
  return sizeof(MinidumpModuleList) + modules_.size() * sizeof(MinidumpModule);
}

std::vector<MinidumpWritable*> MinidumpModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_) {
    children.push_back(module.get());
  }
  return children;
}

bool MinidumpModuleListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpModuleList header = {static_cast<uint32_t>(modules_.size())};
  if (!file->Write(&header, sizeof(header))) {
    return false;
  }
  for (const auto& module : modules_) {
    // Copies the record held by the module writer, whose name and CodeView positions must have
    // been filled in by now.
    if (!file->Write(module->MinidumpModuleRecord(), sizeof(MinidumpModule))) {
      return false;
    }
  }
  return true;
}

}  // namespace faultbay
