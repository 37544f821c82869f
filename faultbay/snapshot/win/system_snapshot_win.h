// SystemSnapshotWin: the SystemSnapshot of the machine the handler runs on (which
// is the client's machine), for a client of a given bitness.
//
// Processor identity comes from CPUID executed here, the OS version from the
// registry (with the file version of kernel32.dll as the fallback and for the build
// flags), the clock rates from the power-information API, and the time zone from
// GetTimeZoneInformation. Everything is read by Initialize.
#ifndef FAULTBAY_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <string>

#include "faultbay/snapshot/system_snapshot.h"

namespace faultbay {

class ProcessReader;

class SystemSnapshotWin final : public SystemSnapshot {
 public:
  SystemSnapshotWin() = default;
  SystemSnapshotWin(const SystemSnapshotWin&) = delete;
  SystemSnapshotWin& operator=(const SystemSnapshotWin&) = delete;
  ~SystemSnapshotWin() override = default;

  void Initialize(const ProcessReader* process_reader);

  CPUArchitecture GetCPUArchitecture() const override { return architecture_; }
  uint32_t CPURevision() const override;
  uint8_t CPUCount() const override { return cpu_count_; }
  std::string CPUVendor() const override { return vendor_; }
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override { return signature_; }
  uint64_t CPUX86Features() const override { return features_; }
  uint64_t CPUX86ExtendedFeatures() const override { return extended_features_; }
  bool NXEnabled() const override { return nx_enabled_; }

  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return os_server_; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return os_version_full_; }
  std::string MachineDescription() const override { return std::string(); }
  uint64_t AddressMask() const override { return 0; }
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;

 private:
  void ReadCPUInformation();
  void ReadOSVersion();
  void ReadTimeZone();

  CPUArchitecture architecture_ = kCPUArchitectureUnknown;
  std::string vendor_;
  uint32_t signature_ = 0;
  uint64_t features_ = 0;
  uint64_t extended_features_ = 0;
  uint8_t cpu_count_ = 0;
  uint64_t current_hz_ = 0;
  uint64_t max_hz_ = 0;
  bool nx_enabled_ = false;

  bool os_server_ = false;
  int os_major_ = 0;
  int os_minor_ = 0;
  int os_build_ = 0;
  std::string os_version_build_;
  std::string os_version_full_;

  DaylightSavingTimeStatus dst_status_ = kDoesNotObserveDaylightSavingTime;
  int standard_offset_seconds_ = 0;
  int daylight_offset_seconds_ = 0;
  std::string standard_name_;
  std::string daylight_name_;
};

// The revision value family << 16 | model << 8 | stepping of a CPUID signature.
uint32_t CPURevisionFromSignature(uint32_t signature);
// "Debug,Patched,..." for the VS_FF_* flags set in `flags`, without the final comma.
std::string VersionFlagsText(uint32_t flags);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
