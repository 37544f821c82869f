// MinidumpSimpleStringDictionaryWriter: a MinidumpSimpleStringDictionary, the record
// that carries key/value annotations (of the process, or of one module).
//
// The count and all 8-byte entries are one contiguous record; the keys and values are
// MinidumpUtf8Text children laid out after it. Entries are in ascending byte order of
// their keys, one per key.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_string_writer.h"
#include "faultbay/minidump/minidump_writable.h"

namespace faultbay {

class MinidumpSimpleStringDictionaryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryWriter();
  ~MinidumpSimpleStringDictionaryWriter() override;

  // Replaces the entries. std::map orders std::string keys bytewise (as unsigned
  // bytes), which is the order of the record.
  void InitializeFromMap(const std::map<std::string, std::string>& map);
  // Adds or replaces one entry.
  void SetEntry(const std::string& key, const std::string& value);

  bool IsUseful() const { return !entries_.empty(); }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::map<std::string, std::string> entries_;
  std::vector<std::unique_ptr<MinidumpUTF8StringWriter>> strings_;  // key, value, ...
  std::vector<MinidumpSimpleStringDictionaryEntry> records_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_
