// The compiled policy rules: one flat 24,576-byte buffer with the opcode lists of all
// IPC tags, and the target's copy of it.
//
// Layout (little-endian):
//   0    15 x 8  per IPC tag 0..14: the tag's opcode list, or 0 for no rules. In the
//                broker's buffer this is the list's address; in the copy that a target
//                gets (MakeTargetCopyOfCompiledRules) it is the offset from the start
//                of the buffer.
//   120  8       data size: 24,400, the room for opcode lists and strings together
//   128  ...     per tag in ascending order: an opcode count (8 bytes) and that many
//                opcodes; a list of n opcodes occupies 48 * (floor(40 * n / 48) + 1)
//                bytes
//   ...          the strings of the string opcodes, placed downwards from the end of
//                the data area (128 + data size); each opcode refers to its string by
//                the distance from the opcode
//
//   CompiledRulesBuffer rules;           // zero-filled, data size 24,400
//   RuleBuilder builder(&rules);
//   ...AddRule...
//   if (!builder.Compile()) return 69;
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_COMPILED_RULES_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_COMPILED_RULES_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace sandbox {

inline constexpr size_t kCompiledRulesSize = 24576;
inline constexpr uint32_t kCompiledRulesTagCount = 15;
inline constexpr uint64_t kCompiledRulesDataSize = 24400;

#pragma pack(push, 1)
struct CompiledRulesHeader {
  uint64_t entries[kCompiledRulesTagCount];
  uint64_t data_size;
};
#pragma pack(pop)
static_assert(sizeof(CompiledRulesHeader) == 128);
static_assert(offsetof(CompiledRulesHeader, entries) == 0);
static_assert(offsetof(CompiledRulesHeader, data_size) == 120);
inline constexpr uint64_t kCompiledRulesDataOffset = sizeof(CompiledRulesHeader);
static_assert(kCompiledRulesDataOffset + kCompiledRulesDataSize <= kCompiledRulesSize);

// The bytes one opcode list takes, count included.
constexpr uint64_t CompiledListStep(uint64_t opcode_count) {
  return 48 * (40 * opcode_count / 48 + 1);
}

// An owned, 8-byte aligned compiled-rules buffer: zero-filled, with the data size set.
class CompiledRulesBuffer {
 public:
  CompiledRulesBuffer();
  CompiledRulesBuffer(CompiledRulesBuffer&&) noexcept = default;
  CompiledRulesBuffer& operator=(CompiledRulesBuffer&&) noexcept = default;

  uint8_t* data() { return reinterpret_cast<uint8_t*>(storage_.get()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(storage_.get()); }
  static constexpr size_t size() { return kCompiledRulesSize; }

 private:
  std::unique_ptr<uint64_t[]> storage_;
};

// Writes the target's copy of the broker's compiled rules `rules` into `out` (which
// needs kCompiledRulesSize bytes, e.g. the rules area of the shared section): the whole
// buffer, with every non-zero entry turned from an address into an offset. False, with
// a log line and `out` untouched, when `out_size` is too small or an entry does not
// point into `rules`.
[[nodiscard]] bool MakeTargetCopyOfCompiledRules(const uint8_t* rules, uint8_t* out,
                                                 size_t out_size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_COMPILED_RULES_H_
