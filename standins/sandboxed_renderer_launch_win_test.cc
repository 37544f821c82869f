// The stand-in browser's sandbox mode against a broker of the test's own: the policy
// it configures, the renderer's command line, the delegate the broker works through,
// and how each outcome of a spawn is reported. The spawned "renderer" is a child of
// this test program, created suspended on the delegate's creation thread.
#include "standins/sandboxed_renderer_launch_win.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace standins {
namespace {

// The spawned "renderer" is this program started again with the child's name on its command line.
// The number it is given becomes its exit code, so the fake broker's "7" makes it end with 7;
// without an argument it ends with 0.
KESTREL_CHILD_MAIN(StandinRendererExits) {
  return args.empty() ? 0 : std::stoi(args[0]);
}

// What the mode told its report, line by line.
std::vector<std::string>* g_lines = nullptr;
void CollectLine(const std::string& line) { g_lines->push_back(line); }

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and a line without '='
// becomes a key with an empty value. A repeated key keeps its last value, and the order of the
// lines is lost.
std::map<std::string, std::string> LineMap(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> map;
  for (const std::string& line : lines) {
    const size_t equals = line.find('=');
    map[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return map;
}

// Records what the mode asks of a config. Operations it must not call fail the test.
class RecordingConfig : public sandbox::PolicyConfig {
 public:
  bool IsFrozen() const override { return false; }
  int SetTokenLevels(int initial, int lockdown) override {
    initial_ = initial;
    lockdown_ = lockdown;
    return 0;
  }
  int InitialTokenLevel() const override { return initial_; }
  int LockdownTokenLevel() const override { return lockdown_; }
  int ConfigureJob(int job_level, uint32_t ui_exceptions) override {
    job_level_ = job_level;
    ui_exceptions_ = ui_exceptions;
    return 0;
  }
  int CurrentJobLevel() const override { return job_level_; }
  void LimitJobMemory(uint64_t) override { ADD_FAILURE() << "LimitJobMemory"; }
  int AddFileRule(int semantics, const wchar_t* pattern) override {
    // Semantics and pattern are kept as one string, so semantics 0 on "C:\work area\*" is stored
    // as "0:C:\work area\*". The call is recorded even when file_rule_result_ then refuses it.
    file_rules_.push_back(std::to_wstring(semantics) + L":" + pattern);
    return file_rule_result_;
  }
  int PermitDllFile(const wchar_t*) override { return Unexpected("PermitDllFile"); }
  int FakeGdiStartup() override { return Unexpected("FakeGdiStartup"); }
  void UnloadDllEarly(const wchar_t*) override { ADD_FAILURE() << "UnloadDllEarly"; }
  int SetIntegrity(int level) override {
    integrity_ = level;
    return 0;
  }
  int Integrity() const override { return integrity_; }
  void SetDelayedIntegrity(int) override { ADD_FAILURE() << "SetDelayedIntegrity"; }
  int UseLowboxSid(const wchar_t*) override { return Unexpected("UseLowboxSid"); }
  int SetMitigations(uint64_t) override { return Unexpected("SetMitigations"); }
  uint64_t Mitigations() const override { return 0; }
  int SetDelayedMitigations(uint64_t) override { return Unexpected("SetDelayedMitigations"); }
  uint64_t DelayedMitigations() const override { return 0; }
  void UseRandomRestrictingSid() override { ADD_FAILURE() << "UseRandomRestrictingSid"; }
  void LockDownDefaultDacl() override { ADD_FAILURE() << "LockDownDefaultDacl"; }
  int UseAppContainerProfile(const wchar_t*) override {
    return Unexpected("UseAppContainerProfile");
  }
  sandbox::AppContainer* GetAppContainer() const override { return nullptr; }
  void CloseKernelObjectKind(int) override { ADD_FAILURE() << "CloseKernelObjectKind"; }
  void DisconnectCsrss() override { ADD_FAILURE() << "DisconnectCsrss"; }
  void ChooseDesktop(int) override { ADD_FAILURE() << "ChooseDesktop"; }
  void FilterEnvironment(bool filter) override { filter_environment_ = filter; }
  bool IsEnvironmentFiltered() const override { return filter_environment_; }
  void ClearAppShim() override { ADD_FAILURE() << "ClearAppShim"; }
  void SetTokenDaclCondition(const wchar_t*) override {
    ADD_FAILURE() << "SetTokenDaclCondition";
  }

  // The starting values differ from those the tests expect (4, 0, 0 and 4), so a setter that is
  // never called shows up as a mismatch. The same goes for the all-ones UI exceptions against the
  // expected 0 and for the filter flag that starts as false.
  int initial_ = -1, lockdown_ = -1, job_level_ = -1, integrity_ = 7;
  uint32_t ui_exceptions_ = 0xFFFFFFFF;
  bool filter_environment_ = false;
  std::vector<std::wstring> file_rules_;
  int file_rule_result_ = 0;

 private:
  // ADD_FAILURE does not stop the test, so the caller still needs an answer: the non-zero 2, the
  // same value the refused file rule uses below.
  static int Unexpected(const char* what) {
    ADD_FAILURE() << what;
    return 2;
  }
};

// The policy handed to the mode. It owns neither pointer: the config and the flag are members of
// the FakeBroker, which therefore has to outlive every policy it made. The flag is the tests' only
// evidence that somebody deleted the policy.
class RecordingPolicy : public sandbox::SandboxPolicy {
 public:
  RecordingPolicy(RecordingConfig* config, bool* destroyed)
      : config_(config), destroyed_(destroyed) {}
  ~RecordingPolicy() override { *destroyed_ = true; }
  sandbox::PolicyConfig* Config() override { return config_; }
  // Redirecting output is answered with a non-zero result but, unlike ShareHandle below, does not
  // fail the test.
  int RedirectStdout(void*) override { return 2; }
  int RedirectStderr(void*) override { return 2; }
  void ShareHandle(void*) override { ADD_FAILURE() << "ShareHandle"; }
  void AttachDelegateData(const uint8_t*, size_t) override {
    ADD_FAILURE() << "AttachDelegateData";
  }

 private:
  RecordingConfig* config_;
  bool* destroyed_;
};

// A broker that spawns a suspended child of this test program as its "target" on the
// delegate's creation thread, and calls back from the reply, as the real one does.
class FakeBroker : public sandbox::BrokerServices {
 public:
  // The body runs before the members are destroyed, so the delegate goes first, while the fields
  // that a creation task writes still exist. In the "no broker" case Initialize was never called
  // and this deletes null.
  ~FakeBroker() override { delete delegate_; }
  int Initialize(sandbox::BrokerDelegate* delegate) override {
    // The delegate is kept even when the scripted result is a failure, so ownership passes with
    // the call itself and the destructor deletes it in the "initialize fails" case too.
    delegate_ = delegate;
    return initialize_result_;
  }
  int InitializeWithTracker(sandbox::BrokerDelegate*, sandbox::TargetTracker*) override {
    ADD_FAILURE() << "InitializeWithTracker";
    return 8;
  }
  int PrepareDesktop(int) override { return 0; }
  void CloseDesktops() override {}
  const wchar_t* DesktopName(int) override { return L""; }
  sandbox::SandboxPolicy* NewPolicy(const char* tag) override {
    // A std::string cannot be built from null, and the marker text keeps a null tag apart from the
    // empty one that the overload without arguments passes.
    tag_ = tag ? tag : "<null>";
    return new RecordingPolicy(&config_, &policy_destroyed_);
  }
  sandbox::SandboxPolicy* NewPolicy() override { return NewPolicy(""); }
  void StartTarget(const wchar_t* command_line, sandbox::SandboxPolicy* policy,
                   sandbox::SpawnCallback callback, void* context) override {
    command_line_ = command_line;
    // Ownership is taken before the result is looked at, so the policy is deleted on the early
    // failure path as well, once the callback has returned.
    std::unique_ptr<sandbox::SandboxPolicy> owned(policy);
    if (spawn_result_ != 0) {
      // An early failure: the callback at once, on the caller's thread.
      sandbox::SpawnResult result;
      result.last_error = 1234;
      result.result = spawn_result_;
      callback(context, &result);
      return;
    }
    // One heap record is shared by the task and its reply through raw pointers. Create only fills
    // in the result, and Reply deletes the record. No lock is needed as long as the delegate makes
    // the reply available only after the task has finished.
    auto* spawned = new Spawned{this, std::move(owned), callback, context};
    delegate_->PostTaskAndReply("SpawnTargetAsyncImpl", __FILE__, __LINE__, new Create(spawned),
                                new Reply(spawned));
  }
  int RequestDiagnostics(sandbox::DiagnosticsReceiver* receiver) override {
    delete receiver;
    return 1;
  }
  void RecordStartingMitigations(uint64_t) override {}
  bool TightenMitigations(uint64_t) override { return true; }

  // Everything from here to child_tid is either scripted by a test before the run or read by it
  // afterwards. The command line is only recorded; the child that is started gets one of its own.
  RecordingConfig config_;
  std::string tag_;
  std::wstring command_line_;
  bool policy_destroyed_ = false;
  int initialize_result_ = 0;
  int spawn_result_ = 0;
  // Chosen to differ from the 5 the tests pass as the mode's own exit code and from the 1 of a
  // terminated child, so the three endings cannot be confused.
  std::wstring child_exit_code = L"7";
  base::win::ScopedHandle child_process;  // the test's own handle of the spawned child
  DWORD creation_thread = 0;
  uint32_t child_pid = 0;
  uint32_t child_tid = 0;

 private:
  struct Spawned {
    FakeBroker* broker;
    std::unique_ptr<sandbox::SandboxPolicy> policy;
    sandbox::SpawnCallback callback;
    void* context;
    sandbox::SpawnResult result;
  };
  class Create : public sandbox::SandboxTask {
   public:
    explicit Create(Spawned* spawned) : spawned_(spawned) {}
    void Run() override {
      FakeBroker* broker = spawned_->broker;
      broker->creation_thread = GetCurrentThreadId();
      // The hook has to run on the creation thread ahead of the process creation. It is called
      // once per spawn, which is the "1" the first test expects in the before-create-calls line.
      broker->delegate_->BeforeTargetProcessCreateOnCreationThread();
      // A suspended child of this test program; its handles go to the callback's
      // receiver, as a real spawn's do.
      std::wstring command_line = L"\"" + kestrel_test::SelfPath() +
                                  L"\" --kestrel-test-child=StandinRendererExits " +
                                  broker->child_exit_code;
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info = {};
      // CreateProcessW may write to its command line, so it gets the string's own mutable buffer.
      // The child starts suspended and runs nothing until the receiver of the handles resumes it.
      if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
        // The error is read before any other call can overwrite it. The reply still runs after
        // this return, so the callback learns of the failure through the non-zero result.
        spawned_->result.last_error = GetLastError();
        spawned_->result.result = 18;
        return;
      }
      broker->child_pid = info.dwProcessId;
      HANDLE duplicate = nullptr;
      // The receiver of the spawn result may close its handle, so the test takes a second one,
      // limited to waiting for the child and reading its exit code. If that fails, child_process
      // stays invalid and the is_valid assertion in the failure test reports it.
      if (DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &duplicate,
                          SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
        broker->child_process.Set(duplicate);
      }
      broker->child_tid = info.dwThreadId;
      spawned_->result.process = info.hProcess;
      spawned_->result.thread = info.hThread;
      spawned_->result.process_id = info.dwProcessId;
      spawned_->result.thread_id = info.dwThreadId;
    }

   private:
    Spawned* spawned_;
  };
  class Reply : public sandbox::SandboxTask {
   public:
    explicit Reply(Spawned* spawned) : spawned_(spawned) {}
    void Run() override {
      // Takes the record back, so the policy inside it is deleted as soon as the callback returns,
      // on the thread that runs the replies.
      std::unique_ptr<Spawned> spawned(spawned_);
      spawned->callback(spawned->context, &spawned->result);
    }

   private:
    Spawned* spawned_;
  };

  sandbox::BrokerDelegate* delegate_ = nullptr;
};


// A whole run that succeeds. The child ends with 7, which is only reported, while the mode returns
// the 5 it was given.
TEST(SandboxedRendererLaunchTest, RendererPolicyAndCommandLine) {
  SandboxedRendererRequest request;
  request.executable = L"C:\\Kestrel Install\\kestrel.exe";
  request.allowed_folder = L"C:\\work area";
  request.outcomes = L"C:\\work area\\outcomes.txt";
  request.stay_alive_ms = L"1500";
  request.timeout_ms = 30000;
  FakeBroker broker;
  std::vector<std::string> lines;
  g_lines = &lines;
  EXPECT_EQ(RunSandboxedRenderer(&broker, request, &CollectLine, 5), 5);
  g_lines = nullptr;

  EXPECT_EQ(broker.tag_, "renderer");
  EXPECT_EQ(broker.config_.initial_, 4);
  EXPECT_EQ(broker.config_.lockdown_, 0);
  EXPECT_EQ(broker.config_.job_level_, 0);
  // The recorder starts with all bits set, so 0 here shows that the job was configured with no UI
  // exceptions and not merely left alone.
  EXPECT_EQ(broker.config_.ui_exceptions_, 0u);
  EXPECT_EQ(broker.config_.integrity_, 4);
  EXPECT_TRUE(broker.config_.filter_environment_);
  // The folder gets "\*" appended, and the vector comparison also proves that no second rule was
  // added.
  EXPECT_EQ(broker.config_.file_rules_, (std::vector<std::wstring>{L"0:C:\\work area\\*"}));
  // The executable and the outcomes path are quoted because both contain spaces; the number is
  // not. The allowed folder adds no switch of its own, since it takes effect as a file rule.
  EXPECT_EQ(broker.command_line_,
            L"\"C:\\Kestrel Install\\kestrel.exe\" --type=renderer "
            L"--standin-outcomes=\"C:\\work area\\outcomes.txt\" --standin-stay-alive-ms=1500");
  // The broker owned the policy from StartTarget on, and its creation ran on the
  // delegate's thread.
  EXPECT_TRUE(broker.policy_destroyed_);
  // Without this check, a creation thread id that was never set would still differ from the
  // current thread's and let the next line pass.
  EXPECT_NE(broker.creation_thread, 0u);
  EXPECT_NE(broker.creation_thread, GetCurrentThreadId());

  std::map<std::string, std::string> map = LineMap(lines);
  EXPECT_EQ(map["sandboxed-renderer-spawn-result"], "0");
  EXPECT_EQ(map["sandboxed-renderer-before-create-calls"], "1");
  EXPECT_EQ(map["sandboxed-renderer-pid"], std::to_string(broker.child_pid));
  EXPECT_EQ(map["sandboxed-renderer-tid"], std::to_string(broker.child_tid));
  // The child was resumed and waited for.
  EXPECT_EQ(map["sandboxed-renderer-exit-code"], "7");
  // count() is used because map[...] would insert the missing key and could not tell an absent
  // line from an empty one.
  EXPECT_EQ(map.count("sandboxed-renderer-error"), 0u);
  // The pid is told before the exit code.
  std::vector<std::string> keys;
  // The keys are taken from the vector because the map sorts them. The thread id line comes before
  // the pid line, so whoever waits for the pid already has both.
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sandboxed-renderer-command-line", "sandboxed-renderer-spawn-result",
                      "sandboxed-renderer-before-create-calls", "sandboxed-renderer-tid",
                      "sandboxed-renderer-pid",
                      "sandboxed-renderer-exit-code"}));
}

