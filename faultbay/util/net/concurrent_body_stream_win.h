// ConcurrentBodyStream: produces a body stream's bytes on a thread of its own while the
// caller sends the bytes produced before them.
//
// Compressing a dump and writing it to the network take about as long as each other,
// and on one thread they take turns. Wrapped in this stream, the source (the gzip
// body) is pulled by one producer thread into a fixed ring of buffers, and ReadChunk
// hands out what the producer has filled, so that compression and sending overlap:
//
//   auto body = std::make_unique<ConcurrentBodyStream>(
//       builder.BuildBody(), [worker] { return !worker->is_running(); });
//   http->SetBodyStream(std::move(body));
//
// The bytes are exactly the source's, and every ReadChunk fills the caller's buffer
// completely unless the body ends (as the gzip and composite streams do), so chunk
// boundaries on the wire stay where they were. Memory is the ring (kBufferCount
// buffers of kBufferSize bytes) plus the source's own state, whatever the body's size.
//
// The producer starts with the stream, so that the ring fills while the request's
// head is sent and answered. A source error is passed on as -1 once
// the bytes before it were handed out. The stop check is asked while ReadChunk waits
// for the producer and before each piece: once it says stop, ReadChunk logs "upload
// body stopped" and returns -1 from then on, and the producer ends after the piece it
// is working on. Destruction stops the producer and waits for it.
//
// Threads: ReadChunk and destruction on one thread (the sender's); the source and the
// stop check's captured state are used on the producer thread too (the stop check
// itself only on the caller's thread).
#ifndef FAULTBAY_UTIL_NET_CONCURRENT_BODY_STREAM_WIN_H_
#define FAULTBAY_UTIL_NET_CONCURRENT_BODY_STREAM_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/util/net/http_body.h"

namespace faultbay {

class ConcurrentBodyStream;

// A long-lived thread that produces bodies for ConcurrentBodyStream, one at a time, so
// that an uploader that keeps one does not start a thread (and, under Wine, commit a
// whole stack) per report. Destroy it only after every stream that used it.
class BodyProducerThread {
 public:
  // Starts the thread; without it (logged) the streams start their own.
  BodyProducerThread();
  BodyProducerThread(const BodyProducerThread&) = delete;
  BodyProducerThread& operator=(const BodyProducerThread&) = delete;
  ~BodyProducerThread();

 private:
  friend class ConcurrentBodyStream;

  static unsigned long __stdcall ThreadMain(void* self);
  void Run();
  // Hands `stream` to the thread; false when there is no thread or it is busy.
  [[nodiscard]] bool Post(ConcurrentBodyStream* stream);
  // Returns once the thread no longer works on `stream`.
  void WaitUntilDone(ConcurrentBodyStream* stream);
  bool HasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool WaitedForIsDone() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  absl::Mutex lock_;
  ConcurrentBodyStream* job_ ABSL_GUARDED_BY(lock_) = nullptr;
  bool quit_ ABSL_GUARDED_BY(lock_) = false;
  ConcurrentBodyStream* waited_for_ ABSL_GUARDED_BY(lock_) = nullptr;
  base::win::ScopedHandle thread_;
};

class ConcurrentBodyStream final : public HttpBodyStream {
 public:
  // True when the body should be abandoned (the upload thread is stopping).
  using StopCheck = std::function<bool()>;

  // 256 KiB in all: enough to carry the producer over the sender's pauses (a busy
  // machine deschedules it for milliseconds at a time) without holding much memory.
  static constexpr size_t kBufferCount = 8;
  static constexpr size_t kBufferSize = 32768;

  // `stop` may be empty: never stop. With a free `producer` the body is produced on that
  // thread, otherwise on one of the stream's own.
  ConcurrentBodyStream(std::unique_ptr<HttpBodyStream> source, StopCheck stop,
                       BodyProducerThread* producer = nullptr);
  ConcurrentBodyStream(const ConcurrentBodyStream&) = delete;
  ConcurrentBodyStream& operator=(const ConcurrentBodyStream&) = delete;
  ~ConcurrentBodyStream() override;

  [[nodiscard]] HttpBodyRead ReadChunk(uint8_t* buffer, size_t max_size) override;

  // Whether another thread produces the body (false when no thread could be had: the
  // source is then pulled on the caller's thread).
  bool has_producer_thread() const { return concurrent_; }

 private:
  struct Buffer {
    uint8_t data[kBufferSize];
    size_t size = 0;
  };

  friend class BodyProducerThread;

  static unsigned long __stdcall ThreadMain(void* self);
  void Produce();
  // Fills `buffer` from the source until it is full or the source ends; the source's
  // result of the last call (0 at the end, -1 on an error) in `last`.
  size_t FillFromSource(uint8_t* buffer, size_t size, HttpBodyRead* last);
  [[nodiscard]] HttpBodyRead ReadDirect(uint8_t* buffer, size_t max_size);
  bool StopAsked();
  // The two sides' wait conditions.
  bool ProducerMayGoOn() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool ConsumerMayGoOn() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  enum class SourceEnd { kNotYet, kEnd, kError };

  const std::unique_ptr<HttpBodyStream> source_;
  const StopCheck stop_;
  const std::unique_ptr<Buffer[]> ring_;

  absl::Mutex lock_;
  // Buffers [first_full_, first_full_ + full_count_) (mod kBufferCount) hold bytes.
  size_t first_full_ ABSL_GUARDED_BY(lock_) = 0;
  size_t full_count_ ABSL_GUARDED_BY(lock_) = 0;
  SourceEnd source_end_ ABSL_GUARDED_BY(lock_) = SourceEnd::kNotYet;
  bool cancelled_ ABSL_GUARDED_BY(lock_) = false;
  // The same, read by the producer between two pieces of the source.
  std::atomic<bool> abandon_{false};

  // The caller's side only.
  size_t read_offset_ = 0;  // into the first full buffer
  bool concurrent_ = false;
  BodyProducerThread* producer_ = nullptr;  // the shared thread producing this body
  bool failed_ = false;
  bool finished_ = false;
  base::win::ScopedHandle thread_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_NET_CONCURRENT_BODY_STREAM_WIN_H_
