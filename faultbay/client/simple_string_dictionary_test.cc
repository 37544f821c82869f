// The fixed annotation table: its layout and PutEntry's rules.
#include "faultbay/client/simple_string_dictionary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace faultbay {
namespace {

std::unique_ptr<SimpleStringDictionary> NewDictionary() {
  return std::make_unique<SimpleStringDictionary>();
}

TEST(SimpleStringDictionaryTest, SetReplaceAndRemove) {
  auto d = NewDictionary();
  EXPECT_EQ(d->GetCount(), 0u);
  d->SetKeyValue("ptype", "faultbay-handler");
  d->SetKeyValue("channel", "beta");
  EXPECT_STREQ(d->GetValueForKey("ptype"), "faultbay-handler");
  EXPECT_EQ(d->GetCount(), 2u);

  // The same key again reuses its entry.
  d->SetKeyValue("ptype", "renderer");
  EXPECT_EQ(d->GetCount(), 2u);
  EXPECT_STREQ(d->GetValueForKey("ptype"), "renderer");
  EXPECT_STREQ(d->entries()[0].key, "ptype");

  // A key that is a prefix of another is a different key.
  d->SetKeyValue("pt", "x");
  EXPECT_EQ(d->GetCount(), 3u);
  EXPECT_STREQ(d->GetValueForKey("ptype"), "renderer");

  d->RemoveKey("ptype");
  EXPECT_EQ(d->GetValueForKey("ptype"), nullptr);
  EXPECT_EQ(d->entries()[0].key[0], '\0');
  EXPECT_EQ(d->entries()[0].value[0], '\0');
  EXPECT_EQ(d->GetCount(), 2u);
  // The freed entry is the first free one again.
  d->SetKeyValue("new", "1");
  EXPECT_STREQ(d->entries()[0].key, "new");

  // An empty value is a value, not a removal.
  d->SetKeyValue("empty", "");
  ASSERT_NE(d->GetValueForKey("empty"), nullptr);
  EXPECT_STREQ(d->GetValueForKey("empty"), "");
}

TEST(SimpleStringDictionaryTest, KeysThatChangeNothing) {
  auto d = NewDictionary();
  d->SetKeyValue("k", "v");
  struct Case {
    const char* name;
    const char* key;
    size_t key_length;
  } cases[] = {
      {"null key", nullptr, 3},
      {"empty key", "abc", 0},
      {"key starting with NUL", "\0abc", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d->PutEntry(c.key, c.key_length, "value", 5);
    d->PutEntry(c.key, c.key_length, nullptr, 0);
    EXPECT_EQ(d->GetCount(), 1u);
    EXPECT_STREQ(d->GetValueForKey("k"), "v");
  }
}

TEST(SimpleStringDictionaryTest, FullTableRefusesNewKeysButUpdatesOldOnes) {
  auto d = NewDictionary();
  for (size_t i = 0; i < SimpleStringDictionary::kNumEntries; ++i) {
    d->SetKeyValue("key" + std::to_string(i), "v");
  }
  EXPECT_EQ(d->GetCount(), 64u);
  std::string before(reinterpret_cast<const char*>(d.get()), sizeof(*d));
  d->SetKeyValue("one-too-many", "v");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.get()), sizeof(*d)), before);
  EXPECT_EQ(d->GetValueForKey("one-too-many"), nullptr);
  d->SetKeyValue("key63", "updated");
  EXPECT_STREQ(d->GetValueForKey("key63"), "updated");
}

TEST(SimpleStringDictionaryTest, LongKeysAndValuesAreCutTo255Bytes) {
  auto d = NewDictionary();
  std::string long_key(300, 'k');
  std::string long_value(400, 'v');
  d->SetKeyValue(long_key, long_value);
  ASSERT_EQ(d->GetCount(), 1u);
  EXPECT_EQ(std::string(d->entries()[0].key), std::string(255, 'k'));
  EXPECT_EQ(std::string(d->entries()[0].value), std::string(255, 'v'));

  // The same long key again finds the same entry instead of adding a second one with
  // an identical stored key, and it can be removed.
  d->SetKeyValue(long_key, "second");
  EXPECT_EQ(d->GetCount(), 1u);
  EXPECT_STREQ(d->GetValueForKey(long_key), "second");
  EXPECT_STREQ(d->GetValueForKey(std::string(255, 'k')), "second");
  d->RemoveKey(long_key);
  EXPECT_EQ(d->GetCount(), 0u);

  // A value of exactly 255 bytes fits whole; a shorter value after a longer one
  // leaves no tail of the old one.
  d->SetKeyValue("k", std::string(255, 'a'));
  EXPECT_EQ(std::string(d->GetValueForKey("k")), std::string(255, 'a'));
  d->SetKeyValue("k", "b");
  EXPECT_EQ(std::string(d->entries()[0].value, 256), "b" + std::string(255, '\0'));
}

TEST(SimpleStringDictionaryTest, EmbeddedNulEndsTheKey) {
  auto d = NewDictionary();
  d->PutEntry("ab\0cd", 5, "1", 1);
  EXPECT_STREQ(d->GetValueForKey("ab"), "1");
  d->PutEntry("ab\0xy", 5, "2", 1);
  EXPECT_EQ(d->GetCount(), 1u);
  EXPECT_STREQ(d->GetValueForKey("ab"), "2");
}

}  // namespace
}  // namespace faultbay
