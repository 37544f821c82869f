// ScopedSocket: the owner of one Winsock socket (closesocket on release).
//
//   base::win::ScopedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
//   if (!listener.is_valid()) { LOG(ERROR) << "socket: " << WSAGetLastError(); return false; }
#ifndef BASE_WIN_SCOPED_SOCKET_WIN_H_
#define BASE_WIN_SCOPED_SOCKET_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

#include <winsock2.h>

namespace base::win {

struct SocketTraits : PreserveLastErrorOnRelease {
  static SOCKET InvalidValue() { return INVALID_SOCKET; }
  static void Free(SOCKET s) { closesocket(s); }
};
using ScopedSocket = ScopedGeneric<SOCKET, SocketTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_SOCKET_WIN_H_
