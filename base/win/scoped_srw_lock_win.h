// SrwLock: a slim reader/writer lock, and its scoped holds ScopedSrwLock (exclusive)
// and ScopedSharedSrwLock (shared). The lock is a thread-safety capability, so
// members written as ABSL_GUARDED_BY(lock_) are checked by clang's -Wthread-safety.
//
//   base::win::SrwLock lock_;
//   std::vector<Item> items_ ABSL_GUARDED_BY(lock_);
//   ...
//   base::win::ScopedSrwLock hold(&lock_);
//   items_.push_back(item);
//
// An SRW lock is not recursive: a thread must not take it again while it holds it,
// exclusively or shared. It needs no clean-up and may be a constant-initialised
// global.
#ifndef BASE_WIN_SCOPED_SRW_LOCK_WIN_H_
#define BASE_WIN_SCOPED_SRW_LOCK_WIN_H_

#include "absl/base/thread_annotations.h"
#include "base/win/windows_include.h"

namespace base::win {

class ABSL_LOCKABLE SrwLock {
 public:
  constexpr SrwLock() = default;
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { AcquireSRWLockExclusive(&lock_); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { ReleaseSRWLockExclusive(&lock_); }
  void LockShared() ABSL_SHARED_LOCK_FUNCTION() { AcquireSRWLockShared(&lock_); }
  void UnlockShared() ABSL_UNLOCK_FUNCTION() { ReleaseSRWLockShared(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds `lock` exclusively for the scope.
class ABSL_SCOPED_LOCKABLE ScopedSrwLock {
 public:
  explicit ScopedSrwLock(SrwLock* lock) ABSL_EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_->Lock();
  }
  ~ScopedSrwLock() ABSL_UNLOCK_FUNCTION() { lock_->Unlock(); }
  ScopedSrwLock(const ScopedSrwLock&) = delete;
  ScopedSrwLock& operator=(const ScopedSrwLock&) = delete;

 private:
  SrwLock* const lock_;
};

// Holds `lock` shared for the scope.
class ABSL_SCOPED_LOCKABLE ScopedSharedSrwLock {
 public:
  explicit ScopedSharedSrwLock(SrwLock* lock) ABSL_SHARED_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_->LockShared();
  }
  ~ScopedSharedSrwLock() ABSL_UNLOCK_FUNCTION() { lock_->UnlockShared(); }
  ScopedSharedSrwLock(const ScopedSharedSrwLock&) = delete;
  ScopedSharedSrwLock& operator=(const ScopedSharedSrwLock&) = delete;

 private:
  SrwLock* const lock_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_SRW_LOCK_WIN_H_
