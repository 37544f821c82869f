// The fixed-size annotation table.
#include "faultbay/client/simple_string_dictionary.h"

#include <string.h>

#include <algorithm>

namespace faultbay {

namespace {

// A stored key or value holds at most this many bytes before its NUL.
constexpr size_t kMaxKeyLength = SimpleStringDictionary::kKeySize - 1;
constexpr size_t kMaxValueLength = SimpleStringDictionary::kValueSize - 1;

// The part of a caller's key that an entry can hold and a reader can see: at most
// 255 bytes, and nothing after an embedded NUL.
size_t EffectiveKeyLength(const char* key, size_t length) {
  return strnlen(key, std::min(length, kMaxKeyLength));
}

}  // namespace

SimpleStringDictionary::SimpleStringDictionary() {
  memset(entries_, 0, sizeof(entries_));
}

SimpleStringDictionary::Entry* SimpleStringDictionary::FindEntry(const char* key,
                                                                 size_t length) {
  size_t effective = EffectiveKeyLength(key, length);
  for (Entry& entry : entries_) {
    if (entry.is_active() && memcmp(entry.key, key, effective) == 0 &&
        entry.key[effective] == '\0') {
      return &entry;
    }
  }
  return nullptr;
}

void SimpleStringDictionary::PutEntry(const char* key, size_t key_length, const char* value,
                                      size_t value_length) {
  if (!key || key_length == 0 || key[0] == '\0') return;

  Entry* entry = FindEntry(key, key_length);
  if (!value) {
    if (entry) {
      entry->key[0] = '\0';
      entry->value[0] = '\0';
    }
    return;
  }

  if (!entry) {
    for (Entry& candidate : entries_) {
      if (!candidate.is_active()) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) return;  // full
    size_t length = EffectiveKeyLength(key, key_length);
    // The value first: a reader that sees the key active must not find a stale value.
    memset(entry->value, 0, sizeof(entry->value));
    memset(entry->key + 1, 0, sizeof(entry->key) - 1);
    memcpy(entry->key + 1, key + 1, length - 1);
    entry->key[0] = key[0];
  }

  size_t length = std::min(value_length, kMaxValueLength);
  memcpy(entry->value, value, length);
  memset(entry->value + length, 0, sizeof(entry->value) - length);
}

const char* SimpleStringDictionary::GetValueForKey(std::string_view key) const {
  if (key.empty() || key[0] == '\0') return nullptr;
  const Entry* entry = const_cast<SimpleStringDictionary*>(this)->FindEntry(key.data(),
                                                                             key.size());
  return entry ? entry->value : nullptr;
}

size_t SimpleStringDictionary::GetCount() const {
  return static_cast<size_t>(
      std::count_if(entries_, entries_ + kNumEntries, [](const Entry& e) { return e.is_active(); }));
}

}  // namespace faultbay
