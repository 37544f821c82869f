// The module list stream (4), its modules and their CodeView records.
//
// MinidumpModuleListWriter writes the count and every 108-byte MinidumpModule as one
// record; each MinidumpModuleWriter owns what its record points at: the module's name
// (a MinidumpString) and its CodeView record, with which a debugger finds the symbols:
// 'RSDS' (GUID, age, PDB name) for PE images, or 'RuEL' and a build id.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_MODULE_WRITER_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_string_writer.h"

namespace faultbay {

class ModuleSnapshot;

class MinidumpModuleCodeViewRecordPDB70Writer final : public MinidumpWritable {
 public:
  MinidumpModuleCodeViewRecordPDB70Writer();
  ~MinidumpModuleCodeViewRecordPDB70Writer() override;

  void SetPDBName(std::string pdb_name) { pdb_name_ = std::move(pdb_name); }
  void SetUUIDAndAge(const std::array<uint8_t, 16>& guid, uint32_t age);

 protected:
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::array<uint8_t, 16> guid_ = {};
  uint32_t age_ = 0;
  std::string pdb_name_;
};

class MinidumpModuleCodeViewRecordBuildIDWriter final : public MinidumpWritable {
 public:
  MinidumpModuleCodeViewRecordBuildIDWriter();
  ~MinidumpModuleCodeViewRecordBuildIDWriter() override;

  void SetBuildID(std::vector<uint8_t> build_id) { build_id_ = std::move(build_id); }

 protected:
  size_t ObjectSize() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<uint8_t> build_id_;
};

class MinidumpModuleWriter final : public MinidumpWritable {
 public:
  MinidumpModuleWriter();
  ~MinidumpModuleWriter() override;

  void InitializeFromSnapshot(const ModuleSnapshot* module_snapshot);

  void SetName(const std::string& name_utf8);
  void SetCodeViewRecord(std::unique_ptr<MinidumpWritable> codeview_record);
  MinidumpModule* MinidumpModuleRecord() { return &module_; }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpModule module_ = {};
  std::unique_ptr<MinidumpUTF16StringWriter> name_;
  std::unique_ptr<MinidumpWritable> codeview_record_;
};

class MinidumpModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpModuleListWriter();
  ~MinidumpModuleListWriter() override;

  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& module_snapshots);
  void AddModule(std::unique_ptr<MinidumpModuleWriter> module);

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<std::unique_ptr<MinidumpModuleWriter>> modules_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
