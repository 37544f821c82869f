// The token DACL condition: the conditional ACE that a target token's default DACL gets
// from a security attribute of the browser token. Wine has neither token security
// attributes nor AddConditionalAce, so both come through the platform seam here; the
// token and its default DACL are real.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "sandbox/win/src/security/dacl_condition.h"
#include "sandbox/win/src/security/restricted_token_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

// Checks the path from a token attribute to a conditional ACE, from the formatted text up to the
// finished token. The attribute list is a set of globals that TokenWithAttributes hands out for
// one information class, passing the other classes on to the system. FakeAddConditionalAce refuses
// an ACL that is too small and reports the size it needs, which drives the builder into its second
// attempt. The token tests install hooks in a RecordingPlatformCalls before they build, then check
// the recorded calls against expected values.
TEST(DaclConditionTest, FormatsEachValueKind) {
  struct Case {
    std::vector<ConditionValue> values;
    const wchar_t* expected;
  };
  // The unsigned case is the largest uint64_t, which would come out as -1 if it were formatted as
  // a signed number. An empty list still gives a complete comparison with empty braces.
  const Case kCases[] = {
      {{std::wstring(L"alpha"), std::wstring(L"beta")}, L"(ATTR == {\"alpha\",\"beta\"})"},
      {{int64_t{-3}, int64_t{7}}, L"(ATTR == {-3,7})"},
      {{uint64_t{18446744073709551615u}}, L"(ATTR == {18446744073709551615})"},
      {{}, L"(ATTR == {})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.values.size() << " values");
    EXPECT_EQ(FormatDaclCondition(L"ATTR", c.values), c.expected);
  }
}

// TOKEN_SECURITY_ATTRIBUTES_INFORMATION as Windows returns it (version 1).
struct CountedString {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};
struct Attribute {
  CountedString name;
  USHORT value_type;
  USHORT reserved;
  ULONG flags;
  ULONG value_count;
  void* values;
};
struct AttributesInformation {
  USHORT version;
  USHORT reserved;
  ULONG attribute_count;
  Attribute* attributes;
};

wchar_t g_other_name[] = L"OTHER";
wchar_t g_name[] = L"WIN://TESTAPPID";
wchar_t g_alpha[] = L"alpha";
wchar_t g_beta[] = L"beta";
uint64_t g_numbers[] = {5};
// The lengths are in bytes, first without and then with the terminator: "alpha" is 5 characters,
// so 10 and 12.
CountedString g_strings[] = {{10, 12, g_alpha}, {8, 10, g_beta}};
// The attribute with the other name comes first and holds a number, so the lookup has to go by
// name and step over it to reach the two strings.
Attribute g_attributes[] = {
    {{10, 12, g_other_name}, 2, 0, 0, 1, g_numbers},
    {{30, 32, g_name}, 3, 0, 0, 2, g_strings},
};

BOOL WINAPI TokenWithAttributes(HANDLE token, TOKEN_INFORMATION_CLASS c, LPVOID info, DWORD size,
                                PDWORD needed) {
  if (c != TokenSecurityAttributes) {
    return RealPlatformCalls().get_token_information(token, c, info, size, needed);
  }
  *needed = sizeof(AttributesInformation);
  // A caller that passes too small a buffer gets the size through `needed` and can call again with
  // enough room.
  if (size < sizeof(AttributesInformation)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *static_cast<AttributesInformation*>(info) = {1, 0, 2, g_attributes};
  return TRUE;
}

// AddConditionalAce as Windows behaves for the ACL's size (asks for a larger ACL with
// ERROR_INSUFFICIENT_BUFFER), writing the condition text as the ACE's application data.
BOOL WINAPI FakeAddConditionalAce(PACL acl, DWORD revision, DWORD flags, UCHAR type, DWORD mask,
                                  PSID sid, PWCHAR condition, DWORD* length) {
  ACL_SIZE_INFORMATION info = {};
  if (!GetAclInformation(acl, &info, sizeof(info), AclSizeInformation)) return FALSE;
  // The text is rounded up to whole DWORDs, as an ACE's size must be a multiple of four. The 37
  // characters of the condition with "alpha" and "beta" take 74 bytes and are padded to 76.
  const DWORD text_bytes = static_cast<DWORD>((wcslen(condition) * 2 + 3) & ~3u);
  const DWORD ace_size = static_cast<DWORD>(sizeof(ACE_HEADER) + sizeof(DWORD) +
                                            GetLengthSid(sid) + text_bytes);
  if (info.AclBytesFree < ace_size) {
    *length = info.AclBytesInUse + ace_size;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // A vector of DWORDs gives the ACE its alignment and zeroes the padding. The header fills
  // element 0, the mask element 1, and the SID starts at element 2 with the text right behind it.
  std::vector<DWORD> ace((ace_size + 3) / 4);
  auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
  header->AceType = type;
  header->AceFlags = static_cast<BYTE>(flags);
  header->AceSize = static_cast<WORD>(ace_size);
  ace[1] = mask;
  memcpy(&ace[2], sid, GetLengthSid(sid));
  memcpy(reinterpret_cast<uint8_t*>(&ace[2]) + GetLengthSid(sid), condition,
         wcslen(condition) * 2);
  // MAXDWORD appends the ACE at the end of the list.
  return AddAce(acl, revision, MAXDWORD, ace.data(), ace_size);
}

// Looks for an ACE at any position, so the checks don't depend on the order in which the DACL was
// merged.
bool Has(const std::vector<AceRecord>& aces, const AceRecord& ace) {
  return std::find(aces.begin(), aces.end(), ace) != aces.end();
}

// Follows one condition through the whole build: the attribute's values become the text, the text
// goes into a callback ACE, and the DACL with that ACE is written to the token.
TEST(DaclConditionTest, DefaultDaclGrantsTheUserOnlyUnderTheCondition) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  const std::string user = sandbox::test::ReadUser(source.get())->sid;
  RecordingPlatformCalls recorder;
  recorder.next().get_token_information = TokenWithAttributes;
  recorder.next().add_conditional_ace = FakeAddConditionalAce;
  RestrictedTokenRequest request;
  request.level = kTokenInteractive;
  request.dacl_condition = L"WIN://TESTAPPID";
  std::optional<base::win::ScopedHandle> token = BuildRestrictedTokenFrom(source.get(), request);

  // First with the ACL as SetEntriesInAcl made it, then grown to the size asked for.
  const auto calls = recorder.Calls("AddConditionalAce");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // The 9 is ACCESS_ALLOWED_CALLBACK_ACE_TYPE. Both attempts must pass the same arguments, as
    // only the ACL grows between them.
    EXPECT_EQ(call.values, (std::vector<uint64_t>{ACL_REVISION, 0, 9, GENERIC_ALL}));
    EXPECT_EQ(call.sids, std::vector<std::string>{user});
    EXPECT_EQ(call.text, L"(WIN://TESTAPPID == {\"alpha\",\"beta\"})");
  }
  const auto set = recorder.Calls("SetTokenInformation");
  // An integrity label would be a second SetTokenInformation call, so a count of one also shows
  // that this request sets no label.
  ASSERT_EQ(set.size(), 1u);
  const std::vector<AceRecord>& written = set[0].aces;
  SCOPED_TRACE(sandbox::test::PrintAces(written));
  EXPECT_TRUE(Has(written, {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, GENERIC_ALL, user}));
  EXPECT_TRUE(Has(written, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_EXECUTE, user}));
  EXPECT_TRUE(Has(written, {ACCESS_ALLOWED_ACE_TYPE, 0, READ_CONTROL, "S-1-3-4"}));
  // The user's unconditional full access must be gone, or the condition would decide nothing.
  EXPECT_FALSE(Has(written, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, user}));
  if (RunningUnderWine()) {
    // Wine refuses a default DACL with a callback ACE (ERROR_INVALID_ACL), so the
    // token fails there.
    EXPECT_FALSE(token);
    return;
  }
  ASSERT_TRUE(token);
  EXPECT_EQ(sandbox::test::ReadDefaultDacl(token->get()), written);
}

