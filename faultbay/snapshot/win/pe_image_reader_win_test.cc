// PEImageReader, PEImageResourceReader and FaultbayInfoReader against module images
// in a real target process: its real module, and copies of it that the target
// damaged in known ways.
#include "faultbay/snapshot/win/pe_image_reader_win.h"

#include <gtest/gtest.h>
#include <stdio.h>


#include "faultbay/snapshot/faultbay_types/faultbay_info_reader.h"
#include "faultbay/snapshot/win/pe_image_annotations_reader_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"
#include "faultbay/snapshot/win/test/snapshot_test_module_win.h"
#include "faultbay/snapshot/win/test/test_target_win.h"
#include "faultbay/util/process/process_memory_range.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::TestTarget;

// The digits come in array order, two lowercase ones per byte, so bytes 0x0a 0xff give "0aff".
// Each snprintf also writes a null that the next round overwrites. The 33 characters hold the 32
// digits of a 16-byte GUID and the last null.
std::string GuidText(const CodeViewGUID& guid) {
  char text[33];
  for (size_t i = 0; i < guid.size(); ++i) snprintf(text + 2 * i, 3, "%02x", guid[i]);
  return text;
}

// Each test gets a target process of its own. The target's report supplies the addresses, sizes
// and identities to expect, and the tests compare them with what the readers fetch from the
// target's memory through reader_.
class PEImageReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use target_ and
    // reader_ without checking them again.
    target_ = TestTarget::Start();
    ASSERT_TRUE(target_);
    ASSERT_TRUE(reader_.Initialize(target_->process(), ProcessSuspensionState::kRunning));
  }
  uint64_t Get(const std::string& key) const { return target_->report().Get(key); }
  // A reader over the target's image copy `name` ("good", "bad_lfanew", ...).
  [[nodiscard]] bool OpenCopy(const std::string& name, PEImageReader* image) {
    // For "good" the report keys are "image_good" and "image_good_size". The reader is named "copy
    // good", and the log messages that the tests look for contain that name.
    return image->Initialize(&reader_, Get("image_" + name), Get("image_" + name + "_size"),
                             "copy " + name);
  }

  // Declared before reader_ so that it is destroyed after it: reader_ was initialized with this
  // target's process.
  std::unique_ptr<TestTarget> target_;
  ProcessReader reader_;
};

TEST_F(PEImageReaderTest, RealModule) {
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, Get("module_base"), Get("module_size"), "module"));

  IMAGE_SECTION_HEADER section;
  ASSERT_TRUE(image.FindSection("FBAYinfo", &section));
  // The record lies at the very start of its section, so the module base plus the section's RVA is
  // the address of the record itself.
  EXPECT_EQ(Get("module_base") + section.VirtualAddress, Get("module_info"));
  EXPECT_GE(section.Misc.VirtualSize, sizeof(FaultbayInfoLayout64));
  {
    kestrel_test::LogCapture log;
    EXPECT_FALSE(image.FindSection(".absent", &section));
    // Has to come before the next lookup, which does log: both share this capture.
    EXPECT_EQ(log.Text(), "");
    // Nine characters, one more than a section header's name field can hold. Unlike a missing
    // section, this is logged.
    EXPECT_FALSE(image.FindSection("ninechars", &section));
    EXPECT_EQ(log.Count("supplied section name too long ninechars"), 1);
  }

  FaultbayInfoLayout64 record;
  ASSERT_TRUE(image.LocateInfoRecord(&record));
  EXPECT_EQ(record.signature, 0x46426179u);
  EXPECT_EQ(record.size, 56u);
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.indirect_memory_cap, 7777u);
  EXPECT_EQ(record.handler_behavior, 1);
  EXPECT_EQ(record.forward_to_system_reporter, 1);
  EXPECT_EQ(record.gather_indirect_memory, 1);
  // A pointer in the target's address space. It is only compared with the reported address, not
  // followed here.
  EXPECT_EQ(record.simple_dictionary, Get("module_dictionary"));

  CodeViewGUID guid;
  uint32_t age = 0;
  std::string pdb;
  ASSERT_TRUE(image.ReadDebugRecord(&guid, &age, &pdb));
  // The linker gives the module its GUID, so the expected value comes from the target's report and
  // not from a constant.
  EXPECT_EQ(GuidText(guid), target_->report().GetString("module_guid"));
  EXPECT_EQ(age, Get("module_age"));
  EXPECT_EQ(pdb, target_->report().GetString("module_pdb"));

  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(image.VSFixedFileInfo(&info));
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(info.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(info.dwProductVersionMS, 0x00050006u);
  EXPECT_EQ(info.dwProductVersionLS, 0x00070008u);
  EXPECT_EQ(info.dwFileFlagsMask, static_cast<DWORD>(SNAPSHOT_TEST_MODULE_FILE_FLAGS_MASK));
  // The expected flags are masked because VSFixedFileInfo clears the bits outside dwFileFlagsMask.
  // Comparing with the raw flags would fail as soon as one of them lay outside the mask.
  EXPECT_EQ(info.dwFileFlags, static_cast<DWORD>(SNAPSHOT_TEST_MODULE_FILE_FLAGS &
                                                 SNAPSHOT_TEST_MODULE_FILE_FLAGS_MASK));
  EXPECT_EQ(info.dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(PEImageReaderTest, ExecutableHasItsOwnRecordAndIdentity) {
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, Get("exe_base"), Get("exe_size"), "exe"));
  FaultbayInfoLayout64 record;
  ASSERT_TRUE(image.LocateInfoRecord(&record));
  // The module's record has 1 here, so a 2 shows that the record came from the executable.
  EXPECT_EQ(record.handler_behavior, 2);
  EXPECT_EQ(Get("exe_base") + 0, reader_.Modules()[0].dll_base);
  CodeViewGUID guid;
  uint32_t age;
  std::string pdb;
  ASSERT_TRUE(image.ReadDebugRecord(&guid, &age, &pdb));
  EXPECT_EQ(GuidText(guid), target_->report().GetString("exe_guid"));
  // No version resource in the executable.
  kestrel_test::LogCapture log;
  VS_FIXEDFILEINFO info;
  EXPECT_FALSE(image.VSFixedFileInfo(&info));
}

