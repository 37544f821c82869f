#include "sandbox/win/src/interception/service_stub_forms.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

using Stub = std::array<uint8_t, kServiceStubSize>;

// `bytes` from offset 0, the rest filled with int3.
Stub MakeStub(std::vector<uint8_t> bytes) {
  Stub stub;
  stub.fill(0xCC);
  for (size_t i = 0; i < bytes.size() && i < stub.size(); ++i) stub[i] = bytes[i];
  return stub;
}

// mov r10, rcx; mov eax, 0x26; syscall; ret.
const Stub kFormA = MakeStub({0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3});
// The argument registers spilled, then mov r10, rcx; mov eax, 0x26; syscall; ret.
const Stub kFormB = MakeStub({0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10, 0x4C,
                              0x89, 0x44, 0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20, 0x4C, 0x8B,
                              0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3});
// test byte ptr [0x7FFE0308], 1; jne +3; syscall; ret; int 2Eh; ret.
const Stub kFormC = MakeStub({0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
                              0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD,
                              0x2E, 0xC3});
// Form C with the dispatcher call after it, as under Wine.
const Stub kFormCDispatcher = {0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0xF6, 0x04, 0x25,
                               0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05, 0xC3, 0xEB,
                               0x01, 0xC3, 0xFF, 0x14, 0x25, 0x00, 0x10, 0xFE, 0x7F, 0xC3};

Stub With(Stub stub, std::vector<std::pair<size_t, uint8_t>> changes) {
  for (const auto& [offset, value] : changes) stub[offset] = value;
  return stub;
}

TEST(ServiceStubFormsTest, AcceptedFormsAndNearMisses) {
  struct Case {
    const char* name;
    Stub stub;
    ServiceStubForm form;
  };
  Stub patched = MakeStub({});
  const auto patch = ServicePatchBytes(0x140001000);
  std::copy(patch.begin(), patch.end(), patched.begin());
  const Case cases[] = {
      {"A", kFormA, ServiceStubForm::kA},
      {"A, other service number", With(kFormA, {{4, 0xFF}, {5, 0x12}}), ServiceStubForm::kA},
      {"B", kFormB, ServiceStubForm::kB},
      {"C", kFormC, ServiceStubForm::kC},
      {"C with the dispatcher call", kFormCDispatcher, ServiceStubForm::kC},
      {"C, other flag address and mask", With(kFormC, {{11, 0x00}, {15, 0x02}}),
       ServiceStubForm::kC},
      {"A without mov r10, rcx", With(kFormA, {{1, 0x89}}), ServiceStubForm::kNone},
      {"A with mov ecx instead of mov eax", With(kFormA, {{3, 0xB9}}), ServiceStubForm::kNone},
      {"A with int 2Eh instead of syscall", With(kFormA, {{8, 0xCD}, {9, 0x2E}}),
       ServiceStubForm::kNone},
      {"A with ret imm16", With(kFormA, {{10, 0xC2}}), ServiceStubForm::kNone},
      {"B with rdx spilled to the wrong slot", With(kFormB, {{9, 0x18}}), ServiceStubForm::kNone},
      {"B with the last spill from r8", With(kFormB, {{17, 0x44}}), ServiceStubForm::kNone},
      {"B without mov eax", With(kFormB, {{23, 0x90}}), ServiceStubForm::kNone},
      {"C with test word", With(kFormC, {{8, 0xF7}}), ServiceStubForm::kNone},
      {"C with jne +4", With(kFormC, {{17, 0x04}}), ServiceStubForm::kNone},
      {"C with je", With(kFormC, {{16, 0x74}}), ServiceStubForm::kNone},
      {"C without syscall", With(kFormC, {{18, 0x90}, {19, 0x90}}), ServiceStubForm::kNone},
      {"C without the first ret", With(kFormC, {{20, 0x90}}), ServiceStubForm::kNone},
      {"C without the second ret", With(kFormC, {{23, 0x90}}), ServiceStubForm::kNone},
      {"already hooked (jmp rel32)", MakeStub({0xE9, 0x10, 0x20, 0x30, 0x40}),
       ServiceStubForm::kNone},
      {"already patched by us", patched, ServiceStubForm::kNone},
      {"zeros", Stub{}, ServiceStubForm::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyServiceStub(c.stub), c.form);
  }
}

TEST(ServiceStubFormsTest, PatchIsMovRaxJmpRax) {
  const std::array<uint8_t, kServicePatchSize> expected = {
      0x48, 0xB8, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xFF, 0xE0, 0, 0, 0, 0};
  EXPECT_EQ(ServicePatchBytes(0x0123456789ABCDEF), expected);
}

}  // namespace
}  // namespace sandbox
