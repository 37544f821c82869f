// Reading a child patch description back (tests read what the broker wrote into a
// child). Every size is checked against the bytes given; nothing is trusted.
//
//   std::optional<std::vector<DescribedModule>> modules = ReadChildPatchDescription(bytes);
#ifndef SANDBOX_WIN_SRC_TEST_CHILD_PATCH_DESCRIPTION_READER_H_
#define SANDBOX_WIN_SRC_TEST_CHILD_PATCH_DESCRIPTION_READER_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandbox/win/src/interception/interception_record.h"

namespace sandbox::test {

struct DescribedModule {
  std::wstring name;
  bool unload = false;
  // Kind, function name, interceptor address and id; `module` is the module's name.
  std::vector<InterceptionRecord> functions;

  bool operator==(const DescribedModule&) const = default;
};

// The modules of the description at the start of `bytes`, or nullopt (with the reason
// in *error) when a record does not fit, a size is not a multiple of 8 or disagrees
// with the layout, a name lacks its NUL, or padding is not zero. *used receives the
// description's length.
std::optional<std::vector<DescribedModule>> ReadChildPatchDescription(
    std::span<const uint8_t> bytes, size_t* used, std::string* error);

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_CHILD_PATCH_DESCRIPTION_READER_H_
