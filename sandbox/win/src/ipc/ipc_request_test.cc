// Copying, checking and parsing requests, on bytes.
#include "sandbox/win/src/ipc/ipc_request.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

// Builds request bytes by hand and feeds them to CopyRequest and ParseRequest: first intact, then
// with one field broken, then with bytes changed between the first reads and the copy. The Request
// constructor lays out a valid four-parameter request, and the tests overwrite single fields
// through Put and Entry, so a refusal points to that field. The change test uses the between_reads
// hook to play the other process on the same thread, which makes the timing repeatable.
void Put(uint8_t* b, uint32_t offset, uint32_t value) { memcpy(b + offset, &value, 4); }

// A request with a wide string, a uint32, a pointer and a 6-byte in-out buffer, laid
// out as the target builds it.
struct Request {
  alignas(8) uint8_t bytes[kIpcChannelSize] = {};

  // Five entries, four parameters and the end mark, fill 104 to 164. The 16-byte string then ends
  // at 180, and the later data starts at 184, 192 and 200, numbers that the cases below repeat as
  // literals.
  Request() {
    Put(bytes, 0, 4);  // tag
    Put(bytes, 4, 1);  // in-out
    Put(bytes, kParamCountOffset, 4);
    uint32_t offset = FirstParamDataOffset(4);  // 164
    const std::u16string name = u"\\??\\c:\\a";
    Entry(0, kIpcParamWString, offset, static_cast<uint32_t>(name.size() * 2));
    memcpy(bytes + offset, name.data(), name.size() * 2);
    offset = static_cast<uint32_t>(NextParamOffset(offset, name.size() * 2));
    Entry(1, kIpcParamUint32, offset, 4);
    Put(bytes, offset, 0x12345678);
    offset += 8;
    Entry(2, kIpcParamPointer, offset, 8);
    const uint64_t pointer = 0x1122334455667788;
    memcpy(bytes + offset, &pointer, 8);
    offset += 8;
    Entry(3, kIpcParamInOut, offset, 6);
    memcpy(bytes + offset, "abcdef", 6);
    offset = static_cast<uint32_t>(NextParamOffset(offset, 6));
    Entry(4, 0, offset, 0);
  }
  // Writes one 12-byte entry as type, offset and size; index 1 starts at 116. It leaves the data
  // alone, so a case can point an entry anywhere.
  void Entry(uint32_t index, uint32_t type, uint32_t offset, uint32_t size) {
    Put(bytes, 104 + 12 * index, type);
    Put(bytes, 108 + 12 * index, offset);
    Put(bytes, 112 + 12 * index, size);
  }
  // Reads the offset of entry 4, so it gives the end only while the request has four parameters.
  uint32_t end() const {
    uint32_t v;
    memcpy(&v, bytes + 108 + 12 * 4, 4);
    return v;
  }
};

TEST(IpcRequestTest, ParsesEveryParameterType) {
  Request request;
  RequestCopy copy;
  ASSERT_TRUE(CopyRequest(request.bytes, kIpcChannelSize, &copy));
  EXPECT_EQ(copy.size, request.end());
  EXPECT_EQ(copy.tag(), 4u);
  EXPECT_EQ(copy.in_out(), 1u);
  IpcParams params;
  ASSERT_TRUE(ParseRequest(&copy, &params));
  ASSERT_EQ(params.count, 4u);
  EXPECT_EQ(params.params[0].type, kIpcParamWString);
  EXPECT_EQ(params.params[0].string, L"\\??\\c:\\a");
  EXPECT_EQ(params.params[1].uint32_value, 0x12345678u);
  EXPECT_EQ(params.params[2].pointer_value, 0x1122334455667788u);
  ASSERT_EQ(params.params[3].in_out_size, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(params.params[3].in_out), 6), "abcdef");
  // The in-out buffer lies in the private copy, not in the shared bytes.
  EXPECT_GE(params.params[3].in_out, copy.bytes);
  EXPECT_LT(params.params[3].in_out, copy.bytes + sizeof(copy.bytes));
}

TEST(IpcRequestTest, EmptyStringAndNoParameters) {
  Request request;
  // With no parameters, the entry at index 0 becomes the end mark. Its offset, 116, equals the end
  // of the table, which makes this the smallest request accepted.
  Put(request.bytes, kParamCountOffset, 0);
  request.Entry(0, 0, FirstParamDataOffset(0), 0);
  RequestCopy copy;
  IpcParams params;
  ASSERT_TRUE(CopyRequest(request.bytes, kIpcChannelSize, &copy));
  ASSERT_TRUE(ParseRequest(&copy, &params));
  EXPECT_EQ(params.count, 0u);

  Request with_empty_string;
  // Size 0 is even, and the empty range at 164 still lies inside the request, so both steps accept
  // it.
  with_empty_string.Entry(0, kIpcParamWString, 164, 0);
  ASSERT_TRUE(CopyRequest(with_empty_string.bytes, kIpcChannelSize, &copy));
  ASSERT_TRUE(ParseRequest(&copy, &params));
  EXPECT_EQ(params.params[0].string, L"");
}

