#include "sandbox/win/src/diagnostics/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/logging.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using namespace std::string_view_literals;

#define FFFD "\xEF\xBF\xBD"

struct EscapeCase {
  const char* name;  // also the sample file name (test/json_samples_check.py)
  std::string_view input;
  std::string_view escaped;  // without the quotes
};

const EscapeCase kEscapeCases[] = {
    {"quote", "say \"hi\""sv, "say \\\"hi\\\""sv},
    {"backslash", "a\\b\\\\c"sv, "a\\\\b\\\\\\\\c"sv},
    {"less_than", "<script>x</script>"sv, "\\u003Cscript>x\\u003C/script>"sv},
    {"line_separator", "a\xE2\x80\xA8" "b"sv, "a\\u2028b"sv},
    {"paragraph_separator", "\xE2\x80\xA9"sv, "\\u2029"sv},
    {"named_controls", "\b\t\n\f\r"sv, "\\b\\t\\n\\f\\r"sv},
    {"other_controls", "\x00\x01\x07\x0B\x0E\x1B\x1F"sv,
     "\\u0000\\u0001\\u0007\\u000B\\u000E\\u001B\\u001F"sv},
    {"printable_unchanged", " >/'\x7F~"sv, " >/'\x7F~"sv},
    {"multibyte_unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"sv,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"sv},
    {"lone_continuation", "a\x80z\xBF"sv, "a" FFFD "z" FFFD ""sv},
    {"truncated_at_end", "a\xE2\x82"sv, "a" FFFD ""sv},
    {"truncated_before_ascii", "\xF0\x9F\x98z"sv, FFFD "z"sv},
    {"truncated_before_lead", "\xC3\xE2\x82\xAC"sv, FFFD "\xE2\x82\xAC"sv},
    {"overlong_two_byte", "\xC0\xAF\xC1\xBF"sv, FFFD FFFD FFFD FFFD ""sv},
    {"overlong_three_byte", "\xE0\x80\xAF"sv, FFFD FFFD FFFD ""sv},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF"sv, FFFD FFFD FFFD FFFD ""sv},
    {"surrogate", "\xED\xA0\x80\xED\xBF\xBF"sv, FFFD FFFD FFFD FFFD FFFD FFFD ""sv},
    {"above_max", "\xF4\x90\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv},
    {"never_lead", "\xF5\x80\xFF"sv, FFFD FFFD FFFD ""sv},
};

TEST(JsonWriterTest, EscapesStringsPerCodePoint) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = "\"" + std::string(c.escaped) + "\"";
    EXPECT_EQ(EscapeJsonString(c.input), quoted);
    // Keys are escaped the same way.
    JsonValue object = JsonValue::Object();
    object.Set(std::string(c.input), JsonValue(std::string(c.input)));
    EXPECT_EQ(WriteJson(object), "{" + quoted + ":" + quoted + "}");
  }
}

TEST(JsonWriterTest, WritesCompactly) {
  JsonValue inner = JsonValue::List();
  inner.Append(JsonValue(int64_t{-12}));
  inner.Append(JsonValue(int64_t{9007199254740993}));
  inner.Append(JsonValue(true));
  inner.Append(JsonValue(false));
  inner.Append(JsonValue::Object());
  inner.Append(JsonValue::List());
  JsonValue doc = JsonValue::Object();
  doc.Set("a", std::move(inner));
  doc.Set("b", JsonValue("x y"));
  doc.Set("c", JsonValue(int64_t{0}));
  EXPECT_EQ(WriteJson(doc), R"({"a":[-12,9007199254740993,true,false,{},[]],"b":"x y","c":0})");
}

JsonValue NestedLists(int depth) {
  JsonValue value = JsonValue::List();
  for (int i = 1; i < depth; ++i) {
    JsonValue outer = JsonValue::List();
    outer.Append(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonWriterTest, NestsUpToTheLimit) {
  const std::string text = WriteJson(NestedLists(kMaxJsonDepth));
  EXPECT_EQ(text, std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
}

// In a child: writes lists nested `args[0]` deep (objects innermost when args[1] is
// "object"); the fatal record goes to args[2] and ends the child with 0x4D.
std::wstring g_record_path;
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(WriteNestedJson) {
  g_record_path = args.at(2);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  const int depth = std::stoi(args.at(0));
  JsonValue value = NestedLists(depth - 1);
  if (args.at(1) == L"object") {
    JsonValue outer = JsonValue::Object();
    outer.Set("k", std::move(value));
    value = std::move(outer);
  } else {
    JsonValue outer = JsonValue::List();
    outer.Append(std::move(value));
    value = std::move(outer);
  }
  const std::string text = WriteJson(value);
  return text.size() == static_cast<size_t>(depth) * 2 + (args.at(1) == L"object" ? 4 : 0)
             ? 0
             : 1;
}

TEST(JsonWriterTest, DeeperNestingIsFatal) {
  struct Case {
    const wchar_t* depth;
    const wchar_t* outer;
    uint32_t exit_code;
  };
  const Case kCases[] = {
      {L"200", L"list", 0},
      {L"200", L"object", 0},
      {L"201", L"list", 0x4D},
      {L"201", L"object", 0x4D},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.outer);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("WriteNestedJson", {c.depth, c.outer, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), c.exit_code);
    if (c.exit_code == 0x4D) {
      const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
      EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
      EXPECT_NE(line.find("JSON nesting deeper than 200"), std::string::npos) << line;
    }
  }
}

// Started by test/json_samples_check.sh (args: a directory): writes every escaping
// case as NAME.json, the document {"value":S,S:true}, and its raw input as NAME.in,
// for a reader outside this program to parse.
KESTREL_CHILD_MAIN(WriteJsonSamples) {
  const std::wstring dir = args.at(0);
  for (const EscapeCase& c : kEscapeCases) {
    JsonValue doc = JsonValue::Object();
    doc.Set("value", JsonValue(std::string(c.input)));
    doc.Set(std::string(c.input), JsonValue(true));
    const std::wstring base = dir + L"\\" + std::wstring(c.name, c.name + strlen(c.name));
    if (!kestrel_test::WriteFileBytes(base + L".json", WriteJson(doc)) ||
        !kestrel_test::WriteFileBytes(base + L".in", std::string(c.input))) {
      return 2;
    }
  }
  return 0;
}

}  // namespace
}  // namespace sandbox
