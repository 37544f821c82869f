// The list of diagnostics records: order, iteration and ownership.
#include "sandbox/win/src/policy/policy_diagnostic_list_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

// A record that names itself and counts its destruction.
class NamedRecord final : public PolicyDiagnostic {
 public:
  // The counter belongs to the test and has to outlive the record, whose destructor writes to it.
  NamedRecord(std::string text, int* destroyed) : text_(std::move(text)), destroyed_(destroyed) {}
  ~NamedRecord() override { ++*destroyed_; }
  const char* JsonString() override { return text_.c_str(); }

 private:
  std::string text_;
  int* destroyed_;
};

TEST(PolicyDiagnosticListBaseTest, KeepsOrderAndOwnsItsRecords) {
  int destroyed = 0;
  {
    // The inner block ends the list's life before the count is checked below.
    PolicyDiagnosticListBase list;
    EXPECT_EQ(list.size(), 0u);
    // An empty list must give equal ends so that a receiver's loop does not run.
    EXPECT_EQ(list.begin(), list.end());
    for (const char* text : {"{\"tag\":\"a\"}", "{\"tag\":\"b\"}", "{\"tag\":\"c\"}"}) {
      list.Add(std::make_unique<NamedRecord>(text, &destroyed));
    }
    ASSERT_EQ(list.size(), 3u);
    // The record pointers lie side by side, so plain pointer subtraction gives the count.
    EXPECT_EQ(list.end() - list.begin(), 3);
    std::vector<std::string> texts;
    for (PolicyDiagnostic* const* it = list.begin(); it != list.end(); ++it) {
      texts.push_back((*it)->JsonString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"{\"tag\":\"a\"}", "{\"tag\":\"b\"}",
                                               "{\"tag\":\"c\"}"}));
    // Growing the list moves the owning pointers and not the records, so nothing has been
    // destroyed yet.
    EXPECT_EQ(destroyed, 0);
  }
  // Through the interface's virtual destructor, as a receiver releases it.
  EXPECT_EQ(destroyed, 3);
  std::unique_ptr<PolicyDiagnosticList> owned = std::make_unique<PolicyDiagnosticListBase>();
  // Add is called on the concrete list, hence the cast from the interface pointer.
  static_cast<PolicyDiagnosticListBase*>(owned.get())
      ->Add(std::make_unique<NamedRecord>("{}", &destroyed));
  owned.reset();
  // The counter runs on from the block above: 3 + 1.
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
}  // namespace sandbox
