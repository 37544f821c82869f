// The key/value annotation record.
#include "faultbay/minidump/minidump_simple_string_dictionary_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Collects annotations in a sorted map while mutable, and on Freeze() converts them into an entry
// array plus a key string and a value string per entry. The strings' positions are written into
// the array at layout, after which WriteObject() can emit it in one piece.
MinidumpSimpleStringDictionaryWriter::MinidumpSimpleStringDictionaryWriter() = default;
MinidumpSimpleStringDictionaryWriter::~MinidumpSimpleStringDictionaryWriter() = default;

void MinidumpSimpleStringDictionaryWriter::InitializeFromMap(
    const std::map<std::string, std::string>& map) {
  CHECK_EQ(state(), State::kMutable);
  entries_ = map;
}

void MinidumpSimpleStringDictionaryWriter::SetEntry(const std::string& key,
                                                    const std::string& value) {
  CHECK_EQ(state(), State::kMutable);
  entries_[key] = value;
}

bool MinidumpSimpleStringDictionaryWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "entry_count " << entries_.size() << " out of range";
    return false;
  }
  // Sized once, before any field address is registered: growing records_ later could move the
  // entries and leave the string writers with dangling pointers.
  records_.resize(entries_.size());
  strings_.reserve(entries_.size() * 2);
  size_t index = 0;
  for (const auto& [key, value] : entries_) {
    auto key_writer = std::make_unique<MinidumpUTF8StringWriter>();
    key_writer->SetUTF8(key);
    key_writer->RegisterRVA(&records_[index].key);
    auto value_writer = std::make_unique<MinidumpUTF8StringWriter>();
    value_writer->SetUTF8(value);
    value_writer->RegisterRVA(&records_[index].value);
    strings_.push_back(std::move(key_writer));
    strings_.push_back(std::move(value_writer));
    ++index;
  }
  return true;
}

// Counts records_, which stays empty until Freeze(), so the size is meaningful only afterwards.
// Two entries add 16 bytes to the header.
size_t MinidumpSimpleStringDictionaryWriter::ObjectSize() {
  return sizeof(MinidumpSimpleStringDictionary) +
         records_.size() * sizeof(MinidumpSimpleStringDictionaryEntry);
}

std::vector<MinidumpWritable*> MinidumpSimpleStringDictionaryWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(strings_.size());
  for (const auto& string : strings_) {
    children.push_back(string.get());
  }
  return children;
}

bool MinidumpSimpleStringDictionaryWriter::WriteObject(FileWriterInterface* file) {
  MinidumpSimpleStringDictionary header = {static_cast<uint32_t>(records_.size())};
  // An empty dictionary is just a header with a count of 0.
  return file->Write(&header, sizeof(header)) &&
         (records_.empty() ||
          file->Write(records_.data(),
                      records_.size() * sizeof(MinidumpSimpleStringDictionaryEntry)));
}

}  // namespace faultbay