// The control for the damage tests: a plain copy must read without trouble, so that a failure on
// another copy can be put down to its damage.
TEST_F(PEImageReaderTest, UndamagedCopyReadsLikeTheModule) {
  PEImageReader image;
  ASSERT_TRUE(OpenCopy("good", &image));
  FaultbayInfoLayout64 record;
  ASSERT_TRUE(image.LocateInfoRecord(&record));
  // The copy's record still points at the real module's dictionary, since copying the bytes does
  // not adjust the pointers in them.
  EXPECT_EQ(record.simple_dictionary, Get("module_dictionary"));
  VS_FIXEDFILEINFO info;
  EXPECT_TRUE(image.VSFixedFileInfo(&info));
  CodeViewGUID guid;
  uint32_t age;
  std::string pdb;
  EXPECT_TRUE(image.ReadDebugRecord(&guid, &age, &pdb));
}

TEST_F(PEImageReaderTest, DamagedHeaders) {
  struct Case {
    const char* image;
    const char* expected_log;
  } cases[] = {
      {"bad_lfanew", "could not read nt headers from copy bad_lfanew"},
      {"section_past_end", "could not read section 0 from copy section_past_end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    PEImageReader image;
    // Initialize succeeds even for these images. The damage only shows once a lookup reads the
    // headers.
    ASSERT_TRUE(OpenCopy(c.image, &image));
    // A new capture for each image, so that the counts below belong to this case alone.
    kestrel_test::LogCapture log;
    FaultbayInfoLayout64 record;
    EXPECT_FALSE(image.LocateInfoRecord(&record));
    // Counted right after the first lookup, because the lookups further down may log the same
    // failure again.
    EXPECT_EQ(log.Count(c.expected_log), 1) << log.Text();
    // The refused read is the one that would have left the image.
    EXPECT_GE(log.Count("attempt to read outside of copy " + std::string(c.image)), 1);
    // Nothing else can be had from such an image, and asking does no harm.
    CodeViewGUID guid;
    uint32_t age;
    std::string pdb;
    EXPECT_FALSE(image.ReadDebugRecord(&guid, &age, &pdb));
    IMAGE_SECTION_HEADER section;
    EXPECT_FALSE(image.FindSection("FBAYinfo", &section));
  }
}

TEST_F(PEImageReaderTest, ShortInfoRecordIsZeroFilled) {
  PEImageReader image;
  ASSERT_TRUE(OpenCopy("info_size_24", &image));
  FaultbayInfoLayout64 record;
  ASSERT_TRUE(image.LocateInfoRecord(&record));
  EXPECT_EQ(record.size, 24u);
  // Everything past byte 24 is gone: no pointers at all.
  EXPECT_EQ(record.extra_ranges, 0u);
  EXPECT_EQ(record.simple_dictionary, 0u);
  EXPECT_EQ(record.user_streams, 0u);
  EXPECT_EQ(record.annotations, 0u);
  // The TriStates lie at bytes 20 to 22, inside the 24 the record declares.
  EXPECT_EQ(record.handler_behavior, 1);
  // The undamaged module has 1 in this field. The differing 2 shows that this byte is really read
  // from the copy and not confused with its neighbors.
  EXPECT_EQ(record.forward_to_system_reporter, 2);
  EXPECT_EQ(record.gather_indirect_memory, 1);
  PEImageAnnotationsReader annotations(&reader_, &image, "copy info_size_24");
  // A zero pointer in the record means that there is no list, so each of these four gives an empty
  // result.
  EXPECT_TRUE(annotations.SimpleAnnotations().empty());
  EXPECT_TRUE(annotations.ListAnnotations().empty());
  EXPECT_TRUE(annotations.ExtraMemoryRanges().empty());
  EXPECT_TRUE(annotations.UserStreams().empty());
}

TEST_F(PEImageReaderTest, InvalidTriStateBecomesUnset) {
  PEImageReader image;
  ASSERT_TRUE(OpenCopy("tristate_7", &image));
  IMAGE_SECTION_HEADER section;
  ASSERT_TRUE(image.FindSection("FBAYinfo", &section));
  const uint64_t address = image.Address() + section.VirtualAddress;
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(reader_.Memory(), true));
  // Confines the info reader to the section, whose first byte is also the record's first.
  ASSERT_TRUE(range.NarrowRange(address, section.Misc.VirtualSize));
  kestrel_test::LogCapture log;
  FaultbayInfoReader info;
  ASSERT_TRUE(info.Initialize(&range, address));
  // Only the field holding the 7 is reset. The other two TriStates and the cap keep their values,
  // so one bad byte does not cost the whole record.
  EXPECT_EQ(info.HandlerBehavior(), TriState::kUnset);
  EXPECT_EQ(info.ForwardToSystemReporter(), TriState::kEnabled);
  EXPECT_EQ(info.GatherIndirectlyReferencedMemory(), TriState::kEnabled);
  EXPECT_EQ(info.IndirectlyReferencedMemoryCap(), 7777u);
  // Counted after all the getters have run: the bad value is reported once.
  EXPECT_EQ(log.Count("Unsetting invalid TriState 7"), 1);
}

