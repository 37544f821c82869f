// Layout rules of the writable tree: phases, alignment, padding, registered places.
#include "faultbay/minidump/minidump_writable.h"

#include <memory>
#include <string>
#include <vector>

#include "faultbay/util/file_io.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

// A writable of `size` bytes of `fill`, with chosen alignment and phase, that can point
// at other writables through the four kinds of places.
class TestWritable final : public MinidumpWritable {
 public:
  TestWritable(size_t size, size_t alignment, bool late, char fill)
      : size_(size), alignment_(alignment), late_(late), fill_(fill) {}

  // The child is owned through unique_ptr, so the returned pointer stays valid while later
  // children make the vector grow. Children must be added before WriteEverything, which walks the
  // tree once to freeze it and again in each layout pass.
  TestWritable* AddChild(size_t size, size_t alignment, bool late, char fill) {
    children_.push_back(std::make_unique<TestWritable>(size, alignment, late, fill));
    return children_.back().get();
  }

  uint64_t placed_offset() const { return placed_offset_; }
  bool placed() const { return placed_; }

  // Targets for the Register calls. They are filled during layout and read back by the tests;
  // WriteObject emits only fill bytes, so their values never reach the file.
  RVA rva = 0;
  RVA64 rva64 = 0;
  MinidumpLocationDescriptor location = {};
  MinidumpLocationDescriptor64 location64 = {};

 protected:
  // The size is only reported here. No memory of that size is needed until WriteObject, which lets
  // a test lay out a 4 GiB object cheaply.
  size_t ObjectSize() override { return size_; }
  size_t Alignment() override { return alignment_; }
  Phase WritePhase() override { return late_ ? Phase::kLate : Phase::kEarly; }
  // Insertion order matters: siblings of the same phase are placed in the order they were added.
  std::vector<MinidumpWritable*> Children() override {
    std::vector<MinidumpWritable*> children;
    for (auto& child : children_) children.push_back(child.get());
    return children;
  }
  // Layout calls this for empty objects too, with the offset after any padding, so the recorded
  // value is where the object's own bytes begin.
  bool PlaceAtOffset(uint64_t offset) override {
    placed_ = true;
    placed_offset_ = offset;
    return true;
  }
  bool WriteObject(FileWriterInterface* file) override {
    std::string bytes(size_, fill_);
    return file->Write(bytes.data(), bytes.size());
  }

 private:
  size_t size_;
  size_t alignment_;
  bool late_;
  char fill_;
  std::vector<std::unique_ptr<TestWritable>> children_;
  uint64_t placed_offset_ = 0;
  bool placed_ = false;
};

TEST(MinidumpWritableTest, EarlyThenLateDepthFirstWithPadding) {
  TestWritable root(3, 4, false, 'r');
  TestWritable* a = root.AddChild(5, 8, false, 'a');
  // Late but below an early parent, so the late pass has to go through a, already placed, to reach
  // it.
  TestWritable* late_1 = a->AddChild(4, 16, true, 'L');
  TestWritable* b = root.AddChild(1, 4, false, 'b');
  TestWritable* late_2 = root.AddChild(2, 16, true, 'M');
  TestWritable* c = late_2->AddChild(2, 4, false, 'c');

  StringFile file;
  ASSERT_TRUE(root.WriteEverything(&file));

  // Early pass: r@0 (3), a@8 (5), b@16 (1), c@20 (2: below a late parent, still early).
  // Late pass from 22: L@32 (4), M@48 (2).
  struct Expected {
    const char* name;
    const TestWritable* writable;
    uint64_t offset;
  } const kExpected[] = {
      {"root", &root, 0}, {"a", a, 8},        {"b", b, 16},
      {"c", c, 20},       {"late_1", late_1, 32}, {"late_2", late_2, 48},
  };
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(expected.name);
    // The root's expected offset is 0, which is also the initial value of placed_offset_, so the
    // offset alone would not prove that it was placed.
    EXPECT_TRUE(expected.writable->placed());
    EXPECT_EQ(expected.writable->placed_offset(), expected.offset);
  }

  // Each run of zeros is the padding before the next object. For example, c ends at 22 and the
  // next multiple of 16 is 32, giving 10 zeros; L then ends at 36 and M starts at 48, giving 12.
  std::string want = "rrr";
  want += std::string(5, '\0') + "aaaaa";
  want += std::string(3, '\0') + "b";
  want += std::string(3, '\0') + "cc";
  want += std::string(10, '\0') + "LLLL";
  want += std::string(12, '\0') + "MM";
  EXPECT_EQ(file.string(), want);
}

TEST(MinidumpWritableTest, RegisteredPlacesReceiveOffsetAndSize) {
  TestWritable root(16, 4, false, 'r');
  TestWritable* target = root.AddChild(7, 8, false, 't');
  // Registration has to come before WriteEverything, since layout fills the places. All four
  // receive the same position: the root ends at 16, already a multiple of 8, so the target has no
  // padding.
  target->RegisterRVA(&root.rva);
  target->RegisterRVA64(&root.rva64);
  target->RegisterLocationDescriptor(&root.location);
  target->RegisterLocationDescriptor64(&root.location64);

  StringFile file;
  ASSERT_TRUE(root.WriteEverything(&file));
  EXPECT_EQ(root.rva, 16u);
  EXPECT_EQ(root.rva64, 16u);
  EXPECT_EQ(root.location.Rva, 16u);
  EXPECT_EQ(root.location.DataSize, 7u);
  EXPECT_EQ(root.location64.Rva, 16u);
  EXPECT_EQ(root.location64.DataSize, 7u);
}

