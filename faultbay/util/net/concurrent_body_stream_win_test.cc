#include "faultbay/util/net/concurrent_body_stream_win.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/net/http_body_gzip.h"
#include "gtest/gtest.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

// Reads a stream to its end in pieces of `piece` bytes; every piece's size is kept.
struct Pulled {
  std::string bytes;
  std::vector<int64_t> pieces;  // each ReadChunk's result, the final 0 or -1 included
};

Pulled PullAll(HttpBodyStream* stream, size_t piece) {
  Pulled out;
  std::vector<uint8_t> buffer(piece);
  for (int guard = 0; guard < 1000000; ++guard) {
    const HttpBodyRead n = stream->ReadChunk(buffer.data(), buffer.size());
    out.pieces.push_back(n);
    if (n <= 0) break;
    out.bytes.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
  }
  return out;
}

// Dump-like bytes: zero runs, repeats and noise.
std::string DumpLike(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525 + 1013904223;
    const size_t block = i / 8192;
    if (block % 3 == 1) data[i] = static_cast<char>(x >> 24);
    if (block % 3 == 2) data[i] = static_cast<char>(i % 61);
  }
  return data;
}

// A source that hands out `data` in pieces of at most `piece` bytes (then 0, or -1
// when `fail_at_end`), counting what it gave out and on which thread, optionally
// sleeping before each piece.
class ProbeSource final : public HttpBodyStream {
 public:
  ProbeSource(std::string data, size_t piece, bool fail_at_end, DWORD sleep_ms = 0)
      : data_(std::move(data)), piece_(piece), fail_at_end_(fail_at_end), sleep_ms_(sleep_ms) {}

  HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override {
    if (sleep_ms_) Sleep(sleep_ms_);
    last_thread_ = GetCurrentThreadId();
    if (offset_ == data_.size()) return fail_at_end_ ? -1 : 0;
    const size_t n = std::min({max_size, piece_, data_.size() - offset_});
    memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    given_ += n;
    return static_cast<HttpBodyRead>(n);
  }

  std::atomic<uint64_t> given_{0};
  std::atomic<DWORD> last_thread_{0};

 private:
  const std::string data_;
  const size_t piece_;
  const bool fail_at_end_;
  const DWORD sleep_ms_;
  size_t offset_ = 0;
};

// Whatever the source's piece sizes and the reader's, the bytes and the pieces are the
// same as reading the source directly would give with a source that fills every
// buffer (the gzip and composite streams do): full pieces, the last one short.
TEST(ConcurrentBodyStreamTest, SameBytesAndFullPiecesAsTheSource) {
  struct Case {
    size_t size;
    size_t source_piece;
    size_t read_piece;
  };
  const Case cases[] = {
      {0, 32768, 32768},           {1, 32768, 32768},
      {32767, 32768, 32768},       {32768, 32768, 32768},
      {32769, 32768, 32768},       {5 * 32768 + 17, 32768, 32768},
      {5 * 32768 + 17, 7, 32768},  {300000, 4096, 1000},
      {300000, 50000, 100000},     {ConcurrentBodyStream::kBufferCount * 32768 * 3, 32768, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", source pieces of "
                                    << c.source_piece << ", read in " << c.read_piece);
    const std::string data = DumpLike(c.size);
    ConcurrentBodyStream stream(std::make_unique<ProbeSource>(data, c.source_piece, false), {});
    const Pulled pulled = PullAll(&stream, c.read_piece);
    EXPECT_EQ(pulled.bytes, data);
    ASSERT_FALSE(pulled.pieces.empty());
    EXPECT_EQ(pulled.pieces.back(), 0);
    for (size_t i = 0; i + 2 < pulled.pieces.size(); ++i) {
      EXPECT_EQ(pulled.pieces[i], static_cast<int64_t>(c.read_piece)) << "piece " << i;
    }
    EXPECT_EQ(stream.has_producer_thread(), true);
    uint8_t byte;
    EXPECT_EQ(stream.ReadChunk(&byte, 1), 0) << "0 once more after the end";
  }
}

// One long-lived producer thread serves one body after another; a body that finds it
// busy gets a thread of its own; a body abandoned midway lets the thread go for the next.
TEST(ConcurrentBodyStreamTest, SharedProducerThreadServesBodiesInTurn) {
  BodyProducerThread producer;
  const std::string data = DumpLike(40 * 32768 + 3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto source = std::make_unique<ProbeSource>(data, 32768, false);
    ProbeSource* probe = source.get();
    ConcurrentBodyStream first(std::move(source), {}, &producer);
    // While the shared thread works on `first`, a second body runs on its own thread.
    ConcurrentBodyStream second(std::make_unique<ProbeSource>(data, 32768, false), {}, &producer);
    EXPECT_TRUE(second.has_producer_thread());
    EXPECT_EQ(PullAll(&second, 32768).bytes, data);
    EXPECT_EQ(PullAll(&first, 32768).bytes, data);
    EXPECT_NE(probe->last_thread_.load(), GetCurrentThreadId());
  }
  {
    // Abandoned after one piece: destruction takes the thread back.
    ConcurrentBodyStream partial(std::make_unique<ProbeSource>(data, 32768, false), {}, &producer);
    std::vector<uint8_t> buffer(32768);
    ASSERT_EQ(partial.ReadChunk(buffer.data(), buffer.size()), 32768);
  }
  ConcurrentBodyStream last(std::make_unique<ProbeSource>(data, 32768, false), {}, &producer);
  EXPECT_EQ(PullAll(&last, 32768).bytes, data);
}

