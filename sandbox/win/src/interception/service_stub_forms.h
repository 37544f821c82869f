// The ntdll service stubs that the broker accepts to patch, and the 16 bytes it puts
// over one. Pure bytes; the installer reads the stub from the child and writes the
// patch (interception_installer_win.h).
//
// A stub is copied whole (32 bytes) into the child's thunk block and must run the
// system call by itself from there, so only forms that need none of ntdll's bytes
// beyond the first 32 are accepted:
//   A  mov r10, rcx; mov eax, imm32; syscall; ret
//   B  the four argument registers spilled to the stack, then form A's start
//   C  mov r10, rcx; mov eax, imm32; test byte ptr [abs32], imm8; jne +3; syscall;
//      ret; ...; ret (the system-call dispatch through a shared-data flag)
//
//   std::array<uint8_t, kServiceStubSize> stub = ...;  // read from the child
//   if (ClassifyServiceStub(stub) == ServiceStubForm::kNone) ... refuse ...
//   std::array<uint8_t, kServicePatchSize> patch = ServicePatchBytes(interceptor);
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_STUB_FORMS_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_STUB_FORMS_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>

namespace sandbox {

inline constexpr size_t kServiceStubSize = 32;
inline constexpr size_t kServicePatchSize = 16;

enum class ServiceStubForm { kNone, kA, kB, kC };

// Which accepted form `stub` has (checked in the order A, B, C), or kNone.
ServiceStubForm ClassifyServiceStub(std::span<const uint8_t, kServiceStubSize> stub);

// mov rax, imm64 (the interceptor's address); jmp rax; four zero bytes.
std::array<uint8_t, kServicePatchSize> ServicePatchBytes(uint64_t interceptor_address);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_SERVICE_STUB_FORMS_H_
