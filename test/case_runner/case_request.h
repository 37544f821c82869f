// CaseRequest: one case as the host-side client asks the case runner to start it, and
// ParseCaseRequest, which reads it from the request body (case_runner_protocol.h).
// The body comes from outside the session's Windows side: every length is checked
// against what is left, every text must be valid UTF-8 of bounded size, and a request
// without token or program is refused with a message.
//
//   std::string error;
//   std::optional<CaseRequest> request = ParseCaseRequest(body, &error);
//   if (!request) { LOG(ERROR) << "bad request: " << error; return; }
#ifndef TEST_CASE_RUNNER_CASE_REQUEST_H_
#define TEST_CASE_RUNNER_CASE_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel_test::case_runner {

struct CaseRequest {
  std::string token;
  std::string program;                     // the executable's Windows path
  std::vector<std::string> arguments;      // argv as the child sees it, argv[0] first
  std::string working_directory;           // Windows path; empty: the runner's own
  std::vector<std::string> set_variables;  // NAME=VALUE
  std::vector<std::string> remove_variables;
};

// Parses `body` (the bytes after the RequestHeader). On failure returns nullopt and
// says why in `error`.
[[nodiscard]] std::optional<CaseRequest> ParseCaseRequest(std::string_view body,
                                                          std::string* error);

}  // namespace kestrel_test::case_runner

#endif  // TEST_CASE_RUNNER_CASE_REQUEST_H_
