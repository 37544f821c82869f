// Recognising accepted ntdll service stubs and building the patch over one.
#include "sandbox/win/src/interception/service_stub_forms.h"

#include <initializer_list>

namespace sandbox {
namespace {

// True when `stub` holds `bytes` at `offset`.
bool HasAt(std::span<const uint8_t, kServiceStubSize> stub, size_t offset,
           std::initializer_list<uint8_t> bytes) {
  if (offset + bytes.size() > stub.size()) return false;
  size_t i = offset;
  for (uint8_t b : bytes) {
    if (stub[i++] != b) return false;
  }
  return true;
}

// mov r10, rcx; mov eax, imm32 (the immediate follows).
constexpr std::initializer_list<uint8_t> kMovR10RcxMovEax = {0x4C, 0x8B, 0xD1, 0xB8};

}  // namespace

ServiceStubForm ClassifyServiceStub(std::span<const uint8_t, kServiceStubSize> stub) {
  if (HasAt(stub, 0, kMovR10RcxMovEax) && HasAt(stub, 8, {0x0F, 0x05}) &&
      HasAt(stub, 10, {0xC3})) {
    return ServiceStubForm::kA;
  }
  // mov [rsp+8], rcx; mov [rsp+16], rdx; mov [rsp+24], r8; mov [rsp+32], r9.
  if (HasAt(stub, 0,
            {0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10, 0x4C, 0x89, 0x44,
             0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20}) &&
      HasAt(stub, 20, kMovR10RcxMovEax)) {
    return ServiceStubForm::kB;
  }
  if (HasAt(stub, 0, kMovR10RcxMovEax) && HasAt(stub, 8, {0xF6, 0x04, 0x25}) &&
      HasAt(stub, 16, {0x75, 0x03}) && HasAt(stub, 18, {0x0F, 0x05}) &&
      HasAt(stub, 20, {0xC3}) && HasAt(stub, 23, {0xC3})) {
    return ServiceStubForm::kC;
  }
  return ServiceStubForm::kNone;
}

std::array<uint8_t, kServicePatchSize> ServicePatchBytes(uint64_t interceptor_address) {
  std::array<uint8_t, kServicePatchSize> patch = {};
  patch[0] = 0x48;  // mov rax, imm64
  patch[1] = 0xB8;
  for (int i = 0; i < 8; ++i) patch[2 + i] = static_cast<uint8_t>(interceptor_address >> (8 * i));
  patch[10] = 0xFF;  // jmp rax
  patch[11] = 0xE0;
  return patch;
}

}  // namespace sandbox
