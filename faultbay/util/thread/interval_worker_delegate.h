// IntervalWorkerDelegate: the pass that an IntervalWorker (interval_worker_win.h) runs
// on its thread.
//
//   class Uploader : public IntervalWorkerDelegate {
//     void DoPass() override { ... }
//   };
//
// Declared apart from the worker so that the interfaces of its users (the upload and
// pruning threads) need no Windows headers: they hold the worker by pointer.
#ifndef FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_DELEGATE_H_
#define FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_DELEGATE_H_

namespace faultbay {

class IntervalWorkerDelegate {
 public:
  // Runs on the worker thread.
  virtual void DoPass() = 0;

 protected:
  ~IntervalWorkerDelegate() = default;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_DELEGATE_H_
