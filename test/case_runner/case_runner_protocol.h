// The records that cross the loopback connection between the host-side case client
// (case_client.py, a Python program on Linux) and the case runner (a Windows program of
// the test session). One connection carries one case:
//
//   client -> runner   RequestHeader, then `body_size` bytes of fields, each a
//                      FieldHeader and `length` bytes: the session's token, the
//                      program's path, every argument (the first is the program's
//                      name as the child sees it), the working directory, and the
//                      environment changes (NAME=VALUE to set, NAME to remove), all
//                      UTF-8.
//   runner -> client   FrameHeader and `length` bytes, any number of times: output of
//                      the case (standard output and error as they come), Started with
//                      its process id, then exactly one Exited (the full 32-bit exit
//                      code) or Failed (a UTF-8 message; the case did not start).
//
// Everything is little-endian. The runner bounds what it reads (kMaxBodySize,
// kMaxFieldCount) and drops a connection whose request does not parse.
#ifndef TEST_CASE_RUNNER_CASE_RUNNER_PROTOCOL_H_
#define TEST_CASE_RUNNER_CASE_RUNNER_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

namespace kestrel_test::case_runner {

inline constexpr uint32_t kRequestMagic = 0x3152434B;  // "KCR1"
inline constexpr uint32_t kMaxBodySize = 4u << 20;
inline constexpr uint32_t kMaxFieldCount = 65536;

#pragma pack(push, 1)
struct RequestHeader {
  uint32_t magic;
  uint32_t body_size;
};
struct FieldHeader {
  uint32_t kind;  // FieldKind
  uint32_t length;
};
struct FrameHeader {
  uint32_t kind;  // FrameKind
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(RequestHeader) == 8);
static_assert(offsetof(RequestHeader, body_size) == 4);
static_assert(sizeof(FieldHeader) == 8);
static_assert(offsetof(FieldHeader, length) == 4);
static_assert(sizeof(FrameHeader) == 8);
static_assert(offsetof(FrameHeader, length) == 4);

enum class FieldKind : uint32_t {
  kToken = 1,
  kProgram = 2,
  kArgument = 3,
  kWorkingDirectory = 4,
  kSetVariable = 5,
  kRemoveVariable = 6,
};

enum class FrameKind : uint32_t {
  kStdout = 1,
  kStderr = 2,
  kStarted = 3,  // 4 bytes: the case's process id
  kExited = 4,   // 4 bytes: the exit code
  kFailed = 5,   // a message
};

}  // namespace kestrel_test::case_runner

#endif  // TEST_CASE_RUNNER_CASE_RUNNER_PROTOCOL_H_
