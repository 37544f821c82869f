// The module list and unloaded module list streams.
#include "faultbay/minidump/minidump_module_writer.h"

#include <string.h>

#include <string>

#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

using test::MinidumpFileView;
using test::TestProcessSnapshot;

// Builds a whole minidump in memory from a fake process and reads the bytes back, so the checks
// cover the finished layout and not the state inside the writers. Both tests fill their
// TestProcessSnapshot before calling this helper, since changes made afterwards cannot reach the
// returned view. They then look up their stream by number, 4 for loaded and 14 for unloaded
// modules, and follow the RVAs in its records to names and CodeView data stored outside the
// stream.
MinidumpFileView Write(TestProcessSnapshot* process) {
  MinidumpFileWriter writer;
  writer.BuildFromSnapshot(process);
  StringFile file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return MinidumpFileView(file.string());
}

// Each module stands for one case: a full PDB record, an oversized image with a build id, and an
// unknown type. The records must come back in the order of the AddModule calls.
TEST(MinidumpModuleListWriterTest, Modules) {
  TestProcessSnapshot process;
  auto* exe = process.AddModule("C:\\Program Files\\K\\kestrel.exe");
  exe->address = 0x140000000;
  exe->size = 0x123000;
  exe->timestamp = 0x5f5e100;
  exe->type = ModuleSnapshot::kModuleTypeExecutable;
  const uint16_t kFileVersion[4] = {156, 0, 22, 7};
  const uint16_t kSourceVersion[4] = {156, 1, 2, 3};
  memcpy(exe->file_version, kFileVersion, sizeof(kFileVersion));
  memcpy(exe->source_version, kSourceVersion, sizeof(kSourceVersion));
  for (int i = 0; i < 16; ++i) exe->guid[i] = static_cast<uint8_t>(0xA0 + i);
  exe->age = 3;
  exe->debug_file_name = "kestrel.exe.pdb";

  auto* huge = process.AddModule("huge.dll");
  // One more than a 32-bit size can hold. Plain truncation would give 0, while the record must
  // saturate to 0xFFFFFFFF.
  huge->size = 0x100000000ull;
  huge->type = ModuleSnapshot::kModuleTypeLoadableModule;
  huge->build_id = {1, 2, 3, 4, 5};

  auto* unknown = process.AddModule("unknown.sys");
  unknown->type = ModuleSnapshot::kModuleTypeUnknown;

  MinidumpFileView view = Write(&process);
  auto location = view.StreamLocation(4);
  ASSERT_TRUE(location);
  // The count takes 4 bytes and the records 3 * 108, 328 in all, so names and CodeView records
  // must not be counted in the stream's size.
  ASSERT_EQ(location->DataSize, 4u + 3 * 108u);
  const auto* modules = view.At<MinidumpModule>(location->Rva + 4, 3);
  ASSERT_TRUE(modules);

  const MinidumpModule& m0 = modules[0];
  // The braces make a copy, because EXPECT_EQ binds references and a 108-byte stride cannot keep a
  // 64-bit field 8-byte aligned in every record.
  EXPECT_EQ(uint64_t{m0.BaseOfImage}, 0x140000000u);
  EXPECT_EQ(m0.SizeOfImage, 0x123000u);
  EXPECT_EQ(m0.CheckSum, 0u);
  EXPECT_EQ(m0.TimeDateStamp, 0x5f5e100u);
  EXPECT_EQ(view.UTF16At(m0.ModuleNameRva), u"C:\\Program Files\\K\\kestrel.exe");
  EXPECT_EQ(m0.VersionInfo.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(m0.VersionInfo.dwStrucVersion, 0x10000u);
  // Each pair of 16-bit parts shares one word, the first part in the high half: 156, 0 gives
  // 0x009C0000 and 22, 7 gives 0x00160007. The product version is taken from source_version.
  EXPECT_EQ(m0.VersionInfo.dwFileVersionMS, (156u << 16) | 0);
  EXPECT_EQ(m0.VersionInfo.dwFileVersionLS, (22u << 16) | 7);
  EXPECT_EQ(m0.VersionInfo.dwProductVersionMS, (156u << 16) | 1);
  EXPECT_EQ(m0.VersionInfo.dwProductVersionLS, (2u << 16) | 3);
  EXPECT_EQ(m0.VersionInfo.dwFileType, 1u);
  EXPECT_EQ(m0.MiscRecord.DataSize, 0u);
  EXPECT_EQ(m0.MiscRecord.Rva, 0u);
  EXPECT_EQ(m0.Reserved0, 0u);
  EXPECT_EQ(m0.Reserved1, 0u);
  // CodeView PDB 7.0: 'RSDS', GUID, age, NUL-terminated name.
  ASSERT_EQ(m0.CvRecord.DataSize, 24u + strlen("kestrel.exe.pdb") + 1);
  auto cv = view.BytesAt(m0.CvRecord);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->substr(0, 4), "RSDS");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>((*cv)[4 + i]), 0xA0 + i);
  uint32_t age;
  // Offset 20 follows the 4-byte signature and the 16-byte GUID; memcpy reads it without needing
  // alignment.
  memcpy(&age, cv->data() + 20, 4);
  EXPECT_EQ(age, 3u);
  // The length of 16 takes in the terminating NUL after the 15 characters of the name.
  EXPECT_EQ(cv->substr(24), std::string("kestrel.exe.pdb", 16));

  const MinidumpModule& m1 = modules[1];
  EXPECT_EQ(m1.SizeOfImage, 0xFFFFFFFFu);
  EXPECT_EQ(m1.VersionInfo.dwFileType, 2u);
  // The signature 'RuEL' is stored as a little-endian number, so its bytes read LEuR. The 5 id
  // bytes follow directly, without a length or NUL, for 9 bytes in total.
  EXPECT_EQ(view.BytesAt(m1.CvRecord), std::string("LEuR\x01\x02\x03\x04\x05", 9));

  EXPECT_EQ(modules[2].VersionInfo.dwFileType, 0u);
  EXPECT_EQ(view.UTF16At(modules[2].ModuleNameRva), u"unknown.sys");
}

