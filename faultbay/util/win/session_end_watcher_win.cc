// The session-end watcher's thread, hidden window and window procedure.
#include "faultbay/util/win/session_end_watcher_win.h"

#include "base/logging.h"

namespace faultbay {

namespace {

constexpr wchar_t kWindowClassName[] = L"faultbay_SessionEndWatcher";

// Manual reset keeps the event signalled after the first waiter, so a caller can use WaitForStart
// and StopAndWait can still wait on the same event later.
[[nodiscard]] HANDLE CreateManualResetEvent() {
  HANDLE event = CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE,
                              nullptr);
  if (!event) PLOG(ERROR) << "CreateEvent";
  return event;
}

void SignalEvent(HANDLE event) {
  if (event && !SetEvent(event)) PLOG(ERROR) << "SetEvent";
}

}  // namespace

SessionEndWatcher::SessionEndWatcher()
    : started_(CreateManualResetEvent()), stopped_(CreateManualResetEvent()) {
  // The events are created in the initializer list, before the thread that signals them starts.
  HANDLE thread = CreateThread(nullptr, 0, &SessionEndWatcher::ThreadMain, this, 0, nullptr);
  if (!thread) PLOG(FATAL) << "CreateThread";
  thread_.Set(thread);
}

SessionEndWatcher::~SessionEndWatcher() { StopAndWait(); }

void SessionEndWatcher::WaitForStart() {
  if (started_.is_valid() && WaitForSingleObject(started_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject";
  }
}

void SessionEndWatcher::WaitForStop() {
  if (stopped_.is_valid() && WaitForSingleObject(stopped_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject";
  }
}

// The second call returns at once, as when a subclass destructor has already stopped the thread
// and the base destructor calls again. It must not run on the watcher's own thread, for instance
// from OnSessionEnd, because it would wait for itself to exit.
void SessionEndWatcher::StopAndWait() {
  if (stopped_and_joined_) return;
  stopped_and_joined_ = true;
  // The window must exist (or have failed) before it can be told to close.
  WaitForStart();
  if (HWND window = window_.load()) {
    // Posted because only the thread that created a window may destroy it: DefWindowProcW answers
    // WM_CLOSE with DestroyWindow on the watcher's thread. If the window has already closed
    // itself, window_ is null and only the join remains.
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) PLOG(ERROR) << "PostMessage";
  }
  if (thread_.is_valid() && WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
  thread_.Close();
}

DWORD WINAPI SessionEndWatcher::ThreadMain(void* self) {
  static_cast<SessionEndWatcher*>(self)->ThreadBody();
  return 0;
}

void SessionEndWatcher::ThreadBody() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &SessionEndWatcher::WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClassName;
  // Registration fails while another watcher in this process still holds the class name. Both
  // events are then signalled so that no wait hangs.
  ATOM atom = RegisterClassW(&window_class);
  if (!atom) {
    PLOG(ERROR) << "RegisterClass";
    SignalEvent(started_.get());
    SignalEvent(stopped_.get());
    return;
  }

  // A top-level window, hidden (no WS_VISIBLE) and without size: the session-end
  // broadcast is sent to top-level windows only.
  HWND window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom)),
                                nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
  if (!window) {
    PLOG(ERROR) << "CreateWindow";
    SignalEvent(started_.get());
  } else {
    // Stored before started_ is signalled, so a caller returning from WaitForStart sees the
    // handle.
    window_.store(window);
    SignalEvent(started_.get());
    MSG message;
    // The loop ends through window_, not WM_QUIT: dispatching WM_CLOSE destroys the window,
    // WM_DESTROY clears window_, and this test stops before GetMessageW is given a dead handle.
    while (HWND current = window_.load()) {
      BOOL result = GetMessageW(&message, current, 0, 0);
      if (result == 0) break;
      if (result == -1) {
        // A window destroyed while GetMessageW was waiting also yields -1; that is a normal end
        // and isn't logged.
        if (IsWindow(current)) PLOG(ERROR) << "GetMessage";
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  SignalEvent(stopped_.get());
  // Non-null only if the loop broke off before WM_DESTROY cleared it.
  if (HWND left = window_.exchange(nullptr)) {
    if (!DestroyWindow(left)) PLOG(ERROR) << "DestroyWindow";
  }
  // Must follow DestroyWindow, since a class with open windows can't be unregistered.
  if (!UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(atom)), instance)) {
    PLOG(ERROR) << "UnregisterClass";
  }
}

LRESULT CALLBACK SessionEndWatcher::WindowProc(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  // Zero is both a valid stored value and the failure result, so the last error is cleared first
  // to tell them apart.
  SetLastError(ERROR_SUCCESS);
  auto* self =
      reinterpret_cast<SessionEndWatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) {
    if (GetLastError() != ERROR_SUCCESS) PLOG(ERROR) << "GetWindowLongPtr";
    // Messages that arrive before WM_CREATE find no object and get default handling.
    // lpCreateParams is the `this` given to CreateWindowExW.
    if (message == WM_CREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetLastError(ERROR_SUCCESS);
      if (!SetWindowLongPtrW(window, GWLP_USERDATA,
                             reinterpret_cast<LONG_PTR>(create->lpCreateParams)) &&
          GetLastError() != ERROR_SUCCESS) {
        PLOG(ERROR) << "SetWindowLongPtr";
      }
    }
  } else if (message == WM_DESTROY) {
    SetLastError(ERROR_SUCCESS);
    if (!SetWindowLongPtrW(window, GWLP_USERDATA, 0) && GetLastError() != ERROR_SUCCESS) {
      PLOG(ERROR) << "SetWindowLongPtr";
    }
    // Ends the message loop.
    self->window_.store(nullptr);
  } else if (message == WM_ENDSESSION && wparam) {
    // wParam 0 means the end of the session was cancelled: nothing to record.
    self->OnSessionEnd();
    // Posted, not sent, so WM_ENDSESSION is answered before the window goes away.
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) PLOG(ERROR) << "PostMessage";
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace faultbay
