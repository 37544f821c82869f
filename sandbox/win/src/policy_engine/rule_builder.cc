// Collecting rules per tag and compiling them into the flat buffer.
#include "sandbox/win/src/policy_engine/rule_builder.h"

#include <string.h>

#include <utility>

#include "base/logging.h"

namespace sandbox {

RuleBuilder::RuleBuilder(CompiledRulesBuffer* compiled_rules) : compiled_rules_(compiled_rules) {}

bool RuleBuilder::AddRule(uint32_t tag, RuleProgram rule) {
  if (!rule.done() && !rule.AppendAction()) return false;
  rules_[tag].push_back(std::move(rule));
  return true;
}

bool RuleBuilder::Compile() {
  uint8_t* const out = compiled_rules_->data();
  CompiledRulesHeader header;
  memcpy(&header, out, sizeof(header));
  if (header.data_size > kCompiledRulesSize - kCompiledRulesDataOffset) {
    LOG(ERROR) << "policy compile: data size " << header.data_size << " exceeds the buffer";
    return false;
  }
  // Opcodes grow upwards from the data area's start, strings downwards from its end.
  uint64_t list_start = kCompiledRulesDataOffset;
  uint64_t strings_bottom = kCompiledRulesDataOffset + header.data_size;
  for (const auto& [tag, rules] : rules_) {
    if (tag >= kCompiledRulesTagCount) {
      LOG(ERROR) << "policy compile: IPC tag " << tag << " is out of range";
      return false;
    }
    uint64_t count = 0;
    uint64_t next_opcode = list_start + sizeof(uint64_t);
    if (next_opcode > strings_bottom) {
      LOG(ERROR) << "policy compile: the rules do not fit (tag " << tag << ")";
      return false;
    }
    for (const RuleProgram& rule : rules) {
      for (uint64_t i = 0; i < rule.opcode_count(); ++i) {
        PolicyOpcode op = rule.opcode(i);
        if (strings_bottom - next_opcode < kOpcodeSize) {
          LOG(ERROR) << "policy compile: the rules do not fit (tag " << tag << ")";
          return false;
        }
        if (op.id == static_cast<uint16_t>(OpcodeId::kStringMatch)) {
          const std::wstring_view text = rule.OpcodeString(i);
          const uint64_t bytes = text.size() * sizeof(wchar_t);
          if (strings_bottom - next_opcode - kOpcodeSize < bytes) {
            LOG(ERROR) << "policy compile: the rules do not fit (tag " << tag << ")";
            return false;
          }
          strings_bottom -= bytes;
          memcpy(out + strings_bottom, text.data(), bytes);
          op.arguments[0] = strings_bottom - next_opcode;
        }
        memcpy(out + next_opcode, &op, kOpcodeSize);
        next_opcode += kOpcodeSize;
        ++count;
      }
    }
    memcpy(out + list_start, &count, sizeof(count));
    header.entries[tag] = reinterpret_cast<uintptr_t>(out + list_start);
    list_start += CompiledListStep(count);
  }
  memcpy(out, header.entries, sizeof(header.entries));
  return true;
}

}  // namespace sandbox
