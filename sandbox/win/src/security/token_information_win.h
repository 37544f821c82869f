// Reading a token's information classes through PlatformCalls, into owned buffers.
//
//   std::optional<TokenInformation> groups = ReadTokenInformation(token, TokenGroups);
//   const TOKEN_GROUPS* g = groups->as<TOKEN_GROUPS>();
#ifndef SANDBOX_WIN_SRC_SECURITY_TOKEN_INFORMATION_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_TOKEN_INFORMATION_WIN_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox {

class TokenInformation {
 public:
  explicit TokenInformation(size_t size) : buffer_((size + 7) / 8) {}
  void* data() { return buffer_.data(); }
  template <typename T>
  const T* as() const {
    return reinterpret_cast<const T*>(buffer_.data());
  }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(buffer_.data());
  }

 private:
  std::vector<uint64_t> buffer_;  // 8-byte aligned, as the structures need
};

// The information of class `info_class`, or nullopt (logged) when the call failed.
[[nodiscard]] std::optional<TokenInformation> ReadTokenInformation(
    HANDLE token, TOKEN_INFORMATION_CLASS info_class);

// The token's user SID.
[[nodiscard]] std::optional<Sid> TokenUserSid(HANDLE token);
// The token's logon SID; nullopt with *error = ERROR_NOT_FOUND when it has none, or
// the call's error.
[[nodiscard]] std::optional<Sid> TokenLogonSid(HANDLE token, DWORD* error);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_TOKEN_INFORMATION_WIN_H_
