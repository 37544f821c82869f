// The info record: its place in the image's "FBAYinfo" section, its initial contents,
// and a read of it out of another process the way the handler does one.
#include "faultbay/client/faultbay_info.h"

#include <gtest/gtest.h>
#include <string.h>

#include <optional>
#include <string>

#include "base/win/windows_include.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "test/child_process.h"

namespace faultbay {
namespace {

// The FBAYinfo section header of the image at `base`, as found in `headers`.
[[nodiscard]] std::optional<IMAGE_SECTION_HEADER> FindInfoSection(const uint8_t* headers) {
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(headers);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(headers + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return std::nullopt;
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    if (memcmp(sections[i].Name, kFaultbayInfoSectionName, 8) == 0) return sections[i];
  }
  return std::nullopt;
}

TEST(FaultbayInfoTest, RecordLivesInItsOwnSection) {
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  std::optional<IMAGE_SECTION_HEADER> section = FindInfoSection(base);
  ASSERT_TRUE(section) << "no FBAYinfo section in the test executable";
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA);
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_READ);
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_WRITE);
  EXPECT_FALSE(section->Characteristics & IMAGE_SCN_MEM_EXECUTE);
  EXPECT_GE(section->Misc.VirtualSize, sizeof(FaultbayInfoLayout64));

  const auto* record = reinterpret_cast<const uint8_t*>(&FaultbayInfo::Get());
  EXPECT_EQ(record, base + section->VirtualAddress);
  // Signature 'FBay' little-endian, size 56, version 1.
  const uint8_t expected_head[12] = {0x79, 0x61, 0x42, 0x46, 56, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(record, expected_head, sizeof(expected_head)), 0);
}

// A child publishes an annotation table through its record; the parent finds the
// record through the child's section table and follows the pointer, reading only the
// child's memory.
KESTREL_CHILD_MAIN(InfoPublisher) {
  auto* dictionary = new SimpleStringDictionary();
  dictionary->SetKeyValue("ptype", "faultbay-handler");
  FaultbayInfo::Get().SetSimpleDictionary(dictionary);
  FaultbayInfo::Get().gather_indirect_memory = static_cast<uint8_t>(TriState::kEnabled);
  // Tell the parent the table is ready, then wait to be read and killed.
  HANDLE ready = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args.at(0))));
  SetEvent(ready);
  Sleep(60000);
  return 0;
}

TEST(FaultbayInfoTest, ReadFromAnotherProcess) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle ready(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ready.is_valid());
  kestrel_test::SpawnOptions options;
  options.inherit = {ready.get()};
  auto child = kestrel_test::SpawnChild(
      "InfoPublisher", {std::to_wstring(reinterpret_cast<uintptr_t>(ready.get()))}, options);
  ASSERT_TRUE(child);
  ASSERT_EQ(WaitForSingleObject(ready.get(), 20000), WAIT_OBJECT_0);

  // Same executable, so the same image base unless the child was relocated: read its
  // headers to be sure of where its record is.
  auto* own_base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  uint8_t headers[4096];
  SIZE_T read = 0;
  ASSERT_TRUE(ReadProcessMemory(child->process(), own_base, headers, sizeof(headers), &read));
  std::optional<IMAGE_SECTION_HEADER> section = FindInfoSection(headers);
  ASSERT_TRUE(section);

  FaultbayInfoLayout64 record;
  ASSERT_TRUE(ReadProcessMemory(child->process(), own_base + section->VirtualAddress, &record,
                                sizeof(record), &read));
  EXPECT_EQ(record.signature, kFaultbayInfoSignature);
  EXPECT_EQ(record.size, 56u);
  EXPECT_EQ(record.version, kFaultbayInfoVersion);
  EXPECT_EQ(record.gather_indirect_memory, static_cast<uint8_t>(TriState::kEnabled));
  EXPECT_EQ(record.handler_behavior, 0);
  ASSERT_NE(record.simple_dictionary, 0u);

  SimpleStringDictionary::Entry entry;
  ASSERT_TRUE(ReadProcessMemory(child->process(), reinterpret_cast<void*>(record.simple_dictionary),
                                &entry, sizeof(entry), &read));
  EXPECT_STREQ(entry.key, "ptype");
  EXPECT_STREQ(entry.value, "faultbay-handler");
}

}  // namespace
}  // namespace faultbay
