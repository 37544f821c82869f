// Whether the calling thread holds the process's loader lock. Work that may create
// threads or load modules (pipe creation with security descriptors, process launch)
// must not run under it: it would deadlock against the loader or another thread's
// DllMain.
#ifndef FAULTBAY_UTIL_WIN_LOADER_LOCK_WIN_H_
#define FAULTBAY_UTIL_WIN_LOADER_LOCK_WIN_H_

namespace faultbay {

// True when the owner of the PEB's loader lock is the current thread.
bool IsCurrentThreadLoaderLockOwner();

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_LOADER_LOCK_WIN_H_
