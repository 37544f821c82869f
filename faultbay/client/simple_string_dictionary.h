// SimpleStringDictionary: a fixed table of 64 UTF-8 key/value pairs that a module
// publishes through its FaultbayInfo record (see faultbay_info.h), for the crash
// handler to read out of the process after a crash.
//
// The table is one flat 32768-byte block with no pointers and no heap, so that it can
// be updated right up to a crash and read from outside by copying bytes. It is
// allocated once and never freed. Each entry is a 256-byte key followed by a 256-byte
// value, both NUL-terminated; an entry whose first key byte is 0 is free.
//
//   auto* annotations = new faultbay::SimpleStringDictionary();
//   annotations->SetKeyValue("ptype", "faultbay-handler");
//   faultbay::FaultbayInfo::Get().SetSimpleDictionary(annotations);
//
// Keys are compared on their first 255 bytes (what an entry can hold): a longer key
// is stored cut to 255 bytes, and setting or removing it again finds that same entry.
// Not thread-safe: callers serialise their own updates.
#ifndef FAULTBAY_CLIENT_SIMPLE_STRING_DICTIONARY_H_
#define FAULTBAY_CLIENT_SIMPLE_STRING_DICTIONARY_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace faultbay {

class SimpleStringDictionary {
 public:
  static constexpr size_t kNumEntries = 64;
  static constexpr size_t kKeySize = 256;    // including the terminating NUL
  static constexpr size_t kValueSize = 256;  // including the terminating NUL

#pragma pack(push, 1)
  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
    bool is_active() const { return key[0] != '\0'; }
  };
#pragma pack(pop)

  // An empty table: every entry free.
  SimpleStringDictionary();
  SimpleStringDictionary(const SimpleStringDictionary&) = delete;
  SimpleStringDictionary& operator=(const SimpleStringDictionary&) = delete;

  // Sets `key` to `value`, or removes `key` when `value` is null. A null or empty key,
  // or one whose first byte is NUL, changes nothing. An existing entry with the same
  // key (first 255 bytes) is reused; otherwise the first free entry is taken. With no
  // free entry nothing changes. Key and value are cut to 255 bytes.
  void PutEntry(const char* key, size_t key_length, const char* value, size_t value_length);

  void SetKeyValue(std::string_view key, std::string_view value) {
    PutEntry(key.data(), key.size(), value.data(), value.size());
  }
  void RemoveKey(std::string_view key) { PutEntry(key.data(), key.size(), nullptr, 0); }

  // The value stored for `key`, or null. Points into the table.
  [[nodiscard]] const char* GetValueForKey(std::string_view key) const;
  // Number of entries in use.
  size_t GetCount() const;

  const Entry* entries() const { return entries_; }

 private:
  // The entry whose key equals the first min(length, 255) bytes of `key`, or null.
  [[nodiscard]] Entry* FindEntry(const char* key, size_t length);

  Entry entries_[kNumEntries];
};

static_assert(sizeof(SimpleStringDictionary::Entry) == 512);
static_assert(sizeof(SimpleStringDictionary) == 32768);
static_assert(offsetof(SimpleStringDictionary::Entry, value) == 256);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_SIMPLE_STRING_DICTIONARY_H_
