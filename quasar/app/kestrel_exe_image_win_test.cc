// What the linker made of kestrel.exe: its exports, its import of the sibling library
// and its delay-loaded system DLLs, read from the PE image the build produced.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/test/test_install_win.h"

namespace quasar::test {
namespace {

// The image mapped as the loader would map it (RVAs are offsets from the base),
// without running anything of it.
class MappedImage {
 public:
  // Each failed step returns early and leaves view_ empty, so callers must test ok() before using
  // any other accessor. The two handles may close on return because a mapped view keeps its
  // section alive.
  explicit MappedImage(const std::wstring& path) {
    base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
    if (!file.is_valid()) return;
    // SEC_IMAGE makes Windows place each section at its virtual address. A plain file mapping
    // would keep file offsets, and every RVA lookup below would land in the wrong place.
    base::win::ScopedHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
    if (!mapping.is_valid()) return;
    view_.reset(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  }
  bool ok() const { return view_.is_valid(); }
  const uint8_t* base() const { return static_cast<const uint8_t*>(view_.get()); }
  const IMAGE_NT_HEADERS64* nt() const {
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base());
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base() + dos->e_lfanew);
  }
  // The index is one of the IMAGE_DIRECTORY_ENTRY_ constants. An entry whose VirtualAddress is 0
  // means the image has no such directory, so callers test that before following it.
  const IMAGE_DATA_DIRECTORY& dir(int index) const {
    return nt()->OptionalHeader.DataDirectory[index];
  }
  template <typename T>
  const T* at(uint32_t rva) const {
    // There is no bounds check here: the caller must pass an RVA that lies inside SizeOfImage.
    return reinterpret_cast<const T*>(base() + rva);
  }

