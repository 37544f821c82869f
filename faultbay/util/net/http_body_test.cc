#include "faultbay/util/net/http_body.h"

#include <zlib.h>

#include <string>
#include <vector>

#include "faultbay/util/net/http_body_gzip.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

// Pulls a stream to its end in pieces of `piece` bytes. Fails the test on an error.
std::string ReadAll(HttpBodyStream* stream, size_t piece) {
  std::string out;
  std::vector<uint8_t> buffer(piece);
  // The bound turns a stream that never reports its end into a finite loop instead of a hung test.
  for (int guard = 0; guard < 10000000; ++guard) {
    HttpBodyRead n = stream->ReadChunk(buffer.data(), buffer.size());
    EXPECT_GE(n, 0);
    // EXPECT_GE does not leave the function, so a negative count has to stop here too, before the
    // cast to size_t would make it a huge length.
    if (n <= 0) break;
    EXPECT_LE(static_cast<size_t>(n), piece);
    out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
  }
  return out;
}

// Expects exactly one gzip member: 15 + 16 makes zlib accept only the gzip wrapper, so a raw
// deflate or zlib-format stream fails the checks.
std::string Gunzip(const std::string& data) {
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int result;
  // inflate returns Z_OK as long as it makes progress. Truncated input ends the loop as well,
  // because a call that can neither read nor write gives Z_BUF_ERROR, and the check for
  // Z_STREAM_END then fails.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  } while (result == Z_OK);
  EXPECT_EQ(result, Z_STREAM_END);
  // inflate stops right behind the trailer, so input left over here was written after the end of
  // the member.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip trailer";
  inflateEnd(&z);
  return out;
}

// A reader that delivers its bytes in pieces of at most 7 bytes and then fails.
class FlakyReader : public FileReaderInterface {
 public:
  FlakyReader(std::string data, bool fail_at_end) : data_(data), fail_at_end_(fail_at_end) {}
  FileOperationResult Read(void* data, size_t size) override {
    // Counts every call, including those that return the end or the error, so a test can see
    // whether a stream came back after the end.
    ++reads_;
    // The end or the failure shows only once all the data is out; a failing reader therefore
    // delivers its full text first.
    if (pos_ == data_.size()) return fail_at_end_ ? -1 : 0;
    // Short reads are the point: with large requests, 5000 bytes arrive as 714 reads of 7 bytes
    // and one of 2. Callers must not take a short read for the end.
    size_t n = std::min<size_t>({size, 7, data_.size() - pos_});
    memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<FileOperationResult>(n);
  }
  FileOffset Seek(FileOffset, FileSeekOrigin) override { return -1; }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_at_end_;
  int reads_ = 0;
};

// The seed is fixed and the arithmetic wraps at 32 bits, so equal sizes give equal text. The top
// byte decides the kind of character: 200 of its 256 values pick one of nine fixed characters, and
// the others insert bits 16 to 23 as they are, which may be NUL or a non-ASCII byte.
std::string PseudoRandomText(size_t size) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    // Compressible but not trivially so: a few words mixed with noise.
    s += (x >> 24) < 200 ? "abcdefgh "[(x >> 16) % 9] : static_cast<char>(x >> 16);
  }
  return s;
}

TEST(HttpBodyStreamTest, StringStreamDeliversEverythingThenZero) {
  const struct {
    const char* name;
    std::string data;
    size_t piece;
  } cases[] = {
      {"empty", "", 16},
      {"one piece", "hello", 16},
      {"exact pieces", "abcdefgh", 4},
      {"short last piece", "abcdefghij", 4},
      {"byte by byte", "xyz", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringBodyStream stream(c.data);
    EXPECT_EQ(ReadAll(&stream, c.piece), c.data);
    uint8_t b;
    // ReadAll has already seen one 0; this second request checks that the end is lasting.
    EXPECT_EQ(stream.ReadChunk(&b, 1), 0);
  }
}

TEST(HttpBodyStreamTest, FileReaderStreamReadsFromTheCurrentPosition) {
  StringFile file(std::string("0123456789"));
  // The stream must start where the reader stands and not rewind. From offset 3, seven bytes
  // remain, which do not divide evenly into pieces of 4.
  ASSERT_EQ(file.Seek(3, FileSeekOrigin::kBegin), 3);
  FileReaderBodyStream stream(&file);
  EXPECT_EQ(ReadAll(&stream, 4), "3456789");
}

TEST(HttpBodyStreamTest, FileReaderStreamStaysAtItsEndAndPassesErrorsOn) {
  FlakyReader ended("abc", /*fail_at_end=*/false);
  FileReaderBodyStream stream(&ended);
  EXPECT_EQ(ReadAll(&stream, 100), "abc");
  // Taken after the stream has seen the reader's end, so any further call to the reader would
  // raise the count.
  const int reads = ended.reads();
  uint8_t b;
  EXPECT_EQ(stream.ReadChunk(&b, 1), 0);
  EXPECT_EQ(ended.reads(), reads) << "the reader is not asked again after its end";

  FlakyReader failing("abc", /*fail_at_end=*/true);
  FileReaderBodyStream failing_stream(&failing);
  uint8_t buffer[16];
  // The three bytes have to be handed over before the failure shows. A stream that kept reading to
  // fill the 16 bytes would meet the error in this first call and lose them.
  EXPECT_EQ(failing_stream.ReadChunk(buffer, sizeof(buffer)), 3);
  EXPECT_EQ(failing_stream.ReadChunk(buffer, sizeof(buffer)), -1);
}

TEST(HttpBodyStreamTest, CompositeFillsTheBufferAcrossParts) {
  StringFile file(std::string("FILE"));
  std::vector<std::unique_ptr<HttpBodyStream>> parts;
  parts.push_back(std::make_unique<StringBodyStream>("ab"));
  // An empty part returns 0 at once, which must end only that part and not the whole body.
  parts.push_back(std::make_unique<StringBodyStream>(""));
  parts.push_back(std::make_unique<FileReaderBodyStream>(&file));
  parts.push_back(std::make_unique<StringBodyStream>("cde"));
  CompositeBodyStream stream(std::move(parts));
  uint8_t buffer[5];
  // One call crosses three part borders: "ab", nothing, then "FIL". The next call takes the file's
  // last byte and "cde", and is short only because no part is left.
  ASSERT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "abFIL");
  ASSERT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "Ecde");
  EXPECT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), 0);
}

