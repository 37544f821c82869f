// process_inspect: a child of this test, read from outside before and after it joins
// a job, against what this process's own token holds; and a process that is gone.
#include "tools/process_inspect_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace process_inspect {
namespace {

KESTREL_CHILD_MAIN(InspectedChild) { return 0; }

TEST(ProcessInspectTest, ReadsAChildsTokenAndJobFromOutside) {
  std::optional<kestrel_test::ChildProcess> child =
      kestrel_test::SpawnChild("InspectedChild", {}, {.suspended = true});
  ASSERT_TRUE(child);
  std::string error;
  std::optional<ProcessAccount> before = InspectProcess(child->pid(), &error);
  ASSERT_TRUE(before) << error;
  std::optional<ProcessAccount> own = InspectProcess(GetCurrentProcessId(), &error);
  ASSERT_TRUE(own) << error;

  base::win::ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.is_valid());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                      sizeof(limits)));
  ASSERT_TRUE(AssignProcessToJobObject(job.get(), child->process()));
  std::optional<ProcessAccount> after = InspectProcess(child->pid(), &error);
  ASSERT_TRUE(after) << error;

  EXPECT_EQ(before->pid, child->pid());
  EXPECT_TRUE(before->running);  // suspended is still running
  EXPECT_TRUE(after->in_job);
  // The child inherited this process's token: same user, groups and privileges.
  EXPECT_EQ(before->user.sid, own->user.sid);
  ASSERT_EQ(before->groups.size(), own->groups.size());
  for (size_t i = 0; i < own->groups.size(); ++i) {
    SCOPED_TRACE(own->groups[i].sid);
    EXPECT_EQ(before->groups[i].sid, own->groups[i].sid);
    EXPECT_EQ(before->groups[i].attributes, own->groups[i].attributes);
  }
  EXPECT_EQ(before->privileges, own->privileges);
  EXPECT_FALSE(before->user.sid.empty());
  EXPECT_EQ(before->user.sid.rfind("S-1-", 0), 0u);

  const std::string text = FormatProcessAccount(*after);
  EXPECT_EQ(text.rfind("pid=" + std::to_string(child->pid()) + "\nrunning=1\nin-job=1\nuser=" +
                           after->user.sid + " ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\nprivileges=" + std::to_string(after->privileges.size()) + "\n"),
            std::string::npos)
      << text;
  for (const SidEntry& group : after->groups) {
    EXPECT_NE(text.find("\ngroup=" + group.sid + " "), std::string::npos) << text;
  }

  child->Terminate(0);
  ASSERT_TRUE(child->WaitForExit(10000));
  // The child's process object lives on while its handle is held here.
  std::optional<ProcessAccount> ended = InspectProcess(child->pid(), &error);
  ASSERT_TRUE(ended) << error;
  EXPECT_FALSE(ended->running);
}

TEST(ProcessInspectTest, AttributeWords) {
  struct Case {
    uint32_t attributes;
    const char* words;
  } cases[] = {
      {0, "none"},
      {SE_GROUP_USE_FOR_DENY_ONLY, "deny-only"},
      {SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED,
       "mandatory,enabled-by-default,enabled"},
      {SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED, "integrity,integrity-enabled"},
      {SE_GROUP_LOGON_ID | SE_GROUP_USE_FOR_DENY_ONLY, "deny-only,logon-id"},
      {0x1000 | SE_GROUP_OWNER, "owner,0x1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(GroupAttributeWords(c.attributes), c.words);
  }
}

TEST(ProcessInspectTest, NoSuchProcess) {
  std::string error;
  // Process ids are multiples of 4: this one never names a process.
  EXPECT_FALSE(InspectProcess(0x7FFFFFFF, &error));
  EXPECT_EQ(error.rfind("OpenProcess failed, error ", 0), 0u) << error;
}

}  // namespace
}  // namespace process_inspect