// The upload's own body: a gzip stream, read as the transport reads it, gives exactly
// the bytes and the chunk sizes of the same gzip stream read on one thread.
TEST(ConcurrentBodyStreamTest, GzipBodyIsTheSameMemberInTheSameChunks) {
  const std::string data = DumpLike(3 * 1024 * 1024 + 123);
  GzipBodyStream direct(std::make_unique<ProbeSource>(data, 4096, false));
  const Pulled expected = PullAll(&direct, 32768);
  ConcurrentBodyStream concurrent(
      std::make_unique<GzipBodyStream>(std::make_unique<ProbeSource>(data, 4096, false)), {});
  const Pulled pulled = PullAll(&concurrent, 32768);
  EXPECT_EQ(pulled.bytes, expected.bytes);
  EXPECT_EQ(pulled.pieces, expected.pieces);
  EXPECT_GT(expected.pieces.size(), 3u);
}

// The source runs on the producer thread, which reads ahead at most the ring's worth
// while nobody takes the bytes: memory stays at the ring whatever the body's size.
TEST(ConcurrentBodyStreamTest, ProducerRunsAheadByTheRingAtMost) {
  const std::string data = DumpLike(64 * 32768);
  auto source = std::make_unique<ProbeSource>(data, 32768, false);
  ProbeSource* probe = source.get();
  ConcurrentBodyStream stream(std::move(source), {});
  std::vector<uint8_t> buffer(32768);
  ASSERT_EQ(stream.ReadChunk(buffer.data(), buffer.size()), 32768);
  // Let the producer fill whatever it may.
  Sleep(300);
  const uint64_t ring = ConcurrentBodyStream::kBufferCount * ConcurrentBodyStream::kBufferSize;
  EXPECT_LE(probe->given_.load(), 32768 + ring);
  EXPECT_GE(probe->given_.load(), ring) << "the producer did not fill the ring";
  EXPECT_NE(probe->last_thread_.load(), GetCurrentThreadId());
  // And the rest still arrives intact.
  const Pulled rest = PullAll(&stream, 32768);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()) + rest.bytes, data);
}

// A source error reaches the reader as -1, after the bytes before it, and stays.
TEST(ConcurrentBodyStreamTest, SourceErrorIsPassedOnAndStays) {
  struct Case {
    size_t size;
  };
  const Case cases[] = {{0}, {100}, {32768}, {5 * 32768 + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    const std::string data = DumpLike(c.size);
    ConcurrentBodyStream stream(std::make_unique<ProbeSource>(data, 32768, true), {});
    const Pulled pulled = PullAll(&stream, 32768);
    ASSERT_FALSE(pulled.pieces.empty());
    EXPECT_EQ(pulled.pieces.back(), -1);
    EXPECT_EQ(data.compare(0, pulled.bytes.size(), pulled.bytes), 0);
    uint8_t byte;
    EXPECT_EQ(stream.ReadChunk(&byte, 1), -1);
  }
}

// Asked to stop, a reader waiting for a slow producer gets -1 within about the check
// interval, with the message, and every later call too; destruction does not wait for
// the source's end.
TEST(ConcurrentBodyStreamTest, StopEndsTheBodyWhileTheProducerIsSlow) {
  kestrel_test::LogCapture log;
  std::atomic<bool> stop{false};
  // 200 pieces of 1 KiB, 100 ms each: 20 s for the whole source.
  auto stream = std::make_unique<ConcurrentBodyStream>(
      std::make_unique<ProbeSource>(DumpLike(200 * 1024), 1024, false, 100),
      [&stop] { return stop.load(); });
  std::vector<uint8_t> buffer(32768);
  const ULONGLONG start = GetTickCount64();
  base::win::ScopedHandle stopper(CreateThread(
      nullptr, 0,
      [](void* flag) -> DWORD {
        Sleep(500);
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return 0;
      },
      &stop, 0, nullptr));
  ASSERT_TRUE(stopper.is_valid());
  EXPECT_EQ(stream->ReadChunk(buffer.data(), buffer.size()), -1);
  const ULONGLONG stopped = GetTickCount64() - start;
  EXPECT_GE(stopped, 400u);
  EXPECT_LE(stopped, 2000u);
  EXPECT_EQ(stream->ReadChunk(buffer.data(), buffer.size()), -1);
  stream.reset();
  EXPECT_LE(GetTickCount64() - start, 3000u) << "destruction waited for the source";
  EXPECT_TRUE(log.Contains("upload body stopped")) << log.Text();
  WaitForSingleObject(stopper.get(), INFINITE);
}

}  // namespace
}  // namespace faultbay