TEST(MinidumpWritableTest, EmptyObjectIsNotAligned) {
  TestWritable root(5, 4, false, 'r');
  // Aligning to 16 would move this object from 5 to 16. With size 0 it stays at 5, yet its
  // registered place is still filled.
  TestWritable* empty = root.AddChild(0, 16, false, 'e');
  TestWritable* after = root.AddChild(1, 1, false, 'x');
  empty->RegisterRVA(&root.rva);

  StringFile file;
  ASSERT_TRUE(root.WriteEverything(&file));
  EXPECT_EQ(empty->placed_offset(), 5u);
  EXPECT_EQ(root.rva, 5u);
  EXPECT_EQ(after->placed_offset(), 5u);
  EXPECT_EQ(file.string(), "rrrrrx");
}

TEST(MinidumpWritableTest, StartsAtTheFilesPosition) {
  StringFile file;
  ASSERT_TRUE(file.Write("0123456", 7));
  // Seven bytes are already there, so one byte of padding puts the root at 8. It ends at 10, and
  // two more bytes put the child at 12.
  TestWritable root(2, 4, false, 'r');
  TestWritable* child = root.AddChild(1, 4, false, 'c');
  child->RegisterRVA(&root.rva);
  ASSERT_TRUE(root.WriteEverything(&file));
  // Offsets are file offsets: the root is aligned after the existing bytes.
  EXPECT_EQ(root.placed_offset(), 8u);
  EXPECT_EQ(root.rva, 12u);
  EXPECT_EQ(file.string(), std::string("0123456") + '\0' + "rr" + std::string(2, '\0') + "c");
}

TEST(MinidumpWritableTest, OutOfRangePlacesFailTheLayout) {
  struct Case {
    const char* name;
    bool location;          // register a 32-bit location (size checked) or an RVA
    uint64_t filler_size;   // early object placed before the target
    uint64_t target_size;
  } const kCases[] = {
      {"rva beyond 4 GiB", false, 0x100000000ull, 4},
      {"size beyond 32 bits", true, 0, 0x100000000ull},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Both objects are late, so the failure comes before anything is written.
    TestWritable root(0, 4, false, 'r');
    // The filler has no registered place, so its own size does not stop the layout; it only pushes
    // the target to 0x100000000. This needs a 64-bit size_t, as a narrower one would turn that
    // size into 0.
    root.AddChild(static_cast<size_t>(test_case.filler_size), 4, true, 'f');
    TestWritable* target =
        root.AddChild(static_cast<size_t>(test_case.target_size), 4, true, 't');
    if (test_case.location) {
      target->RegisterLocationDescriptor(&root.location);
    } else {
      target->RegisterRVA(&root.rva);
    }
    StringFile file;
    EXPECT_FALSE(root.WriteEverything(&file));
    // Layout of the whole tree finishes before the first write, so a failure there leaves the file
    // untouched.
    EXPECT_TRUE(file.string().empty());
  }
}

TEST(MinidumpWritableTest, RvaAtTheLimitIsAccepted) {
  // A filler of 0xFFFFFFF0 bytes would be written for real; check instead that the
  // largest 32-bit offset is stored, using the file's starting position.
  class SeekOnlyFile final : public FileWriterInterface {
   public:
    // Counts the bytes without storing them, so positions near 4 GiB cost no memory.
    bool Write(const void* data, size_t size) override {
      position_ += size;
      return true;
    }
    // Only a seek from the beginning moves the position. WriteEverything asks for the current one
    // with a zero offset, so returning it is enough.
    FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
      if (origin == FileSeekOrigin::kBegin) position_ = offset;
      return position_;
    }

   private:
    FileOffset position_ = 0;
  };
  SeekOnlyFile file;
  ASSERT_TRUE(file.SeekSet(0xFFFFFFF0));
  TestWritable root(12, 4, false, 'r');
  TestWritable* target = root.AddChild(4, 4, false, 't');
  target->RegisterRVA(&root.rva);
  ASSERT_TRUE(root.WriteEverything(&file));
  // 0xFFFFFFF0 plus the root's 12 bytes is 0xFFFFFFFC, the largest multiple of 4 that an RVA can
  // hold.
  EXPECT_EQ(root.rva, 0xFFFFFFFCu);

  SeekOnlyFile beyond;
  // Four bytes further on, the root ends at 0x100000000, one more than an RVA can hold, so filling
  // the target's registered place fails.
  ASSERT_TRUE(beyond.SeekSet(0xFFFFFFF4));
  TestWritable root2(12, 4, false, 'r');
  TestWritable* target2 = root2.AddChild(4, 4, false, 't');
  target2->RegisterRVA(&root2.rva);
  EXPECT_FALSE(root2.WriteEverything(&beyond));
}

}  // namespace
}  // namespace faultbay
