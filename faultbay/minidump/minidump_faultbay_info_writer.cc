// The info stream and its per-module records.
#include "faultbay/minidump/minidump_faultbay_info_writer.h"

#include <string.h>

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/snapshot/system_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

// Builds the info stream as a three-level tree: the stream body, a list of links to modules, and
// one record for each module that has annotations. Data flows down from the process snapshot
// through the InitializeFromSnapshot methods, and a child that proves not useful is dropped before
// it is attached. At Freeze each parent gives its children the addresses of its own location
// fields, so absent children leave zero locations. Setters that attach children check that the
// writer is still mutable, so the tree has to be complete before it is written.
bool IsAllZero(const uint8_t (&bytes)[16]) {
  for (uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace

MinidumpModuleFaultbayInfoWriter::MinidumpModuleFaultbayInfoWriter() {
  record_.version = kMinidumpModuleFaultbayInfoVersion;
}

MinidumpModuleFaultbayInfoWriter::~MinidumpModuleFaultbayInfoWriter() = default;

void MinidumpModuleFaultbayInfoWriter::InitializeFromSnapshot(const ModuleSnapshot* module) {
  CHECK_EQ(state(), State::kMutable);
  // Fails if a setter has already supplied one of the three children, which would otherwise be
  // silently replaced.
  CHECK(!list_annotations_ && !simple_annotations_ && !annotation_objects_);

  auto list = std::make_unique<MinidumpUTF8StringListWriter>();
  list->InitializeFromVector(module->AnnotationsVector());
  // An empty list is freed here instead of attached, which keeps the pointer null. IsUseful,
  // Freeze and Children all read null as "nothing of this kind".
  if (list->IsUseful()) {
    SetListAnnotations(std::move(list));
  }

  auto dict = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  dict->InitializeFromMap(module->AnnotationsSimpleMap());
  if (dict->IsUseful()) {
    SetSimpleAnnotations(std::move(dict));
  }

  auto objects = std::make_unique<MinidumpAnnotationListWriter>();
  objects->InitializeFromList(module->AnnotationObjects());
  if (objects->IsUseful()) {
    SetAnnotationObjects(std::move(objects));
  }
}

void MinidumpModuleFaultbayInfoWriter::SetListAnnotations(
    std::unique_ptr<MinidumpUTF8StringListWriter> list) {
  CHECK_EQ(state(), State::kMutable);
  list_annotations_ = std::move(list);
}

void MinidumpModuleFaultbayInfoWriter::SetSimpleAnnotations(
    std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dict) {
  CHECK_EQ(state(), State::kMutable);
  simple_annotations_ = std::move(dict);
}

void MinidumpModuleFaultbayInfoWriter::SetAnnotationObjects(
    std::unique_ptr<MinidumpAnnotationListWriter> objects) {
  CHECK_EQ(state(), State::kMutable);
  annotation_objects_ = std::move(objects);
}

// Needs no look inside the children when they come from InitializeFromSnapshot, which attaches
// only useful ones. A child passed directly to a setter counts even if it is empty.
bool MinidumpModuleFaultbayInfoWriter::IsUseful() const {
  return list_annotations_ || simple_annotations_ || annotation_objects_;
}

bool MinidumpModuleFaultbayInfoWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  if (list_annotations_) {
    // The registered address lies inside record_, so the record must not move or be destroyed
    // before the dump is written.
    list_annotations_->RegisterLocationDescriptor(&record_.list_annotations);
  }
  if (simple_annotations_) {
    simple_annotations_->RegisterLocationDescriptor(&record_.simple_dictionary);
  }
  if (annotation_objects_) {
    annotation_objects_->RegisterLocationDescriptor(&record_.annotation_objects);
  }
  return true;
}

size_t MinidumpModuleFaultbayInfoWriter::ObjectSize() { return sizeof(record_); }

std::vector<MinidumpWritable*> MinidumpModuleFaultbayInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (list_annotations_) children.push_back(list_annotations_.get());
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (annotation_objects_) children.push_back(annotation_objects_.get());
  return children;
}

bool MinidumpModuleFaultbayInfoWriter::WriteObject(FileWriterInterface* file) {
  return file->Write(&record_, sizeof(record_));
}

MinidumpModuleFaultbayInfoListWriter::MinidumpModuleFaultbayInfoListWriter() = default;
MinidumpModuleFaultbayInfoListWriter::~MinidumpModuleFaultbayInfoListWriter() = default;

// The index passed on is the position in the full input, including modules that are skipped. With
// four modules of which the second and fourth have annotations, two records are added, with
// indices 1 and 3.
void MinidumpModuleFaultbayInfoListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& modules) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(modules_.empty());
  for (size_t index = 0; index < modules.size(); ++index) {
    auto module = std::make_unique<MinidumpModuleFaultbayInfoWriter>();
    module->InitializeFromSnapshot(modules[index]);
    if (module->IsUseful()) {
      AddModule(std::move(module), index);
    }
  }
}

void MinidumpModuleFaultbayInfoListWriter::AddModule(
    std::unique_ptr<MinidumpModuleFaultbayInfoWriter> module,
    size_t minidump_module_list_index) {
  CHECK_EQ(state(), State::kMutable);
  modules_.push_back(std::move(module));
  // modules_ and indices_ run in parallel: entry i of one belongs to entry i of the other, so both
  // must grow together.
  indices_.push_back(minidump_module_list_index);
}

bool MinidumpModuleFaultbayInfoListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "child_count " << modules_.size() << " out of range";
    return false;
  }
  // Sized in full before the loop takes addresses of its elements; growing the vector later could
  // move them and leave the registered pointers dangling.
  links_.resize(modules_.size());
  for (size_t i = 0; i < modules_.size(); ++i) {
    // The index is a size_t in memory but 32 bits wide in the file, so a value that does not fit
    // fails the write instead of being cut to another module's index.
    if (indices_[i] > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << "minidump_module_list_index " << indices_[i] << " out of range";
      return false;
    }
    links_[i].minidump_module_list_index = static_cast<uint32_t>(indices_[i]);
    modules_[i]->RegisterLocationDescriptor(&links_[i].location);
  }
  return true;
}

// Counts links_, which is empty until Freeze sizes it, so the result is right only after that. Two
// links give 4 + 2 * 12 = 28 bytes.
size_t MinidumpModuleFaultbayInfoListWriter::ObjectSize() {
  return sizeof(MinidumpModuleFaultbayInfoList) +
         links_.size() * sizeof(MinidumpModuleFaultbayInfoLink);
}

std::vector<MinidumpWritable*> MinidumpModuleFaultbayInfoListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_) {
    children.push_back(module.get());
  }
  return children;
}

bool MinidumpModuleFaultbayInfoListWriter::WriteObject(FileWriterInterface* file) {
  // The count comes from links_, the same vector that ObjectSize measures, so the bytes written
  // match the size reported.
  MinidumpModuleFaultbayInfoList header = {static_cast<uint32_t>(links_.size())};
  return file->Write(&header, sizeof(header)) &&
         (links_.empty() ||
          file->Write(links_.data(), links_.size() * sizeof(MinidumpModuleFaultbayInfoLink)));
}

MinidumpFaultbayInfoWriter::MinidumpFaultbayInfoWriter() {
  info_.version = kMinidumpFaultbayInfoVersion;
}

MinidumpFaultbayInfoWriter::~MinidumpFaultbayInfoWriter() = default;

void MinidumpFaultbayInfoWriter::InitializeFromSnapshot(
    const ProcessSnapshot* process_snapshot) {
  CHECK_EQ(state(), State::kMutable);
  // Guards against a second initialization that would replace children already attached.
  CHECK(!simple_annotations_ && !module_list_);

  SetReportID(process_snapshot->ReportID());
  SetClientID(process_snapshot->ClientID());

  auto dict = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  dict->InitializeFromMap(process_snapshot->ProcessSimpleAnnotations());
  if (dict->IsUseful()) {
    SetSimpleAnnotations(std::move(dict));
  }

  auto modules = std::make_unique<MinidumpModuleFaultbayInfoListWriter>();
  // Modules are passed in the snapshot's own order, because their positions become the indices
  // stored in the links.
  modules->InitializeFromSnapshot(process_snapshot->Modules());
  if (modules->IsUseful()) {
    SetModuleList(std::move(modules));
  }

  // The mask is stored in any case but does not count in IsUseful, so it alone does not cause a
  // stream to be written.
  SetPointerMask(process_snapshot->System()->AddressMask());
}

void MinidumpFaultbayInfoWriter::SetReportID(const UUID& report_id) {
  CHECK_EQ(state(), State::kMutable);
  // The raw bytes of the UUID object go into the file, so its size has to equal that of the field;
  // a difference stops the build.
  static_assert(sizeof(report_id) == sizeof(info_.report_id));
  memcpy(info_.report_id, &report_id, sizeof(info_.report_id));
}

void MinidumpFaultbayInfoWriter::SetClientID(const UUID& client_id) {
  CHECK_EQ(state(), State::kMutable);
  memcpy(info_.client_id, &client_id, sizeof(info_.client_id));
}

void MinidumpFaultbayInfoWriter::SetSimpleAnnotations(
    std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dict) {
  CHECK_EQ(state(), State::kMutable);
  simple_annotations_ = std::move(dict);
}

void MinidumpFaultbayInfoWriter::SetModuleList(
    std::unique_ptr<MinidumpModuleFaultbayInfoListWriter> list) {
  CHECK_EQ(state(), State::kMutable);
  module_list_ = std::move(list);
}

// An id counts as set when at least one of its 16 bytes is nonzero. The version field is filled by
// the constructor and says nothing about content, so it is left out of the test.
bool MinidumpFaultbayInfoWriter::IsUseful() const {
  return !IsAllZero(info_.report_id) || !IsAllZero(info_.client_id) ||
         simple_annotations_ || module_list_;
}

uint32_t MinidumpFaultbayInfoWriter::StreamType() const {
  return kMinidumpStreamTypeFaultbayInfo;
}

bool MinidumpFaultbayInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (simple_annotations_) {
    // With no process annotations this is skipped, and simple_dictionary keeps the zero offset and
    // size it got from the initializer of info_.
    simple_annotations_->RegisterLocationDescriptor(&info_.simple_dictionary);
  }
  if (module_list_) {
    module_list_->RegisterLocationDescriptor(&info_.module_list);
  }
  return true;
}

size_t MinidumpFaultbayInfoWriter::ObjectSize() { return sizeof(info_); }

// The same null tests as in Freeze: a child that has a location registered must also be listed
// here, or its location would refer to an object outside the tree.
std::vector<MinidumpWritable*> MinidumpFaultbayInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (module_list_) children.push_back(module_list_.get());
  return children;
}

bool MinidumpFaultbayInfoWriter::WriteObject(FileWriterInterface* file) {
  return file->Write(&info_, sizeof(info_));
}

}  // namespace faultbay
