// The target's evaluation of its copy of the policy rules (offsets, lengths, counts
// all from memory that other code shares). The first bytes choose the tag and the
// request's parameters (a path and two numbers); the rest is the copy, held in a heap
// block of exactly its size. Whatever the bytes, every string the evaluator compares
// must lie inside the copy or inside the path parameter (checked by the comparer it
// is given, besides AddressSanitizer's own view of the block), a match must carry an
// action of the table, and the answer must not change when asked again.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/policy_parameters.h"

namespace {

struct Bounds {
  const uint8_t* copy;
  size_t copy_size;
  const wchar_t* path;
  size_t path_length;
  sandbox::StringComparer inner;
};

bool Inside(const Bounds& b, const wchar_t* text, uint32_t length) {
  const uint8_t* at = reinterpret_cast<const uint8_t*>(text);
  const size_t bytes = size_t{length} * sizeof(wchar_t);
  const bool in_copy = at >= b.copy && bytes <= b.copy_size &&
                       static_cast<size_t>(at - b.copy) <= b.copy_size - bytes;
  const bool in_path = text >= b.path && length <= b.path_length &&
                       static_cast<size_t>(text - b.path) <= b.path_length - length;
  return in_copy || in_path;
}

bool CheckedEqual(const void* context, const wchar_t* a, const wchar_t* b, uint32_t length) {
  const Bounds& bounds = *static_cast<const Bounds*>(context);
  FUZZ_ASSERT(length <= 32767);
  FUZZ_ASSERT(Inside(bounds, a, length));
  FUZZ_ASSERT(Inside(bounds, b, length));
  return bounds.inner.equal(bounds.inner.context, a, b, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  // tag (1 byte), access (4), open-only (4), path length in units (1), path, copy.
  if (size < 10) return 0;
  const uint32_t tag = data[0] % 16;
  uint32_t access, open_only;
  memcpy(&access, data + 1, 4);
  memcpy(&open_only, data + 5, 4);
  size_t path_length = data[9];
  size_t at = 10;
  if (path_length * 2 > size - at) path_length = (size - at) / 2;
  std::unique_ptr<wchar_t[]> path(new wchar_t[path_length ? path_length : 1]);
  memcpy(path.get(), data + at, path_length * 2);
  at += path_length * 2;
  const size_t copy_size = size - at;
  // malloc's blocks are 16-byte aligned, as the evaluator needs, and AddressSanitizer
  // marks the bytes right after the block's exact size as outside it.
  std::unique_ptr<uint8_t, decltype(&free)> storage(
      static_cast<uint8_t*>(malloc(copy_size ? copy_size : 1)), &free);
  uint8_t* copy = storage.get();
  memcpy(copy, data + at, copy_size);
  Bounds bounds = {copy, copy_size, path.get(), path_length, sandbox::PortableStringComparer()};
  const sandbox::StringComparer checked = {&CheckedEqual, &bounds};
  const sandbox::PolicyParameter params[] = {
      sandbox::WideStringParameter(path.get(), path_length), sandbox::UInt32Parameter(&access),
      sandbox::UInt32Parameter(&open_only)};
  const sandbox::ParameterSet set{params, 3};
  const sandbox::EvaluationResult first =
      sandbox::EvaluateTargetRules(copy, copy_size, tag, set, checked);
  if (first.status == sandbox::EvaluationStatus::kMatch) {
    FUZZ_ASSERT(static_cast<uint32_t>(first.action) >= 3 &&
                static_cast<uint32_t>(first.action) <= 8);
  }
  const sandbox::EvaluationResult again =
      sandbox::EvaluateTargetRules(copy, copy_size, tag, set, checked);
  FUZZ_ASSERT(again.status == first.status);
  if (first.status == sandbox::EvaluationStatus::kMatch) {
    FUZZ_ASSERT(again.action == first.action && again.constant == first.constant);
  }
  const bool ask = sandbox::AskBrokerFromRules(copy, copy_size, tag, set, checked);
  FUZZ_ASSERT(ask == (first.status == sandbox::EvaluationStatus::kMatch &&
                      first.action == sandbox::PolicyAction::kAskBroker));
  return 0;
}