TEST(MinidumpUnloadedModuleListWriterTest, UnloadedModules) {
  TestProcessSnapshot process;
  process.unloaded_modules.emplace_back(0x7ff00000, 0x5000, 0x1234, 0x5678, "old.dll");
  // The low 32 bits of this size are zero, so it tells saturation from truncation here too.
  process.unloaded_modules.emplace_back(0x7fe00000, 0x200000000ull, 1, 2, "big.dll");
  MinidumpFileView view = Write(&process);
  auto location = view.StreamLocation(14);
  ASSERT_TRUE(location);
  ASSERT_EQ(location->DataSize, 12u + 2 * 24u);
  const auto* list = view.At<MinidumpUnloadedModuleList>(location->Rva);
  EXPECT_EQ(list->SizeOfHeader, 12u);
  EXPECT_EQ(list->SizeOfEntry, 24u);
  EXPECT_EQ(list->NumberOfEntries, 2u);
  const auto* modules = view.At<MinidumpUnloadedModule>(location->Rva + 12, 2);
  ASSERT_TRUE(modules);
  EXPECT_EQ(uint64_t{modules[0].BaseOfImage}, 0x7ff00000u);
  EXPECT_EQ(modules[0].SizeOfImage, 0x5000u);
  EXPECT_EQ(modules[0].CheckSum, 0x1234u);
  EXPECT_EQ(modules[0].TimeDateStamp, 0x5678u);
  EXPECT_EQ(view.UTF16At(modules[0].ModuleNameRva), u"old.dll");
  EXPECT_EQ(modules[1].SizeOfImage, 0xFFFFFFFFu);
  EXPECT_EQ(view.UTF16At(modules[1].ModuleNameRva), u"big.dll");
}

}  // namespace
}  // namespace faultbay