TEST(HttpBodyStreamTest, CompositeReturnsAPartErrorAtOnce) {
  FlakyReader failing("xy", /*fail_at_end=*/true);
  std::vector<std::unique_ptr<HttpBodyStream>> parts;
  parts.push_back(std::make_unique<StringBodyStream>("ab"));
  parts.push_back(std::make_unique<FileReaderBodyStream>(&failing));
  parts.push_back(std::make_unique<StringBodyStream>("never"));
  CompositeBodyStream stream(std::move(parts));
  uint8_t buffer[64];
  // "ab" and "xy" fit into the buffer before the reader fails, yet the call reports -1 and not the
  // 4 bytes gathered so far.
  EXPECT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), -1);
}

TEST(GzipBodyStreamTest, RoundTripsThroughZlibInflate) {
  const struct {
    const char* name;
    size_t size;
    size_t piece;
  } cases[] = {
      {"empty", 0, 100},
      {"small", 10, 100},
      {"one input block", 64 * 1024, 32768},
      {"one input block and a byte", 64 * 1024 + 1, 32768},
      {"many blocks, tiny output pieces", 200000, 3},
      {"large", 1 << 20, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = PseudoRandomText(c.size);
    GzipBodyStream stream(std::make_unique<StringBodyStream>(data));
    const std::string compressed = ReadAll(&stream, c.piece);
    ASSERT_GE(compressed.size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>(compressed[0]), 0x1F);
    EXPECT_EQ(static_cast<uint8_t>(compressed[1]), 0x8B);
    EXPECT_EQ(compressed[2], 8) << "deflate";
    EXPECT_EQ(Gunzip(compressed), data);
    uint8_t b;
    EXPECT_EQ(stream.ReadChunk(&b, 1), 0);
  }
}

TEST(GzipBodyStreamTest, MatchesZlibsOwnOutputAtTheSameSettings) {
  const std::string data = PseudoRandomText(300000);
  z_stream z = {};
  ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound needs the initialized stream, since the bound depends on its settings and
  // wrapper. With that much room a single Z_FINISH call can complete.
  std::string expected(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(expected.data());
  z.avail_out = static_cast<uInt>(expected.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  expected.resize(z.total_out);
  deflateEnd(&z);

  GzipBodyStream stream(std::make_unique<StringBodyStream>(data));
  // The stream feeds zlib in blocks and drains it 1000 bytes at a time, but the result must not
  // show it: a flush between blocks would add bytes and break the equality.
  EXPECT_EQ(ReadAll(&stream, 1000), expected);
}

TEST(GzipBodyStreamTest, SourceErrorEndsTheStreamForGood) {
  FlakyReader failing(PseudoRandomText(5000), /*fail_at_end=*/true);
  GzipBodyStream stream(std::make_unique<FileReaderBodyStream>(&failing));
  uint8_t buffer[1 << 16];
  HttpBodyRead n;
  int reads = 0;
  // Accepts compressed bytes ahead of the error, and the limit of 100 keeps a stream that never
  // fails from looping forever.
  do {
    n = stream.ReadChunk(buffer, sizeof(buffer));
    ++reads;
  } while (n > 0 && reads < 100);
  EXPECT_EQ(n, -1);
  // This answer comes from the stored error state; the source is not asked again.
  EXPECT_EQ(stream.ReadChunk(buffer, sizeof(buffer)), -1);
}

TEST(GzipBodyStreamTest, ErrorNamesAreZlibs) {
  EXPECT_STREQ(internal::ZlibErrorName(Z_STREAM_ERROR), "Z_STREAM_ERROR");
  EXPECT_STREQ(internal::ZlibErrorName(Z_VERSION_ERROR), "Z_VERSION_ERROR");
  EXPECT_STREQ(internal::ZlibErrorName(42), "<unknown>");
}

}  // namespace
}  // namespace faultbay