// Each case starts from a fresh valid request. The two wrap cases would pass with 32-bit sums: 200
// + 0xFFFFFFF0 gives 184 and 0xFFFFFFF0 + 0x20 gives 16, both below the end. The 1025 case is
// refused before the 1024-byte array is read.
TEST(IpcRequestTest, RefusedRequests) {
  struct Case {
    const char* name;
    void (*mutate)(Request* r);
    uint32_t buffer_size;
    // True for the last three cases: their data lies within bounds, but the size does not fit the
    // type, which CopyRequest does not check.
    bool copies;  // CopyRequest accepts it (ParseRequest refuses it then)
  } cases[] = {
      {"buffer_below_104", [](Request*) {}, 100, false},
      {"buffer_above_1024", [](Request*) {}, 1025, false},
      {"count_10", [](Request* r) { Put(r->bytes, kParamCountOffset, 10); }, 1024, false},
      {"count_huge", [](Request* r) { Put(r->bytes, kParamCountOffset, 0xFFFFFFFF); }, 1024, false},
      {"end_1025", [](Request* r) { r->Entry(4, 0, 1025, 0); }, 1024, false},
      {"end_beyond_smaller_buffer", [](Request*) {}, 192, false},
      {"end_inside_entry_table", [](Request* r) { r->Entry(4, 0, 160, 0); }, 1024, false},
      {"type_0", [](Request* r) { r->Entry(1, 0, 184, 4); }, 1024, false},
      {"type_5", [](Request* r) { r->Entry(1, 5, 184, 4); }, 1024, false},
      {"type_max", [](Request* r) { r->Entry(1, 0xFFFFFFFF, 184, 4); }, 1024, false},
      {"data_in_entry_table", [](Request* r) { r->Entry(1, kIpcParamUint32, 160, 4); }, 1024,
       false},
      {"data_beyond_end", [](Request* r) { r->Entry(3, kIpcParamInOut, 200, 100); }, 1024, false},
      {"size_wraps", [](Request* r) { r->Entry(3, kIpcParamInOut, 200, 0xFFFFFFF0); }, 1024,
       false},
      {"offset_wraps", [](Request* r) { r->Entry(3, kIpcParamInOut, 0xFFFFFFF0, 0x20); }, 1024,
       false},
      {"uint32_size_8", [](Request* r) { r->Entry(1, kIpcParamUint32, 184, 8); }, 1024, true},
      {"pointer_size_4", [](Request* r) { r->Entry(2, kIpcParamPointer, 192, 4); }, 1024, true},
      {"odd_string", [](Request* r) { r->Entry(0, kIpcParamWString, 164, 3); }, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    c.mutate(&request);
    RequestCopy copy;
    IpcParams params;
    const bool copied = CopyRequest(request.bytes, c.buffer_size, &copy);
    EXPECT_EQ(copied, c.copies);
    if (copied) {
      EXPECT_FALSE(ParseRequest(&copy, &params));
    }
  }
}

// The target changes the request between the broker's first reads and its copy.
struct Change {
  uint8_t* shared;
  void (*apply)(uint8_t* shared);
};

// Changes to the count or the end are caught by comparing the copy with the first reads. The
// zeroed type of entry 1, at 116, leaves both as they were and is caught by the entry check on the
// copy.
TEST(IpcRequestTest, ChangesBetweenTheFirstReadsAndTheCopyAreRefused) {
  struct Case {
    const char* name;
    void (*apply)(uint8_t* shared);
    bool accepted;
  } cases[] = {
      {"nothing", [](uint8_t*) {}, true},
      {"count_lowered", [](uint8_t* b) { Put(b, kParamCountOffset, 1); }, false},
      {"count_raised", [](uint8_t* b) { Put(b, kParamCountOffset, 9); }, false},
      {"end_moved", [](uint8_t* b) { Put(b, 108 + 12 * 4, 1000); }, false},
      // A data change alone is fine: only the copy is used from then on.
      {"data_changed", [](uint8_t* b) { Put(b, 184, 7); }, true},
      {"entry_made_invalid", [](uint8_t* b) { Put(b, 104 + 12, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    Change change{request.bytes, c.apply};
    RequestCopy copy;
    const bool accepted = CopyRequest(
        request.bytes, kIpcChannelSize, &copy,
        [](void* context) {
          // The lambda has no captures, so that it converts to a plain function pointer; the
          // case's state comes in through context.
          auto* ch = static_cast<Change*>(context);
          ch->apply(ch->shared);
        },
        &change);
    EXPECT_EQ(accepted, c.accepted);
  }
}

}  // namespace
}  // namespace sandbox
