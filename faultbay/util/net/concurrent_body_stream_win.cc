// The producer thread and the ring of buffers behind ConcurrentBodyStream.
#include "faultbay/util/net/concurrent_body_stream_win.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/win/windows_include.h"

namespace faultbay {

namespace {

// How long ReadChunk waits for the producer before it asks the stop check again.
constexpr absl::Duration kStopCheckInterval = absl::Milliseconds(50);
constexpr size_t kProducerStackSize = 256 * 1024;

}  // namespace

BodyProducerThread::BodyProducerThread() {
  // A small stack: the producer runs zlib and a file read.
  thread_.Set(CreateThread(nullptr, kProducerStackSize, &BodyProducerThread::ThreadMain, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread_.is_valid()) PLOG(WARNING) << "CreateThread";
}

BodyProducerThread::~BodyProducerThread() {
  if (!thread_.is_valid()) return;
  {
    absl::MutexLock lock(&lock_);
    quit_ = true;
  }
  if (WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
}

unsigned long __stdcall BodyProducerThread::ThreadMain(void* self) {
  static_cast<BodyProducerThread*>(self)->Run();
  return 0;
}

bool BodyProducerThread::HasWork() const { return quit_ || job_ != nullptr; }

void BodyProducerThread::Run() {
  for (;;) {
    ConcurrentBodyStream* job;
    {
      absl::MutexLock lock(&lock_);
      lock_.Await(absl::Condition(this, &BodyProducerThread::HasWork));
      if (quit_) return;
      job = job_;
    }
    job->Produce();
    absl::MutexLock lock(&lock_);
    job_ = nullptr;
  }
}

void BodyProducerThread::WaitUntilDone(ConcurrentBodyStream* stream) {
  absl::MutexLock lock(&lock_);
  waited_for_ = stream;
  lock_.Await(absl::Condition(this, &BodyProducerThread::WaitedForIsDone));
  waited_for_ = nullptr;
}

bool BodyProducerThread::WaitedForIsDone() const { return job_ != waited_for_; }

bool BodyProducerThread::Post(ConcurrentBodyStream* stream) {
  if (!thread_.is_valid()) return false;
  absl::MutexLock lock(&lock_);
  if (quit_ || job_ != nullptr) return false;
  job_ = stream;
  return true;
}

ConcurrentBodyStream::ConcurrentBodyStream(std::unique_ptr<HttpBodyStream> source,
                                           StopCheck stop, BodyProducerThread* producer)
    : source_(std::move(source)), stop_(std::move(stop)), ring_(new Buffer[kBufferCount]) {
  // Started at once: the ring fills while the request's head goes out and is answered.
  if (producer && producer->Post(this)) {
    producer_ = producer;
    concurrent_ = true;
    return;
  }
  thread_.Set(CreateThread(nullptr, kProducerStackSize, &ConcurrentBodyStream::ThreadMain, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  // Without a second thread the body is still sent, only without the overlap.
  if (!thread_.is_valid()) PLOG(WARNING) << "CreateThread";
  concurrent_ = thread_.is_valid();
}

ConcurrentBodyStream::~ConcurrentBodyStream() {
  if (!concurrent_) return;
  abandon_.store(true);
  // The producer is at most one piece of the source away from seeing it.
  {
    absl::MutexLock lock(&lock_);
    cancelled_ = true;
  }
  if (producer_) {
    // The shared thread lets go of the stream only after its last touch of it.
    producer_->WaitUntilDone(this);
  } else if (WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
}

bool ConcurrentBodyStream::ProducerMayGoOn() const {
  return cancelled_ || full_count_ < kBufferCount;
}

bool ConcurrentBodyStream::ConsumerMayGoOn() const {
  return full_count_ > 0 || source_end_ != SourceEnd::kNotYet;
}

bool ConcurrentBodyStream::StopAsked() { return stop_ && stop_(); }

unsigned long __stdcall ConcurrentBodyStream::ThreadMain(void* self) {
  static_cast<ConcurrentBodyStream*>(self)->Produce();
  return 0;
}

size_t ConcurrentBodyStream::FillFromSource(uint8_t* buffer, size_t size, HttpBodyRead* last) {
  size_t filled = 0;
  *last = 1;
  while (filled < size) {
    // A slow source must not hold up a stop by a whole buffer.
    if (abandon_.load(std::memory_order_relaxed)) break;
    const HttpBodyRead read = source_->ReadChunk(buffer + filled, size - filled);
    if (read <= 0) {
      *last = read;
      break;
    }
    filled += static_cast<size_t>(read);
  }
  return filled;
}

void ConcurrentBodyStream::Produce() {
  for (;;) {
    size_t index;
    {
      absl::MutexLock lock(&lock_);
      lock_.Await(absl::Condition(this, &ConcurrentBodyStream::ProducerMayGoOn));
      if (cancelled_) return;
      index = (first_full_ + full_count_) % kBufferCount;
    }
    // The buffer past the full ones belongs to this thread until it is counted full.
    Buffer& buffer = ring_[index];
    HttpBodyRead last = 1;
    buffer.size = FillFromSource(buffer.data, kBufferSize, &last);
    absl::MutexLock lock(&lock_);
    if (buffer.size > 0) ++full_count_;
    if (last == 0) {
      source_end_ = SourceEnd::kEnd;
      return;
    }
    if (last < 0) {
      source_end_ = SourceEnd::kError;
      return;
    }
  }
}

HttpBodyRead ConcurrentBodyStream::ReadDirect(uint8_t* buffer, size_t max_size) {
  HttpBodyRead last = 1;
  const size_t placed = FillFromSource(buffer, max_size, &last);
  if (last < 0) {
    failed_ = true;
    return -1;
  }
  if (placed == 0) finished_ = true;
  return static_cast<HttpBodyRead>(placed);
}

HttpBodyRead ConcurrentBodyStream::ReadChunk(uint8_t* buffer, size_t max_size) {
  if (failed_) return -1;
  if (finished_ || max_size == 0) return 0;
  size_t placed = 0;
  while (placed < max_size) {
    if (StopAsked()) {
      LOG(WARNING) << "upload body stopped";
      failed_ = true;
      if (concurrent_) {
        abandon_.store(true);
        absl::MutexLock lock(&lock_);
        cancelled_ = true;
      }
      return -1;
    }
    if (!concurrent_) {
      const HttpBodyRead read = ReadDirect(buffer + placed, max_size - placed);
      if (read < 0) return -1;
      if (read == 0) break;
      placed += static_cast<size_t>(read);
      continue;
    }

    Buffer* current = nullptr;
    {
      absl::MutexLock lock(&lock_);
      (void)lock_.AwaitWithTimeout(
          absl::Condition(this, &ConcurrentBodyStream::ConsumerMayGoOn), kStopCheckInterval);
      if (full_count_ > 0) {
        current = &ring_[first_full_];
      } else if (source_end_ == SourceEnd::kError) {
        failed_ = true;
        return -1;
      } else if (source_end_ == SourceEnd::kEnd) {
        finished_ = placed == 0;
        break;
      }
    }
    if (!current) continue;  // the producer is still at work: ask the stop check again

    // The first full buffer belongs to this side until it is given back.
    const size_t n = std::min(current->size - read_offset_, max_size - placed);
    memcpy(buffer + placed, current->data + read_offset_, n);
    placed += n;
    read_offset_ += n;
    if (read_offset_ == current->size) {
      read_offset_ = 0;
      absl::MutexLock lock(&lock_);
      first_full_ = (first_full_ + 1) % kBufferCount;
      --full_count_;
    }
  }
  return static_cast<HttpBodyRead>(placed);
}

}  // namespace faultbay
