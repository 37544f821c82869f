// Random damage to a real module image in a target process, read after each change
// by every image reader. The number of rounds is set by the test executable
// (PE_IMAGE_FUZZ_ITERATIONS): a few hundred in the quick suite, thousands in the
// slow one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "faultbay/snapshot/faultbay_types/faultbay_info_reader.h"
#include "faultbay/snapshot/win/pe_image_annotations_reader_win.h"
#include "faultbay/snapshot/win/pe_image_reader_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"
#include "faultbay/snapshot/win/test/test_target_win.h"
#include "faultbay/util/process/process_memory_range.h"
#include "test/log_capture.h"

#ifndef PE_IMAGE_FUZZ_ITERATIONS
#define PE_IMAGE_FUZZ_ITERATIONS 100
#endif
// The two suites run the same case under different names.
#if PE_IMAGE_FUZZ_ITERATIONS >= 1000
#define PE_IMAGE_FUZZ_CASE RandomlyDamagedHeadersThousandsOfTimes
#else
#define PE_IMAGE_FUZZ_CASE RandomlyDamagedHeaders
#endif

namespace faultbay {
namespace {

using faultbay::test::TestTarget;

class PEImageFuzzTest : public testing::Test {
 protected:
  void SetUp() override {
    target_ = TestTarget::Start();
    ASSERT_TRUE(target_);
    ASSERT_TRUE(reader_.Initialize(target_->process(), ProcessSuspensionState::kRunning));
  }

  std::unique_ptr<TestTarget> target_;
  ProcessReader reader_;
};

// Random damage to the headers and records of a real image, read after each change.
// The image copy is fenced by inaccessible memory: a read that left the image would
// fail there and log "ReadMemory at"; a read through the image readers never does,
// because every read is checked against the image's range first.
TEST_F(PEImageFuzzTest, PE_IMAGE_FUZZ_CASE) {
  const uint64_t base = target_->report().Get("image_fuzz");
  const uint64_t size = target_->report().Get("image_fuzz_size");
  // The places worth damaging: headers (with the section table), the info record,
  // the resource directory with the version resource, and the debug directory.
  std::vector<std::pair<uint64_t, uint64_t>> areas = {{0, 0x400}};
  {
    PEImageReader image;
    ASSERT_TRUE(image.Initialize(&reader_, base, size, "fuzz"));
    IMAGE_SECTION_HEADER section;
    ASSERT_TRUE(image.FindSection("FBAYinfo", &section));
    areas.push_back({section.VirtualAddress, sizeof(FaultbayInfoLayout64)});
    ASSERT_TRUE(image.FindSection(".rsrc", &section));
    areas.push_back({section.VirtualAddress, std::min<uint64_t>(section.Misc.VirtualSize, 0x200)});
    ASSERT_TRUE(image.FindSection(".buildid", &section));
    areas.push_back({section.VirtualAddress, std::min<uint64_t>(section.Misc.VirtualSize, 0x40)});
  }
  std::mt19937 random(20240611);
  const uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10, 0x20, 0x40};
  kestrel_test::LogCapture log;
  int located = 0;
  for (int iteration = 0; iteration < PE_IMAGE_FUZZ_ITERATIONS; ++iteration) {
    SCOPED_TRACE(iteration);
    // Damage 1 to 8 bytes, remembering what they were.
    std::vector<std::pair<uint64_t, uint8_t>> saved;
    const int changes = 1 + random() % 8;
    for (int i = 0; i < changes; ++i) {
      const auto& area = areas[random() % areas.size()];
      const uint64_t address = base + area.first + random() % area.second;
      uint8_t old_value;
      SIZE_T done = 0;
      ASSERT_TRUE(ReadProcessMemory(target_->process(), reinterpret_cast<void*>(address),
                                    &old_value, 1, &done));
      saved.push_back({address, old_value});
      const uint8_t value = random() % 2 ? static_cast<uint8_t>(random())
                                         : interesting[random() % sizeof(interesting)];
      ASSERT_TRUE(WriteProcessMemory(target_->process(), reinterpret_cast<void*>(address),
                                     &value, 1, &done));
    }

    log.Clear();
    PEImageReader image;
    ASSERT_TRUE(image.Initialize(&reader_, base, size, "fuzz"));
    IMAGE_SECTION_HEADER section;
    FaultbayInfoLayout64 record64;
    FaultbayInfoLayout32 record32;
    CodeViewGUID guid;
    uint32_t age;
    std::string pdb;
    VS_FIXEDFILEINFO info;
    if (image.LocateInfoRecord(&record64)) ++located;
    (void)image.LocateInfoRecord(&record32);
    (void)image.ReadDebugRecord(&guid, &age, &pdb);
    (void)image.VSFixedFileInfo(&info);
    if (image.FindSection("FBAYinfo", &section)) {
      // As the module snapshot does it: the section, as far as it lies in the image.
      ProcessMemoryRange range;
      if (range.Initialize(reader_.Memory(), true) && range.NarrowRange(base, size) &&
          range.NarrowRange(base + section.VirtualAddress, section.Misc.VirtualSize)) {
        FaultbayInfoReader info_reader;
        (void)info_reader.Initialize(&range, base + section.VirtualAddress);
      }
    }
    ASSERT_EQ(log.Count("ReadMemory at 0x"), 0) << log.Text();

    // The annotation readers follow pointers anywhere in the process: they must only
    // survive.
    PEImageAnnotationsReader annotations(&reader_, &image, "fuzz");
    (void)annotations.SimpleAnnotations();
    (void)annotations.ListAnnotations();
    (void)annotations.ExtraMemoryRanges();
    (void)annotations.UserStreams();

    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      SIZE_T done = 0;
      ASSERT_TRUE(WriteProcessMemory(target_->process(), reinterpret_cast<void*>(it->first),
                                     &it->second, 1, &done));
    }
  }
  // Most single-byte changes leave the record findable; the damage did not make
  // every read fail.
  EXPECT_GT(located, PE_IMAGE_FUZZ_ITERATIONS / 10);
}

}  // namespace
}  // namespace faultbay
