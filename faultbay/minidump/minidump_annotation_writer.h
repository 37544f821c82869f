// The per-module annotation records of the info stream:
//
// - MinidumpUTF8StringListWriter: a MinidumpRVAList of MinidumpUtf8Text (a module's
//   list annotations);
// - MinidumpByteArrayWriter: a MinidumpByteArray (an annotation object's value);
// - MinidumpAnnotationListWriter: a MinidumpAnnotationList (a module's typed
//   annotation objects: name, type and value).
//
// Each list is one contiguous record (count and entries); what the entries point at
// follows as children.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_string_writer.h"
#include "faultbay/minidump/minidump_writable.h"
#include "faultbay/snapshot/annotation_snapshot.h"

namespace faultbay {

class MinidumpUTF8StringListWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringListWriter();
  ~MinidumpUTF8StringListWriter() override;

  void InitializeFromVector(const std::vector<std::string>& strings);
  void AddString(std::string string);
  bool IsUseful() const { return !strings_.empty(); }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<std::unique_ptr<MinidumpUTF8StringWriter>> strings_;
  std::vector<RVA> rvas_;
};

class MinidumpByteArrayWriter final : public MinidumpWritable {
 public:
  MinidumpByteArrayWriter();
  ~MinidumpByteArrayWriter() override;

  void set_data(std::vector<uint8_t> data) { data_ = std::move(data); }
  const std::vector<uint8_t>& data() const { return data_; }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<uint8_t> data_;
};

class MinidumpAnnotationListWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationListWriter();
  ~MinidumpAnnotationListWriter() override;

  void InitializeFromList(const std::vector<AnnotationSnapshot>& list);
  void AddAnnotation(const AnnotationSnapshot& annotation);
  bool IsUseful() const { return !annotations_.empty(); }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  struct Entry {
    uint16_t type;
    std::unique_ptr<MinidumpUTF8StringWriter> name;
    std::unique_ptr<MinidumpByteArrayWriter> value;
  };
  std::vector<Entry> annotations_;
  std::vector<MinidumpAnnotation> records_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_
