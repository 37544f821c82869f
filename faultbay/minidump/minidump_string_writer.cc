// MinidumpString and MinidumpUtf8Text records.
#include "faultbay/minidump/minidump_string_writer.h"

#include <limits>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

// Converts text to UTF-16 and writes two kinds of length-prefixed, NUL-terminated string record,
// one in UTF-16 and one in UTF-8. Text is set first, Freeze() then rejects what a 32-bit length
// cannot describe, and ObjectSize() and WriteObject() must agree on the bytes. The conversion
// copies wide units unchanged, which holds only where wchar_t is 2 bytes wide, as the assertion
// demands.
std::u16string WideToU16(const std::wstring& wide) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");
  return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

}  // namespace

// A U+FFFD already present in valid input encodes back to the same bytes and therefore passes.
bool UTF8ToUTF16Losslessly(std::string_view utf8, std::u16string* utf16) {
  std::wstring wide = UTF8ToWide(utf8);
  *utf16 = WideToU16(wide);
  // The converter never fails; it replaces what it cannot decode. A round trip that
  // does not give back the input shows that something was replaced.
  return WideToUTF8(wide) == utf8;
}

MinidumpUTF16StringWriter::MinidumpUTF16StringWriter() = default;
MinidumpUTF16StringWriter::~MinidumpUTF16StringWriter() = default;

void MinidumpUTF16StringWriter::SetUTF8(std::string_view utf8) {
  CHECK_EQ(state(), State::kMutable);
  string_ = WideToU16(UTF8ToWide(utf8));
}

void MinidumpUTF16StringWriter::SetUTF16(std::u16string utf16) {
  CHECK_EQ(state(), State::kMutable);
  string_ = std::move(utf16);
}

bool MinidumpUTF16StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  // Length is a uint32 count of bytes.
  if (string_.size() > (std::numeric_limits<uint32_t>::max() - 2) / 2) {
    LOG(ERROR) << "string length " << string_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpUTF16StringWriter::ObjectSize() {
  // "ab" takes 4 + 3 * 2 = 10 bytes, although its length field says 4, since the terminator is not
  // counted there.
  return sizeof(uint32_t) + (string_.size() + 1) * sizeof(char16_t);
}

bool MinidumpUTF16StringWriter::WriteObject(FileWriterInterface* file) {
  const uint32_t length = static_cast<uint32_t>(string_.size() * sizeof(char16_t));
  // c_str() supplies the terminating NUL unit.
  return file->Write(&length, sizeof(length)) &&
         file->Write(string_.c_str(), (string_.size() + 1) * sizeof(char16_t));
}

MinidumpUTF8StringWriter::MinidumpUTF8StringWriter() = default;
MinidumpUTF8StringWriter::~MinidumpUTF8StringWriter() = default;

bool MinidumpUTF8StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  // One less than the maximum, so that the text and its NUL together still fit in 32 bits.
  if (string_.size() > std::numeric_limits<uint32_t>::max() - 1) {
    LOG(ERROR) << "string length " << string_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpUTF8StringWriter::ObjectSize() {
  return offsetof(MinidumpUtf8Text, Buffer) + string_.size() + 1;
}

bool MinidumpUTF8StringWriter::WriteObject(FileWriterInterface* file) {
  const uint32_t length = static_cast<uint32_t>(string_.size());
  return file->Write(&length, sizeof(length)) &&
         file->Write(string_.c_str(), string_.size() + 1);
}

}  // namespace faultbay
