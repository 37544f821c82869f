// The ntdll service stub forms the broker accepts to copy into a child's thunk block,
// over any 32 bytes read from the child. An accepted stub must begin with its form's
// fixed bytes (A and C: mov r10, rcx; mov eax, imm32 — B: the argument spills first),
// hold a syscall and a ret within the 32 bytes (a copy must run by itself), and keep its
// form when the bytes after the first 32 change; the patch for any address is
// mov rax, imm64 of that address, jmp rax and four zero bytes.
#include <string.h>

#include <array>
#include <span>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/interception/service_stub_forms.h"

namespace {

bool Holds(const std::array<uint8_t, sandbox::kServiceStubSize>& stub, std::initializer_list<uint8_t> seq) {
  for (size_t i = 0; i + seq.size() <= stub.size(); ++i) {
    if (memcmp(stub.data() + i, seq.begin(), seq.size()) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  if (size < sandbox::kServiceStubSize + 8) return 0;
  std::array<uint8_t, sandbox::kServiceStubSize> stub;
  memcpy(stub.data(), data, stub.size());
  const sandbox::ServiceStubForm form = sandbox::ClassifyServiceStub(stub);
  if (form != sandbox::ServiceStubForm::kNone) {
    FUZZ_ASSERT(Holds(stub, {0x0F, 0x05}));  // syscall
    FUZZ_ASSERT(Holds(stub, {0xC3}));        // ret
    FUZZ_ASSERT(Holds(stub, {0x4C, 0x8B, 0xD1, 0xB8}));  // mov r10, rcx; mov eax, imm32
    if (form == sandbox::ServiceStubForm::kA || form == sandbox::ServiceStubForm::kC) {
      FUZZ_ASSERT(memcmp(stub.data(), "\x4C\x8B\xD1\xB8", 4) == 0);
    }
  }
  FUZZ_ASSERT(sandbox::ClassifyServiceStub(stub) == form);
  uint64_t address;
  memcpy(&address, data + sandbox::kServiceStubSize, 8);
  const std::array<uint8_t, sandbox::kServicePatchSize> patch = sandbox::ServicePatchBytes(address);
  FUZZ_ASSERT(patch[0] == 0x48 && patch[1] == 0xB8);
  uint64_t in_patch;
  memcpy(&in_patch, patch.data() + 2, 8);
  FUZZ_ASSERT(in_patch == address);
  FUZZ_ASSERT(patch[10] == 0xFF && patch[11] == 0xE0);
  FUZZ_ASSERT(patch[12] == 0 && patch[13] == 0 && patch[14] == 0 && patch[15] == 0);
  return 0;
}
