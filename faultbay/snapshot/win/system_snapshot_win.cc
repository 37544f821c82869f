// SystemSnapshotWin: processor, OS version and time zone of this machine.
#include "faultbay/snapshot/win/system_snapshot_win.h"

#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_module_win.h"
#include "base/win/scoped_registry_key_win.h"
#include "base/win/windows_include.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {
namespace {

// One processor's entry of CallNtPowerInformation(ProcessorInformation).
struct ProcessorPowerInformation {
  ULONG Number;
  ULONG MaxMhz;
  ULONG CurrentMhz;
  ULONG MhzLimit;
  ULONG MaxIdleState;
  ULONG CurrentIdleState;
};
// The system fills a contiguous array of these, so the layout must be exactly six 4-byte fields;
// another size would shift every entry after the first.
static_assert(sizeof(ProcessorPowerInformation) == 24);

constexpr int kProcessorInformation = 11;  // POWER_INFORMATION_LEVEL
using CallNtPowerInformationFunction = LONG(WINAPI*)(int, void*, ULONG, void*, ULONG);

// Succeeds only for a REG_DWORD of exactly four bytes. On failure *value may already have been
// overwritten, for example by a short value of another type, so callers must not rely on it.
[[nodiscard]] bool ReadRegistryDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD size = sizeof(*value);
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(*value);
}

