// Finding handlers by tag and parameter types, and the router's ping handlers.
#include "sandbox/win/src/ipc/ipc_router.h"

#include <gtest/gtest.h>
#include <string.h>

#include "base/win/windows_include.h"

namespace sandbox {
namespace {

// Checks handler lookup, the forwarding of SetupService and the two ping handlers, all without a
// target process. A small dispatcher registers definitions that differ in tag or types, and
// lookups are judged by the function pointer they return. The ping tests find their handler
// through FindHandler, then call it directly and inspect the answer or the buffer.
bool First(Dispatcher*, IpcInfo*, const IpcParams&) { return true; }
bool Second(Dispatcher*, IpcInfo*, const IpcParams&) { return true; }
bool Third(Dispatcher*, IpcInfo*, const IpcParams&) { return true; }

// Records the arguments of the last SetupService call and accepts only one of its two tags. A test
// can thus tell a dispatcher's refusal from a missing dispatcher: only the first changes the
// recorded tag.
class TwoSignatures : public Dispatcher {
 public:
  TwoSignatures() {
    AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32, kIpcParamUint32}, &First});
    // Same tag and types again: never chosen, the first definition wins.
    AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32, kIpcParamUint32}, &Third});
    // Same tag with a shorter type list: the whole list has to match, so one uint32 finds this
    // definition and not the first.
    AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32}, &Second});
    AddDefinition({IpcTag::kCreateThread, {}, &Second});
  }
  bool SetupService(void* installer, uint32_t tag) override {
    last_installer = installer;
    last_tag = tag;
    return tag == static_cast<uint32_t>(IpcTag::kNtOpenThread);
  }
  void* last_installer = nullptr;
  uint32_t last_tag = 0;
};

// Sets types only, which is enough for a lookup; tests that run a handler fill in the values
// afterwards. The count doubles as the next free index.
IpcParams Params(std::initializer_list<IpcParamType> types) {
  IpcParams p;
  for (IpcParamType t : types) p.params[p.count++].type = t;
  return p;
}

