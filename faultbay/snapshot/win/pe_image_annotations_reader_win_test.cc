// PEImageAnnotationsReader against the known info record of the target's module and
// damaged copies of it.
#include "faultbay/snapshot/win/pe_image_annotations_reader_win.h"

#include <gtest/gtest.h>

#include "faultbay/snapshot/win/pe_image_reader_win.h"
#include "faultbay/snapshot/win/process_reader_win.h"
#include "faultbay/snapshot/win/test/test_target_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::TestTarget;

// Runs the annotations reader against a live target process that reports the addresses and sizes
// of its own test data. Each test gets a freshly started target, wraps one image in a
// PEImageReader and compares what the annotations reader returns with known values. The cases
// cover a complete record, a module without one, a circular annotation list and an oversized
// value. The image reader is declared before the annotations reader that points to it, so it is
// destroyed after it.
class PEImageAnnotationsReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    target_ = TestTarget::Start();
    // Asserted at once because the next line already uses the target.
    ASSERT_TRUE(target_);
    ASSERT_TRUE(reader_.Initialize(target_->process(), ProcessSuspensionState::kRunning));
  }
  uint64_t Get(const std::string& key) const { return target_->report().Get(key); }

  std::unique_ptr<TestTarget> target_;
  ProcessReader reader_;
};

TEST_F(PEImageAnnotationsReaderTest, KnownModule) {
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, Get("module_base"), Get("module_size"), "module"));
  PEImageAnnotationsReader annotations(&reader_, &image, "module");

  // Capturing starts after the image is set up, so the count below covers the annotations reader's
  // messages alone.
  kestrel_test::LogCapture log;
  const std::map<std::string, std::string> expected_simple = {
      {"channel", "canary"}, {"dup", "first"}, {"module", "snapshot_test_module"}};
  EXPECT_EQ(annotations.SimpleAnnotations(), expected_simple);
  EXPECT_EQ(log.Count("duplicate simple annotation dup in module"), 1);

  // The second value has a zero byte in the middle: values are read by size, not as strings, so
  // all five bytes must arrive.
  const std::vector<AnnotationSnapshot> expected_objects = {
      {"ann_one", 1, {'h', 'e', 'l', 'l', 'o'}},
      {"ann_binary", 0x8001, {1, 2, 0, 3, 4}},
  };
  EXPECT_EQ(annotations.ListAnnotations(), expected_objects);

  const std::set<AddressRange> expected_ranges = {
      {Get("module_extra_static"), Get("module_extra_static_size")},
      {Get("module_extra_heap"), Get("module_extra_heap_size")},
  };
  EXPECT_EQ(annotations.ExtraMemoryRanges(), expected_ranges);

  const auto streams = annotations.UserStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].stream_type, Get("module_stream_type"));
  EXPECT_EQ(streams[0].base, Get("module_stream_data"));
  EXPECT_EQ(streams[0].size, Get("module_stream_size"));
}

TEST_F(PEImageAnnotationsReaderTest, ModuleWithoutRecordContributesNothingQuietly) {
  const ProcessInfo::Module* ntdll = nullptr;
  for (const ProcessInfo::Module& module : reader_.Modules()) {
    if (module.name.find(L"ntdll.dll") != std::wstring::npos) ntdll = &module;
  }
  ASSERT_TRUE(ntdll);
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, ntdll->dll_base, ntdll->size, "ntdll"));
  kestrel_test::LogCapture log;
  PEImageAnnotationsReader annotations(&reader_, &image, "ntdll");
  EXPECT_TRUE(annotations.SimpleAnnotations().empty());
  EXPECT_TRUE(annotations.ListAnnotations().empty());
  EXPECT_TRUE(annotations.ExtraMemoryRanges().empty());
  EXPECT_TRUE(annotations.UserStreams().empty());
  // An absent record is a normal case, so not even one log line may appear.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PEImageAnnotationsReaderTest, RingOfAnnotationsStopsAt400) {
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, Get("image_annotation_ring"),
                               Get("image_annotation_ring_size"), "ring"));
  PEImageAnnotationsReader annotations(&reader_, &image, "ring");
  const std::vector<AnnotationSnapshot> objects = annotations.ListAnnotations();
  // The walk never meets the tail here, so the bound on visited nodes ends it. Names and types
  // repeat every three nodes: the last index, 399, is divisible by 3 and must be "ring0" with type
  // 1.
  ASSERT_EQ(objects.size(), 400u);
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i].name, "ring" + std::to_string(i % 3));
    EXPECT_EQ(objects[i].type, i % 3 + 1);
  }
}

TEST_F(PEImageAnnotationsReaderTest, LargeValueIsCut) {
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&reader_, Get("image_big_value"), Get("image_big_value_size"),
                               "big"));
  PEImageAnnotationsReader annotations(&reader_, &image, "big");
  const std::vector<AnnotationSnapshot> objects = annotations.ListAnnotations();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name, "big_value");
  EXPECT_EQ(objects[0].type, 9);
  ASSERT_EQ(objects[0].value.size(), 20480u);
  for (size_t i = 0; i < objects[0].value.size(); ++i) {
    // The expected pattern wraps at 256: byte 37 is 259, stored as 3. Stopping at the first
    // mismatch keeps one shifted value from reporting thousands of failures.
    if (objects[0].value[i] != static_cast<uint8_t>(i * 7)) {
      ADD_FAILURE() << "value byte " << i;
      break;
    }
  }
}

}  // namespace
}  // namespace faultbay