 private:
  base::win::ScopedMappedView view_;
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char
  // for bytes above 0x7F.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The delay-load descriptors. GNU ld 2.40 leaves the delay-import data directory
// empty although the descriptors are there, so without a directory they are found by
// their shape: attributes 1 (RVA-based), then the RVAs of a ".dll" name, the module
// handle, the address table and the name table, all inside the image.
std::set<std::string> DelayLoadedDlls(const MappedImage& image) {
  std::set<std::string> names;
  // The upper bound for every RVA tested or read below, since the view covers this many bytes.
  const uint32_t size = image.nt()->OptionalHeader.SizeOfImage;
  auto add = [&](const IMAGE_DELAYLOAD_DESCRIPTOR* d) {
    const char* name = image.at<char>(d->DllNameRVA);
    // The read stops at the end of the image or after 64 bytes, whichever is nearer. A name that
    // starts 20 bytes before the end is read for at most 20 bytes.
    const size_t length = strnlen(name, std::min<size_t>(size - d->DllNameRVA, 64));
    names.insert(Lower(std::string(name, length)));
  };
  const IMAGE_DATA_DIRECTORY& delay = image.dir(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  if (delay.VirtualAddress != 0) {
    // The table carries no count; a descriptor with a zero name RVA ends it.
    for (auto* d = image.at<IMAGE_DELAYLOAD_DESCRIPTOR>(delay.VirtualAddress); d->DllNameRVA != 0;
         ++d) {
      add(d);
    }
    return names;
  }
  auto* section = IMAGE_FIRST_SECTION(image.nt());
  for (int i = 0; i < image.nt()->FileHeader.NumberOfSections; ++i, ++section) {
    // The shape search covers sections of initialized data only, which leaves out pure code and
    // zero-filled sections.
    if (!(section->Characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA)) continue;
    const uint32_t begin = section->VirtualAddress;
    const uint32_t end = begin + section->Misc.VirtualSize;
    // Descriptors are made of 32-bit fields, so steps of 4 reach every aligned position. The end
    // test keeps the whole 32-byte descriptor inside the section: with a section of 0x100 bytes
    // the last offset tried is 0xE0.
    for (uint32_t rva = begin; rva + sizeof(IMAGE_DELAYLOAD_DESCRIPTOR) <= end; rva += 4) {
      auto* d = image.at<IMAGE_DELAYLOAD_DESCRIPTOR>(rva);
      if (d->Attributes.AllAttributes != 1) continue;
      const uint32_t rvas[] = {d->DllNameRVA, d->ModuleHandleRVA, d->ImportAddressTableRVA,
                               d->ImportNameTableRVA};
      // Zero would mean an absent table. The upper limit leaves more than 16 bytes after each RVA,
      // so the subtraction from size below cannot wrap around.
      if (std::any_of(std::begin(rvas), std::end(rvas),
                      [&](uint32_t r) { return r == 0 || r >= size - 16; })) {
        continue;
      }
      const std::string name =
          Lower(std::string(image.at<char>(d->DllNameRVA),
                            strnlen(image.at<char>(d->DllNameRVA), std::min<size_t>(size - d->DllNameRVA, 64))));
      // The suffix test turns away data that merely has numbers in the right ranges. A bare ".dll"
      // is refused too, as its length is not above 4. A DLL met twice is stored once, because the
      // result is a set.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) add(d);
    }
  }
  return names;
}

TEST(KestrelExeImageTest, ExportsGetHandleVerifier) {
  MappedImage image(BuildBinDir() + L"\\kestrel.exe");
  ASSERT_TRUE(image.ok());
  const IMAGE_DATA_DIRECTORY& dir = image.dir(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  auto* exports = image.at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  std::set<std::string> names;
  auto* name_rvas = image.at<uint32_t>(exports->AddressOfNames);
  // AddressOfNames leads to an array of RVAs, one for each exported name, so each entry needs a
  // second lookup. Functions exported by ordinal alone do not show up here.
  for (uint32_t i = 0; i < exports->NumberOfNames; ++i) names.insert(image.at<char>(name_rvas[i]));
  EXPECT_TRUE(names.count("GetHandleVerifier")) << names.size();
}

// Modules ask the executable whether their process is a sandbox target.
TEST(KestrelExeImageTest, ExportsIsSandboxedProcess) {
  MappedImage image(BuildBinDir() + L"\\kestrel.exe");
  ASSERT_TRUE(image.ok());
  const IMAGE_DATA_DIRECTORY& dir = image.dir(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  auto* exports = image.at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  std::set<std::string> names;
  auto* name_rvas = image.at<uint32_t>(exports->AddressOfNames);
  for (uint32_t i = 0; i < exports->NumberOfNames; ++i) names.insert(image.at<char>(name_rvas[i]));
  // On failure the message gives the number of names found, which tells an empty export table from
  // one that lacks just this name.
  EXPECT_TRUE(names.count("IsSandboxedProcess")) << names.size();
}

TEST(KestrelExeImageTest, ImportsTheSiblingLibraryAndDelayLoadsSystemDlls) {
  MappedImage image(BuildBinDir() + L"\\kestrel.exe");
  ASSERT_TRUE(image.ok());

  std::set<std::string> imported;
  std::set<std::string> elf_functions;
  const IMAGE_DATA_DIRECTORY& imports = image.dir(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(imports.VirtualAddress, 0u);
  // The import table ends at a descriptor whose Name is 0. Names are lowercased because the linker
  // may keep any case, and the comparisons below use lower case.
  for (auto* d = image.at<IMAGE_IMPORT_DESCRIPTOR>(imports.VirtualAddress); d->Name != 0; ++d) {
    const std::string name = Lower(image.at<char>(d->Name));
    imported.insert(name);
    if (name != "quasar_elf.dll") continue;
    // OriginalFirstThunk leads to the name table. The table behind FirstThunk is the one the
    // loader overwrites with addresses, so it is not the place to look for names. A zero entry
    // ends the list.
    for (auto* thunk = image.at<IMAGE_THUNK_DATA64>(d->OriginalFirstThunk); thunk->u1.AddressOfData;
         ++thunk) {
      elf_functions.insert(
          image.at<IMAGE_IMPORT_BY_NAME>(static_cast<uint32_t>(thunk->u1.AddressOfData))->Name);
    }
  }
  // Compared as whole sets, so an additional import from the library fails the test just as a
  // missing one does.
  EXPECT_EQ(elf_functions, (std::set<std::string>{"GetInstallDetailsPayload", "IsBrowserProcess",
                                                  "IsExtensionPointDisableSet", "SignalQuasarElf",
                                                  "SignalInitializeCrashReporting"}));

  const std::set<std::string> delayed = DelayLoadedDlls(image);
  for (const char* dll : {"user32.dll", "shell32.dll", "advapi32.dll", "version.dll"}) {
    SCOPED_TRACE(dll);
    EXPECT_TRUE(delayed.count(dll));
    // Delay-loaded only: start-up does not load it.
    EXPECT_FALSE(imported.count(dll));
  }
}

}  // namespace
}  // namespace quasar::test
