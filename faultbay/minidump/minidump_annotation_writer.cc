// List annotations, byte arrays and annotation objects of the info stream.
#include "faultbay/minidump/minidump_annotation_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Builds count-prefixed lists and byte blobs whose entries refer to separately written children.
// Content is added while a writer is mutable; Freeze then checks that sizes fit in 32 bits, and
// the two list writers size their entry arrays and hand each child the address of the slot that
// receives its position. ObjectSize and WriteObject of the lists work from those arrays, so they
// are meaningful only after Freeze. The arrays must not be resized once the addresses are
// registered, or the children would hold dangling pointers.
MinidumpUTF8StringListWriter::MinidumpUTF8StringListWriter() = default;
MinidumpUTF8StringListWriter::~MinidumpUTF8StringListWriter() = default;

void MinidumpUTF8StringListWriter::InitializeFromVector(
    const std::vector<std::string>& strings) {
  CHECK_EQ(state(), State::kMutable);
  // Filling from a vector works only on an empty list; it cannot be combined with strings added
  // earlier.
  CHECK(strings_.empty());
  for (const std::string& string : strings) {
    AddString(string);
  }
}

// Each call makes a new child, so equal strings are stored once per call, in the order in which
// they were added.
void MinidumpUTF8StringListWriter::AddString(std::string string) {
  CHECK_EQ(state(), State::kMutable);
  auto writer = std::make_unique<MinidumpUTF8StringWriter>();
  writer->SetUTF8(std::move(string));
  strings_.push_back(std::move(writer));
}

bool MinidumpUTF8StringListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  // The count field of the record has 32 bits; a larger list is refused because the cast in
  // WriteObject would cut its count short.
  if (strings_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "child_count " << strings_.size() << " out of range";
    return false;
  }
  // The array gets its final size before the loop takes addresses of its elements, since growing
  // it later could move them.
  rvas_.resize(strings_.size());
  for (size_t i = 0; i < strings_.size(); ++i) {
    strings_[i]->RegisterRVA(&rvas_[i]);
  }
  return true;
}

// Counts the entries from rvas_, which stays empty until Freeze. Three strings then add 12 bytes
// to the header, 4 for each RVA; the text itself belongs to the children.
size_t MinidumpUTF8StringListWriter::ObjectSize() {
  return sizeof(MinidumpRVAList) + rvas_.size() * sizeof(RVA);
}

// The pointers are borrowed: strings_ keeps ownership, so this writer has to outlive their use.
std::vector<MinidumpWritable*> MinidumpUTF8StringListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& string : strings_) {
    children.push_back(string.get());
  }
  return children;
}

bool MinidumpUTF8StringListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpRVAList header = {static_cast<uint32_t>(rvas_.size())};
  // An empty list is written as the header alone, with a count of 0.
  return file->Write(&header, sizeof(header)) &&
         (rvas_.empty() || file->Write(rvas_.data(), rvas_.size() * sizeof(RVA)));
}

MinidumpByteArrayWriter::MinidumpByteArrayWriter() = default;
MinidumpByteArrayWriter::~MinidumpByteArrayWriter() = default;

bool MinidumpByteArrayWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  // The header size is taken off the limit so that header and data together, as ObjectSize adds
  // them up, still fit in 32 bits.
  if (data_.size() > std::numeric_limits<uint32_t>::max() - sizeof(MinidumpByteArray)) {
    LOG(ERROR) << "data size " << data_.size() << " is out of range";
    return false;
  }
  return true;
}

size_t MinidumpByteArrayWriter::ObjectSize() {
  return sizeof(MinidumpByteArray) + data_.size();
}

bool MinidumpByteArrayWriter::WriteObject(FileWriterInterface* file) {
  // The stored length covers the data only, not this header.
  MinidumpByteArray header = {static_cast<uint32_t>(data_.size())};
  return file->Write(&header, sizeof(header)) &&
         (data_.empty() || file->Write(data_.data(), data_.size()));
}

MinidumpAnnotationListWriter::MinidumpAnnotationListWriter() = default;
MinidumpAnnotationListWriter::~MinidumpAnnotationListWriter() = default;

void MinidumpAnnotationListWriter::InitializeFromList(
    const std::vector<AnnotationSnapshot>& list) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(annotations_.empty());
  for (const AnnotationSnapshot& annotation : list) {
    AddAnnotation(annotation);
  }
}

// Name and value are copied into child writers of their own, so the snapshot need not outlive this
// call. Moving the entry into the vector moves only the owning pointers; the child writers stay
// where they are.
void MinidumpAnnotationListWriter::AddAnnotation(const AnnotationSnapshot& annotation) {
  CHECK_EQ(state(), State::kMutable);
  Entry entry;
  entry.type = annotation.type;
  entry.name = std::make_unique<MinidumpUTF8StringWriter>();
  entry.name->SetUTF8(annotation.name);
  entry.value = std::make_unique<MinidumpByteArrayWriter>();
  entry.value->set_data(annotation.value);
  annotations_.push_back(std::move(entry));
}

bool MinidumpAnnotationListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  if (annotations_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "annotation list size " << annotations_.size() << " is out of range";
    return false;
  }
  records_.resize(annotations_.size());
  for (size_t i = 0; i < annotations_.size(); ++i) {
    records_[i].type = annotations_[i].type;
    records_[i].reserved = 0;
    // Both children write into the same record, each into its own field, so records_ must keep its
    // size from here on.
    annotations_[i].name->RegisterRVA(&records_[i].name);
    annotations_[i].value->RegisterRVA(&records_[i].value);
  }
  return true;
}

size_t MinidumpAnnotationListWriter::ObjectSize() {
  return sizeof(MinidumpAnnotationList) + records_.size() * sizeof(MinidumpAnnotation);
}

// Children come in pairs in list order: two annotations give name 0, value 0, name 1, value 1.
std::vector<MinidumpWritable*> MinidumpAnnotationListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const Entry& entry : annotations_) {
    children.push_back(entry.name.get());
    children.push_back(entry.value.get());
  }
  return children;
}

bool MinidumpAnnotationListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpAnnotationList header = {static_cast<uint32_t>(records_.size())};
  return file->Write(&header, sizeof(header)) &&
         (records_.empty() ||
          file->Write(records_.data(), records_.size() * sizeof(MinidumpAnnotation)));
}

}  // namespace faultbay
