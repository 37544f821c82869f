// Reading export directories of images mapped in this process (this executable, which
// exports IsSandboxedProcess, and the test DLL), and of spoiled copies of them.
#include "sandbox/win/src/target/mapped_image_exports.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/win/scoped_module_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

uint64_t ImageSize(const uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

// A copy of the whole image at `base`, to be spoiled.
std::vector<uint8_t> CopyImage(const uint8_t* base) {
  return std::vector<uint8_t>(base, base + ImageSize(base));
}

TEST(MappedImageExportsTest, FindsTheExportsOfMappedImages) {
  const auto* exe = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const std::wstring dll_path = kestrel_test::SelfDir() + L"export_patch_test.dll";
  const base::win::ScopedModule loaded(LoadLibraryW(dll_path.c_str()));
  ASSERT_TRUE(loaded.is_valid());
  const HMODULE dll = loaded.get();
  const auto* dll_base = reinterpret_cast<const uint8_t*>(dll);

  uint64_t length = 0;
  const char* name = ImageExportName(dll_base, ImageSize(dll_base), &length);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name, length), "export_patch_test.dll");

  struct Case {
    const uint8_t* base;
    const char* function;
    const void* address;  // null: not exported
  } cases[] = {
      {exe, "IsSandboxedProcess",
       reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess"))},
      {dll_base, "ExportPatchTestValue",
       reinterpret_cast<const void*>(GetProcAddress(dll, "ExportPatchTestValue"))},
      {dll_base, "ExportPatchTestOther",
       reinterpret_cast<const void*>(GetProcAddress(dll, "ExportPatchTestOther"))},
      {dll_base, "ExportPatchTest", nullptr},        // a prefix
      {dll_base, "ExportPatchTestValueX", nullptr},  // longer
      {dll_base, "exportpatchtestvalue", nullptr},   // exports compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ImageExport found;
    const ImageExportStatus status =
        FindImageExport(c.base, ImageSize(c.base), c.function, strlen(c.function), &found);
    if (!c.address) {
      EXPECT_EQ(status, ImageExportStatus::kNotFound);
      continue;
    }
    ASSERT_NE(c.address, nullptr) << "GetProcAddress";
    ASSERT_EQ(status, ImageExportStatus::kOk);
    EXPECT_EQ(c.base + found.function_rva, c.address);
    uint32_t entry = 0;
    memcpy(&entry, c.base + found.entry_offset, 4);
    EXPECT_EQ(entry, found.function_rva) << "the offset names the table entry";
  }
}

TEST(MappedImageExportsTest, SpoiledHeadersAndDirectoriesAreRefused) {
  const auto* exe = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const std::vector<uint8_t> image = CopyImage(exe);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const size_t nt = dos->e_lfanew;
  const size_t optional = nt + 24;
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + nt);
  const uint32_t export_rva =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  ASSERT_NE(export_rva, 0u);
  const auto* directory =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image.data() + export_rva);
  ImageExport found;
  ASSERT_EQ(FindImageExport(image.data(), image.size(), "IsSandboxedProcess", 18, &found),
            ImageExportStatus::kOk);

  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> value;
    ImageExportStatus expected;
  } cases[] = {
      {"no MZ", 0, {'Z', 'M'}, ImageExportStatus::kInvalidImageFormat},
      {"no PE", nt, {'P', 'F'}, ImageExportStatus::kInvalidImageFormat},
      {"PE32 magic", optional, {0x0B, 0x01}, ImageExportStatus::kInvalidImageFormat},
      {"optional header of 224 bytes", nt + 20, {224, 0}, ImageExportStatus::kInvalidImageFormat},
      {"new header beyond the image", 0x3C, {0xF0, 0xFF, 0xFF, 0x7F},
       ImageExportStatus::kInvalidImageFormat},
      {"no export directory", optional + 112, {0, 0, 0, 0}, ImageExportStatus::kNotFound},
      {"directory beyond the image", optional + 112, {0xF0, 0xFF, 0xFF, 0x7F},
       ImageExportStatus::kNotFound},
      {"name table beyond the image", export_rva + 32, {0xF0, 0xFF, 0xFF, 0x7F},
       ImageExportStatus::kNotFound},
      {"huge name count", export_rva + 24, {0xFF, 0xFF, 0xFF, 0x0F}, ImageExportStatus::kNotFound},
      {"function count 0 (ordinals out of range)", export_rva + 20, {0, 0, 0, 0},
       ImageExportStatus::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> spoiled = image;
    memcpy(spoiled.data() + c.offset, c.value.data(), c.value.size());
    ImageExport ignored;
    EXPECT_EQ(FindImageExport(spoiled.data(), spoiled.size(), "IsSandboxedProcess", 18, &ignored),
              c.expected);
  }

  // A forwarder: the entry points into the export directory itself.
  std::vector<uint8_t> forwarded = image;
  const uint32_t inside = export_rva + 4;
  memcpy(forwarded.data() + found.entry_offset, &inside, 4);
  EXPECT_EQ(FindImageExport(forwarded.data(), forwarded.size(), "IsSandboxedProcess", 18, &found),
            ImageExportStatus::kNotFound);
  // A view that ends inside the headers.
  EXPECT_EQ(FindImageExport(image.data(), 0x3F, "IsSandboxedProcess", 18, &found),
            ImageExportStatus::kInvalidImageFormat);
  // A name that runs to the end of the view without its NUL.
  uint64_t length = 0;
  EXPECT_NE(ImageExportName(image.data(), image.size(), &length), nullptr);
  EXPECT_EQ(ImageExportName(image.data(), directory->Name + 3, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace sandbox