// "CurrentBuildNumber" is text of at most 10 characters.
[[nodiscard]] bool ReadRegistryBuildNumber(HKEY key, DWORD* value) {
  wchar_t text[11] = {};
  DWORD type = 0;
  // Holds back one of the 11 elements: at most 20 of the 22 bytes can be filled, which keeps the
  // terminator index below at 10 or less. Longer data makes the query fail.
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (RegQueryValueExW(key, L"CurrentBuildNumber", nullptr, &type,
                       reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  // Registry strings need not be stored with a terminator. "19045" stored without one gives size
  // 10 and index 5; stored with one it gives size 12 and index 6, which is harmless.
  text[size / sizeof(wchar_t)] = L'\0';
  wchar_t* end = nullptr;
  const unsigned long number = wcstoul(text, &end, 10);
  // Rejects text with no leading number, and text with anything after it, such as "19045a".
  if (end == text || (*end != L'\0')) return false;
  *value = static_cast<DWORD>(number);
  return true;
}

}  // namespace

// Unpacks the signature's bit fields and repacks them one field per byte, with the family in the
// upper half. For 0x00A20F12 the stepping is 2, the low model 1 and the base family 15; the
// extended family 0x0A makes the family 25 (0x19), the extended model 2 makes the model 0x21, and
// the result is 0x00192102.
uint32_t CPURevisionFromSignature(uint32_t signature) {
  const uint32_t stepping = signature & 0xF;
  uint32_t model = (signature >> 4) & 0xF;
  const uint32_t base_family = (signature >> 8) & 0xF;
  uint32_t family = base_family;
  if (base_family == 15) family += (signature >> 20) & 0xFF;
  // Tests base_family because family may already have grown past 15 on the line above.
  if (base_family == 6 || base_family == 15) model |= ((signature >> 16) & 0xF) << 4;
  return family << 16 | model << 8 | stepping;
}

std::string VersionFlagsText(uint32_t flags) {
  std::string text;
  if (flags & VS_FF_DEBUG) text += "Debug,";
  if (flags & VS_FF_PATCHED) text += "Patched,";
  if (flags & VS_FF_PRERELEASE) text += "Prerelease,";
  if (flags & VS_FF_PRIVATEBUILD) text += "Private,";
  if (flags & VS_FF_SPECIALBUILD) text += "Special,";
  // Each name brings its own comma, so one is left over at the end. The check matters because
  // pop_back on an empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// The reader must not be null. It supplies only the client's bitness and is not kept; the three
// Read methods query the machine itself.
void SystemSnapshotWin::Initialize(const ProcessReader* process_reader) {
  architecture_ = process_reader->Is64Bit() ? kCPUArchitectureX86_64 : kCPUArchitectureX86;
  ReadCPUInformation();
  ReadOSVersion();
  ReadTimeZone();
}

void SystemSnapshotWin::ReadCPUInformation() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  // Saved because the next __cpuid overwrites eax.
  const unsigned int max_leaf = eax;
  char vendor[12];
  // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order. It has no
  // terminator, hence the explicit length of 12 in the assign.
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  vendor_.assign(vendor, sizeof(vendor));
  if (max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    signature_ = eax;
    // ECX goes in the upper half and EDX in the lower, so bit 26 of EDX stays bit 26 here, while
    // bit 0 of ECX becomes bit 32.
    features_ = (uint64_t{ecx} << 32) | edx;
  }
  // The extended leaves have a maximum of their own, unrelated to max_leaf. Where 0x80000001 is
  // not offered, extended_features_ is left as it was.
  __cpuid(0x80000000, eax, ebx, ecx, edx);
  if (eax >= 0x80000001) {
    __cpuid(0x80000001, eax, ebx, ecx, edx);
    extended_features_ = (uint64_t{ecx} << 32) | edx;
  }
  nx_enabled_ = IsProcessorFeaturePresent(PF_NX_ENABLED) != FALSE;

  SYSTEM_INFO system_info;
  GetSystemInfo(&system_info);
  // A plain cast would wrap: 256 processors would be stored as 0.
  if (system_info.dwNumberOfProcessors > 255) {
    LOG(WARNING) << "dwNumberOfProcessors exceeds uint8_t storage";
    cpu_count_ = 255;
  } else {
    cpu_count_ = static_cast<uint8_t>(system_info.dwNumberOfProcessors);
  }

  // powrprof is loaded only for this one query.
  base::win::ScopedModule powrprof(
      LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (powrprof.is_valid()) {
    const auto call = reinterpret_cast<CallNtPowerInformationFunction>(
        reinterpret_cast<void*>(GetProcAddress(powrprof.get(), "CallNtPowerInformation")));
    // Uses the full count, not the clamped cpu_count_, because the buffer needs an entry for every
    // processor reported: 300 processors need 300 entries though cpu_count_ is 255.
    const size_t count = system_info.dwNumberOfProcessors;
    std::vector<ProcessorPowerInformation> info(count ? count : 1);
    // The function pointer is null if the export is not found. A return of 0 is STATUS_SUCCESS.
    if (call && call(kProcessorInformation, nullptr, 0, info.data(),
                     static_cast<ULONG>(info.size() * sizeof(info[0]))) == 0) {
      for (const ProcessorPowerInformation& processor : info) {
        // Keeps the highest rate over all processors. The widening comes before the multiplication
        // because 5000 MHz is 5,000,000,000 Hz, too large for 32 bits.
        current_hz_ = std::max<uint64_t>(current_hz_, uint64_t{processor.CurrentMhz} * 1000000);
        max_hz_ = std::max<uint64_t>(max_hz_, uint64_t{processor.MaxMhz} * 1000000);
      }
    } else {
      current_hz_ = 0;
      max_hz_ = 0;
    }
  }
}

void SystemSnapshotWin::ReadOSVersion() {
  OSVERSIONINFOEXW version_info = {};
  version_info.dwOSVersionInfoSize = sizeof(version_info);
  version_info.wProductType = VER_NT_WORKSTATION;
  const DWORDLONG condition = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  // The condition asks whether this is a workstation, so any other product type, domain
  // controllers included, counts as a server. A failing call reads as a server too.
  os_server_ = !VerifyVersionInfoW(&version_info, VER_PRODUCT_TYPE, condition);

  DWORD major = 0, minor = 0, build = 0, revision = 0;
  bool have_registry_version = false;
  HKEY raw_key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE, &raw_key) == ERROR_SUCCESS) {
    base::win::ScopedRegistryKey key(raw_key);
    // All three values must be read before the registry version is used; otherwise the file
    // version below replaces whatever was read so far.
    if (ReadRegistryDword(key.get(), L"CurrentMajorVersionNumber", &major) &&
        ReadRegistryDword(key.get(), L"CurrentMinorVersionNumber", &minor) &&
        ReadRegistryBuildNumber(key.get(), &build)) {
      have_registry_version = true;
      // The revision is optional. It is reset because a failed read may have written to it.
      if (!ReadRegistryDword(key.get(), L"UBR", &revision)) revision = 0;
    }
  }

  std::string os_name = "Unknown";
  std::string flags_text;
  static const wchar_t kKernel32[] = L"kernel32.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(kKernel32, &handle);
  if (!size) {
    if (GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND) {
      PLOG(WARNING) << "GetFileVersionInfoSize: " << WideToUTF8(kKernel32);
    }
  } else {
    std::vector<uint8_t> data(size);
    if (GetFileVersionInfoW(kKernel32, 0, size, data.data())) {
      VS_FIXEDFILEINFO* fixed = nullptr;
      UINT fixed_size = 0;
      if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
          !fixed || fixed_size < sizeof(*fixed)) {
        LOG(WARNING) << "VerQueryValue";
      } else {
        // Only the bits set in dwFileFlagsMask are valid in dwFileFlags.
        const uint32_t flags = fixed->dwFileFlags & fixed->dwFileFlagsMask;
        flags_text = VersionFlagsText(flags);
        // VOS_NT_WINDOWS32 combines two bits, so a plain non-zero test would accept either one
        // alone.
        if ((fixed->dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32) os_name = "Windows NT";
        // The flags and the name come from the file in both cases; only the numbers give way to
        // the registry.
        if (!have_registry_version) {
          // Each DWORD packs two 16-bit parts: 0x000A0000 gives major 10 and minor 0.
          major = HIWORD(fixed->dwFileVersionMS);
          minor = LOWORD(fixed->dwFileVersionMS);
          build = HIWORD(fixed->dwFileVersionLS);
          revision = LOWORD(fixed->dwFileVersionLS);
        }
      }
    } else {
      PLOG(WARNING) << "GetFileVersionInfo: " << WideToUTF8(kKernel32);
    }
  }

  os_major_ = static_cast<int>(major);
  os_minor_ = static_cast<int>(minor);
  os_build_ = static_cast<int>(build);
  char text[64];
  snprintf(text, sizeof(text), "%u", static_cast<unsigned>(revision));
  os_version_build_ = text;
  char full[256];
  // Gives text such as "Windows NT 10.0.19045.3803 (Debug)", cut at 255 characters if longer. The
  // temporary string behind the last c_str() lives until the end of this statement, so the pointer
  // stays valid during the call.
  snprintf(full, sizeof(full), "%s %u.%u.%u.%s%s", os_name.c_str(), static_cast<unsigned>(major),
           static_cast<unsigned>(minor), static_cast<unsigned>(build), os_version_build_.c_str(),
           flags_text.empty() ? "" : (" (" + flags_text + ")").c_str());
  os_version_full_ = full;
}

