// The program's own info stream (type 0x46420001) and the records below it:
//
// - MinidumpFaultbayInfoWriter: the 64-byte MinidumpFaultbayInfo stream body: report
//   and client identity, the process annotations, the per-module annotation links and
//   the system's pointer mask;
// - MinidumpModuleFaultbayInfoListWriter: the MinidumpModuleFaultbayInfoList, one
//   12-byte link per module that has annotations, naming its module-list index;
// - MinidumpModuleFaultbayInfoWriter: the 28-byte MinidumpModuleFaultbayInfo of one
//   module: its list annotations, simple annotations and annotation objects.
//
//   auto info = std::make_unique<MinidumpFaultbayInfoWriter>();
//   info->InitializeFromSnapshot(&process_snapshot);
//   if (info->IsUseful()) file_writer->AddStream(std::move(info));
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_FAULTBAY_INFO_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_FAULTBAY_INFO_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include "faultbay/client/uuid.h"
#include "faultbay/minidump/minidump_annotation_writer.h"
#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump/minidump_simple_string_dictionary_writer.h"
#include "faultbay/minidump/minidump_stream_writer.h"

namespace faultbay {

class ModuleSnapshot;
class ProcessSnapshot;

class MinidumpModuleFaultbayInfoWriter final : public MinidumpWritable {
 public:
  MinidumpModuleFaultbayInfoWriter();
  ~MinidumpModuleFaultbayInfoWriter() override;

  void InitializeFromSnapshot(const ModuleSnapshot* module);

  void SetListAnnotations(std::unique_ptr<MinidumpUTF8StringListWriter> list);
  void SetSimpleAnnotations(std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dict);
  void SetAnnotationObjects(std::unique_ptr<MinidumpAnnotationListWriter> objects);

  // True when the module has anything to record, that is when a link is worth it.
  bool IsUseful() const;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpModuleFaultbayInfo record_ = {};
  std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations_;
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects_;
};

class MinidumpModuleFaultbayInfoListWriter final : public MinidumpWritable {
 public:
  MinidumpModuleFaultbayInfoListWriter();
  ~MinidumpModuleFaultbayInfoListWriter() override;

  // One link per module that has annotations; `modules` is in module-list order, so
  // a module's position there is its module-list index.
  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);

  void AddModule(std::unique_ptr<MinidumpModuleFaultbayInfoWriter> module,
                 size_t minidump_module_list_index);

  bool IsUseful() const { return !modules_.empty(); }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<std::unique_ptr<MinidumpModuleFaultbayInfoWriter>> modules_;
  std::vector<size_t> indices_;
  std::vector<MinidumpModuleFaultbayInfoLink> links_;
};

class MinidumpFaultbayInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpFaultbayInfoWriter();
  ~MinidumpFaultbayInfoWriter() override;

  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);

  void SetReportID(const UUID& report_id);
  void SetClientID(const UUID& client_id);
  void SetSimpleAnnotations(std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dict);
  void SetModuleList(std::unique_ptr<MinidumpModuleFaultbayInfoListWriter> list);
  void SetPointerMask(uint64_t mask) { info_.pointer_mask = mask; }

  // The stream is worth writing when an identity is set or any annotation exists.
  bool IsUseful() const;

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpFaultbayInfo info_ = {};
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpModuleFaultbayInfoListWriter> module_list_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_FAULTBAY_INFO_WRITER_H_