TEST(IpcRouterTest, FindsTheFirstDefinitionWithTheSameTagAndTypes) {
  IpcRouter router;
  Dispatcher* d = router.AddDispatcher(std::make_unique<TwoSignatures>(),
                                       {IpcTag::kNtOpenThread, IpcTag::kCreateThread});
  struct Case {
    const char* name;
    // Raw numbers, as a request carries them: 8 is kNtOpenThread, 13 is kCreateThread, and 1 and 2
    // are the pings.
    uint32_t tag;
    IpcParams params;
    Dispatcher::Handler expected;  // null: no handler
  } cases[] = {
      {"two_uint32", 8, Params({kIpcParamUint32, kIpcParamUint32}), &First},
      {"one_uint32", 8, Params({kIpcParamUint32}), &Second},
      {"no_parameters", 13, Params({}), &Second},
      {"three_uint32", 8, Params({kIpcParamUint32, kIpcParamUint32, kIpcParamUint32}), nullptr},
      {"other_type", 8, Params({kIpcParamUint32, kIpcParamPointer}), nullptr},
      {"no_parameters_for_8", 8, Params({}), nullptr},
      {"tag_not_mapped", 9, Params({kIpcParamUint32, kIpcParamUint32}), nullptr},
      {"tag_out_of_range", 1000, Params({kIpcParamUint32}), nullptr},
      {"unused_tag", 0, Params({}), nullptr},
      {"ping1_wrong_type", 1, Params({kIpcParamPointer}), nullptr},
      {"ping2_two_buffers", 2, Params({kIpcParamInOut, kIpcParamInOut}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto match = router.FindHandler(c.tag, c.params);
    if (!c.expected) {
      EXPECT_FALSE(match);
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->dispatcher, d);
    EXPECT_EQ(match->handler, c.expected);
  }
}

TEST(IpcRouterTest, PingsAreServedWithoutAnyDispatcher) {
  IpcRouter router;
  auto ping1 = router.FindHandler(1, Params({kIpcParamUint32}));
  auto ping2 = router.FindHandler(2, Params({kIpcParamInOut}));
  ASSERT_TRUE(ping1);
  ASSERT_TRUE(ping2);
  EXPECT_NE(ping1->handler, ping2->handler);
  // Serves looks only at the map, where the pings have no entry.
  EXPECT_FALSE(router.Serves(1));
}

TEST(IpcRouterTest, SetupServiceGoesToTheTagsDispatcher) {
  IpcRouter router;
  auto* d = static_cast<TwoSignatures*>(router.AddDispatcher(
      std::make_unique<TwoSignatures>(), {IpcTag::kNtOpenThread, IpcTag::kCreateThread}));
  int installer = 0;
  EXPECT_TRUE(router.SetupService(&installer, 8));
  EXPECT_EQ(d->last_installer, &installer);
  EXPECT_EQ(d->last_tag, 8u);
  EXPECT_FALSE(router.SetupService(&installer, 13));  // the dispatcher's answer
  EXPECT_EQ(d->last_tag, 13u);
  EXPECT_FALSE(router.SetupService(&installer, 9));   // no dispatcher
  EXPECT_TRUE(router.SetupService(&installer, 1));
  EXPECT_TRUE(router.SetupService(&installer, 2));
}

// Looks up a handler and runs it. EXPECT_TRUE does not stop the function, so the && below keeps an
// empty match from being dereferenced.
IpcInfo Call(IpcRouter* router, uint32_t tag, const IpcParams& params, bool* result) {
  IpcInfo info;
  auto match = router->FindHandler(tag, params);
  EXPECT_TRUE(match);
  *result = match && match->handler(match->dispatcher, &info, params);
  return info;
}

TEST(PingHandlerTest, Ping1) {
  IpcRouter router;
  struct Case {
    uint32_t value;
    // 64 bits wide because doubling can pass 32 bits: 0x80000000 * 2 is 0x100000000.
    uint64_t doubled;
  } cases[] = {{21, 42}, {0, 0}, {0x80000000u, 0x100000000ull}, {0xFFFFFFFFu, 0x1FFFFFFFEull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IpcParams params = Params({kIpcParamUint32});
    params.params[0].uint32_value = c.value;
    bool ok = false;
    const uint64_t before = GetTickCount();
    IpcInfo info = Call(&router, 1, params, &ok);
    const uint64_t after = GetTickCount();
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.answer.extended_count, 2u);
    // The first extended value is a tick count, so it is bracketed by readings taken before and
    // after the call.
    EXPECT_GE(info.answer.extended[0], before);
    EXPECT_LE(info.answer.extended[0], after);
    EXPECT_EQ(info.answer.extended[1], c.doubled);
  }
}

TEST(PingHandlerTest, Ping2) {
  IpcRouter router;
  struct Case {
    uint32_t size;
    bool served;
  } cases[] = {{4, true}, {0, false}, {3, false}, {5, false}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint8_t bytes[8];
    // 0x55555556 * 3 is 0x100000002, so the stored result is 2.
    const uint32_t value = 0x55555556;  // times 3 wraps around 32 bits
    memcpy(bytes, &value, 4);
    // The second half is filled too, so the size 8 case passes a fully initialised buffer.
    memcpy(bytes + 4, &value, 4);
    IpcParams params = Params({kIpcParamInOut});
    params.params[0].in_out = bytes;
    params.params[0].in_out_size = c.size;
    bool ok = false;
    Call(&router, 2, params, &ok);
    EXPECT_EQ(ok, c.served);
    uint32_t after;
    memcpy(&after, bytes, 4);
    // A refused size must leave the buffer as it was.
    EXPECT_EQ(after, c.served ? 0x55555556u * 3 : value);
  }
}

}  // namespace
}  // namespace sandbox