void SystemSnapshotWin::ReadTimeZone() {
  TIME_ZONE_INFORMATION info = {};
  switch (GetTimeZoneInformation(&info)) {
    case TIME_ZONE_ID_INVALID:
      PLOG(WARNING) << "GetTimeZoneInformation";
      dst_status_ = kDoesNotObserveDaylightSavingTime;
      break;
    // Returned for a zone without daylight saving transitions, so it is not logged as a failure.
    case TIME_ZONE_ID_UNKNOWN:
      dst_status_ = kDoesNotObserveDaylightSavingTime;
      break;
    case TIME_ZONE_ID_STANDARD:
      dst_status_ = kObservingStandardTime;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      dst_status_ = kObservingDaylightSavingTime;
      break;
  }
  // Windows biases are minutes to add to local time to reach UTC; the results are seconds to add
  // to UTC. With Bias 300, StandardBias 0 and DaylightBias -60, the offsets are -18000 and -14400.
  standard_offset_seconds_ = (info.Bias + info.StandardBias) * -60;
  daylight_offset_seconds_ = (info.Bias + info.DaylightBias) * -60;
  // The length is bounded by the array, so a name that fills it without a terminator is not read
  // past its end.
  standard_name_ = WideToUTF8(std::wstring_view(
      info.StandardName, wcsnlen(info.StandardName, ARRAYSIZE(info.StandardName))));
  daylight_name_ = WideToUTF8(std::wstring_view(
      info.DaylightName, wcsnlen(info.DaylightName, ARRAYSIZE(info.DaylightName))));
}

uint32_t SystemSnapshotWin::CPURevision() const { return CPURevisionFromSignature(signature_); }

void SystemSnapshotWin::CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  *current_hz = current_hz_;
  *max_hz = max_hz_;
}

// The build number goes out as bugfix and the revision as the build text: 10.0.19045.3803 yields
// 10, 0, 19045 and "3803".
void SystemSnapshotWin::OSVersion(int* major, int* minor, int* bugfix,
                                  std::string* build) const {
  *major = os_major_;
  *minor = os_minor_;
  *bugfix = os_build_;
  *build = os_version_build_;
}

void SystemSnapshotWin::TimeZone(DaylightSavingTimeStatus* dst_status,
                                 int* standard_offset_seconds, int* daylight_offset_seconds,
                                 std::string* standard_name, std::string* daylight_name) const {
  *dst_status = dst_status_;
  *standard_offset_seconds = standard_offset_seconds_;
  *daylight_offset_seconds = daylight_offset_seconds_;
  *standard_name = standard_name_;
  *daylight_name = daylight_name_;
}

}  // namespace faultbay
