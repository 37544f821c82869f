/*
 * Runs the prefetch on real module files, a plain data file and a missing path, mapped as an image
 * or as data, and checks whether it reports success. A second test loads a module right after
 * prefetching it, since the prefetch must not get in the loader's way.
 */
#include "quasar/app/prefetch_module_file_win.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_module_win.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar {
namespace {

// Larger than any view, so the length is never cut and the whole file is asked for.
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

TEST(PrefetchModuleFileTest, Cases) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring data_file = dir.path() + L"\\data.bin";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(data_file, std::string(100000, 'd')));
  const std::wstring module = quasar::test::StandinPath(L"quasar.dll");
  // The last case pairs a missing file with length 0: it succeeds because 0 returns before the
  // file is opened. The data file fails as an image because Windows refuses an image section for
  // it.
  struct Case {
    const char* name;
    std::wstring path;
    bool as_image;
    int64_t max_length;
    bool expected;
  } cases[] = {
      {"module as image", module, true, kAll, true},
      {"module, first page", module, true, 4096, true},
      {"module as data", module, false, kAll, true},
      {"data file as data", data_file, false, kAll, true},
      {"data file is no image", data_file, true, kAll, false},
      {"missing file", dir.path() + L"\\missing.dll", true, kAll, false},
      {"nothing asked for", dir.path() + L"\\missing.dll", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrefetchModuleFile(c.path, c.as_image, c.max_length), c.expected);
  }
}

TEST(PrefetchModuleFileTest, ModuleStaysLoadableWhilePrefetched) {
  // The image mapping of the prefetch shares reading with the loader's own.
  const std::wstring module = quasar::test::StandinPath(L"quasar_renderer.dll");
  ASSERT_TRUE(PrefetchModuleFile(module, true, kAll));
  base::win::ScopedModule loaded(
      LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  ASSERT_TRUE(loaded.is_valid());
  EXPECT_NE(GetProcAddress(loaded.get(), "QuasarRendererMain"), nullptr);
}

}  // namespace
}  // namespace quasar