TEST(DaclConditionTest, MissingAttributeOrFunctionFailsTheToken) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  {
    SCOPED_TRACE("no attribute of that name");
    RecordingPlatformCalls recorder;
    recorder.next().get_token_information = TokenWithAttributes;
    recorder.next().add_conditional_ace = FakeAddConditionalAce;
    RestrictedTokenRequest request;
    request.level = kTokenInteractive;
    request.dacl_condition = L"WIN://ABSENT";
    EXPECT_FALSE(BuildRestrictedTokenFrom(source.get(), request));
    // The name lookup fails before the ACE is attempted, so the hook is never reached.
    EXPECT_TRUE(recorder.Calls("AddConditionalAce").empty());
  }
  {
    // The system's own AddConditionalAce: Wine has none (ERROR_PROC_NOT_FOUND), so the
    // token fails there; Windows compiles the condition.
    SCOPED_TRACE("the system's AddConditionalAce");
    RecordingPlatformCalls recorder;
    recorder.next().get_token_information = TokenWithAttributes;
    RestrictedTokenRequest request;
    request.level = kTokenInteractive;
    request.dacl_condition = L"WIN://TESTAPPID";
    std::optional<base::win::ScopedHandle> token =
        BuildRestrictedTokenFrom(source.get(), request);
    EXPECT_EQ(token.has_value(), !RunningUnderWine());
    // An error other than ERROR_INSUFFICIENT_BUFFER ends the attempts after one call. On Windows
    // the first call asks for room and the second succeeds.
    EXPECT_EQ(recorder.Calls("AddConditionalAce").size(), RunningUnderWine() ? 1u : 2u);
  }
}

}  // namespace
}  // namespace sandbox
