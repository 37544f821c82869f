// The environment filter over any block (the browser's environment, from wherever it
// came): the result is a well-formed block (entries ended by NULs, then one more), every
// entry in it is one of the block's entries with a kept name, in the block's order, and
// filtering the result again gives the result.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/broker/environment_filter.h"

namespace {

std::vector<std::wstring> Entries(const std::wstring& block) {
  std::vector<std::wstring> out;
  size_t at = 0;
  while (at < block.size() && block[at] != L'\0') {
    size_t end = block.find(L'\0', at);
    if (end == std::wstring::npos) end = block.size();
    out.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  // The block as a heap block of exactly the input's UTF-16 units; the filter's bound
  // is what keeps it inside when the input lacks the final NULs.
  const size_t units = size / 2;
  std::unique_ptr<wchar_t[]> block(new wchar_t[units ? units : 1]);
  memcpy(block.get(), data, units * 2);
  if (units == 0) block[0] = L'\0';
  const std::wstring filtered = sandbox::FilterEnvironmentBlock(block.get(), units ? units : 1);
  FUZZ_ASSERT(filtered.size() >= 2);
  FUZZ_ASSERT(filtered[filtered.size() - 1] == L'\0');
  const std::vector<std::wstring> kept = Entries(filtered);
  if (kept.empty()) {
    FUZZ_ASSERT(filtered == std::wstring(2, L'\0'));
  } else {
    FUZZ_ASSERT(filtered[filtered.size() - 2] == L'\0');
  }
  const std::vector<std::wstring> all = Entries(std::wstring(block.get(), units));
  size_t next = 0;
  for (const std::wstring& entry : kept) {
    const size_t eq = entry.find(L'=');
    FUZZ_ASSERT(sandbox::IsKeptEnvironmentName(entry.substr(0, eq == std::wstring::npos ? entry.size() : eq)));
    while (next < all.size() && all[next] != entry) ++next;
    FUZZ_ASSERT(next < all.size());
    ++next;
  }
  const std::wstring twice = sandbox::FilterEnvironmentBlock(filtered.c_str(), filtered.size());
  FUZZ_ASSERT(twice == filtered);
  return 0;
}