TEST_F(PEImageReaderTest, InfoReaderStaysInItsRange) {
  PEImageReader image;
  ASSERT_TRUE(OpenCopy("good", &image));
  IMAGE_SECTION_HEADER section;
  ASSERT_TRUE(image.FindSection("FBAYinfo", &section));
  const uint64_t address = image.Address() + section.VirtualAddress;
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(reader_.Memory(), true));
  // A range that ends inside the record.
  ASSERT_TRUE(range.NarrowRange(address, 40));
  kestrel_test::LogCapture log;
  FaultbayInfoReader info;
  // The record takes 56 bytes and the range offers 40. The read is refused as a whole; a range
  // that is too small is not treated like a record that declares a short size.
  EXPECT_FALSE(info.Initialize(&range, address));
  EXPECT_EQ(log.Count("read out of range"), 1);
  // Not a record at all.
  ProcessMemoryRange whole;
  ASSERT_TRUE(whole.Initialize(reader_.Memory(), true));
  // This range is not narrowed, and the image's base is readable, so the refusal comes from the
  // signature check: an image starts with its DOS header, not with an info record.
  EXPECT_FALSE(info.Initialize(&whole, image.Address()));
  EXPECT_EQ(log.Count("invalid signature 0x"), 1);
}

TEST_F(PEImageReaderTest, VersionResourceOfWrongType) {
  PEImageReader image;
  ASSERT_TRUE(OpenCopy("version_wtype_1", &image));
  kestrel_test::LogCapture log;
  VS_FIXEDFILEINFO info;
  EXPECT_FALSE(image.VSFixedFileInfo(&info));
  // The message is about the content of the version block, so the resource was found and then
  // rejected for its type.
  EXPECT_EQ(log.Count("unexpected VS_VERSIONINFO in copy version_wtype_1"), 1);
}

}  // namespace
}  // namespace faultbay
