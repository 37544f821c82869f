// String records of a minidump file.
//
// MinidumpUTF16StringWriter writes a MinidumpString (module names, handle type names,
// thread names, the OS build text): a byte length, the UTF-16 units and a 2-byte NUL.
// MinidumpUTF8StringWriter writes a MinidumpUtf8Text (the program's own annotation
// records): a byte length, the bytes and one NUL.
//
// Both are referenced by RVA: the record that names a string registers its field with
// the string writer (RegisterRVA / RegisterRVA64), and the string is a child of it.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_STRING_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_STRING_WRITER_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "faultbay/minidump/minidump_writable.h"

namespace faultbay {

class MinidumpUTF16StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF16StringWriter();
  ~MinidumpUTF16StringWriter() override;

  // Sets the text from UTF-8; invalid sequences become U+FFFD.
  void SetUTF8(std::string_view utf8);
  void SetUTF16(std::u16string utf16);
  const std::u16string& utf16() const { return string_; }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::u16string string_;
};

class MinidumpUTF8StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringWriter();
  ~MinidumpUTF8StringWriter() override;

  void SetUTF8(std::string utf8) { string_ = std::move(utf8); }
  const std::string& utf8() const { return string_; }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::string string_;
};

// UTF-8 to UTF-16 without replacement characters slipping in unnoticed: false when
// `utf8` holds a sequence that is not valid UTF-8 (the result then holds U+FFFD for it).
[[nodiscard]] bool UTF8ToUTF16Losslessly(std::string_view utf8, std::u16string* utf16);

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_STRING_WRITER_H_