// Each row makes one step fail, in the order the mode reaches them: broker, Initialize, file rule,
// spawn, made refusal. The 5 passed as the usual exit code must not come back from any of them.
TEST(SandboxedRendererLaunchTest, FailuresAndTheirExitCodes) {
  struct Case {
    const char* name;
    bool broker;
    int initialize_result;
    int file_rule_result;
    int spawn_result;
    int exit_code;
    const char* error;
    const char* last_error;  // null: no such line
    // The default lets the first four rows leave the marker out; only the last one asks for the
    // made refusal.
    const wchar_t* refusal_marker = L"";
  } cases[] = {
      {"no broker", false, 0, 0, 0, 92, "no broker services", nullptr},
      {"initialize fails", true, 8, 0, 0, 93, "Initialize 8", nullptr},
      {"file rule refused", true, 0, 2, 0, 94, "AddFileRule 2", nullptr},
      {"spawn fails", true, 0, 0, 18, 94, "StartTarget failed", "1234"},
      // This test program does not export the refusal record as kestrel.exe does: the
      // spawned child is ended and never resumed.
      {"made refusal without the export", true, 0, 0, 0, 94,
       "the executable exports no g_file_refusal_for_testing", nullptr, L"\\m\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxedRendererRequest request;
    request.executable = L"C:\\k\\kestrel.exe";
    request.allowed_folder = L"C:\\f";
    request.refusal_marker = c.refusal_marker;
    request.timeout_ms = 30000;
    // A new broker for each row, so neither a recorded value nor the policy_destroyed_ flag
    // carries over from the row before.
    FakeBroker broker;
    broker.initialize_result_ = c.initialize_result;
    broker.config_.file_rule_result_ = c.file_rule_result;
    broker.spawn_result_ = c.spawn_result;
    std::vector<std::string> lines;
    g_lines = &lines;
    EXPECT_EQ(RunSandboxedRenderer(c.broker ? &broker : nullptr, request, &CollectLine, 5),
              c.exit_code);
    g_lines = nullptr;
    std::map<std::string, std::string> map = LineMap(lines);
    EXPECT_EQ(map["sandboxed-renderer-error"], c.error);
    // No failed start may tell its caller a pid, not even the last row, where a child really was
    // created.
    EXPECT_EQ(map.count("sandboxed-renderer-pid"), 0u);
    if (*c.refusal_marker != L'\0') {
      ASSERT_TRUE(broker.child_process.is_valid());
      // The process object is signaled once the child has ended. A child left suspended would run
      // into the 30 seconds and fail here, and one that had been resumed could end with 7 instead
      // of the 1 checked below.
      ASSERT_EQ(WaitForSingleObject(broker.child_process.get(), 30000), WAIT_OBJECT_0);
      DWORD child_exit = 0;
      ASSERT_TRUE(GetExitCodeProcess(broker.child_process.get(), &child_exit));
      EXPECT_EQ(child_exit, 1u);  // terminated by the mode, not its own 7
      EXPECT_EQ(map.count("sandboxed-renderer-made-refusal"), 0u);
    }
    // Only the "spawn fails" row gets here: its fake result carries error 1234 and result 18, and
    // both have to appear in the report unchanged.
    if (c.last_error) {
      EXPECT_EQ(map["sandboxed-renderer-last-error"], c.last_error);
      EXPECT_EQ(map["sandboxed-renderer-spawn-result"], std::to_string(c.spawn_result));
    }
    // A policy that never reached StartTarget is deleted by the mode, one that did by
    // the broker; either way it is gone.
    if (c.broker && c.initialize_result == 0) {
      EXPECT_TRUE(broker.policy_destroyed_);
    }
  }
}

// Fixes the order of the switches and their quoting: the paths and the event name are quoted, the
// plain values are not. The file list is quoted once as a whole, with its '|' separators inside
// the quotes.
TEST(SandboxedRendererLaunchTest, EveryRequestBecomesASwitch) {
  SandboxedRendererRequest request;
  request.executable = L"C:\\k\\kestrel.exe";
  request.outcomes = L"C:\\o.txt";
  request.stay_alive_ms = L"10";
  request.open_files = L"C:\\a b\\one.txt|C:\\two.txt";
  request.open_event = L"Local\\e";
  request.request_dump = L"1";
  request.crash = L"1";
  // The made refusal is the browser's: it never reaches the command line.
  request.refusal_marker = L"\\m\\";
  EXPECT_EQ(SandboxedRendererCommandLine(request),
            L"\"C:\\k\\kestrel.exe\" --type=renderer --standin-outcomes=\"C:\\o.txt\" "
            L"--standin-stay-alive-ms=10 --standin-open-files=\"C:\\a b\\one.txt|C:\\two.txt\" "
            L"--standin-open-event=\"Local\\e\" --standin-request-dump=1 --standin-crash=1");
}

// An empty field adds no switch at all, not one with an empty value, so only the quoted executable
// and the type remain.
TEST(SandboxedRendererLaunchTest, CommandLineWithoutRequests) {
  SandboxedRendererRequest request;
  request.executable = L"C:\\k\\kestrel.exe";
  EXPECT_EQ(SandboxedRendererCommandLine(request), L"\"C:\\k\\kestrel.exe\" --type=renderer");
}

}  // namespace
}  // namespace standins
