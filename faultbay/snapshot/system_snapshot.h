// SystemSnapshot: the machine and operating system on which a snapshotted process
// ran: processor identity and features, processor count and clock rates, the OS
// version, and the time zone.
#ifndef FAULTBAY_SNAPSHOT_SYSTEM_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_SYSTEM_SNAPSHOT_H_

#include <stdint.h>

#include <string>

#include "faultbay/snapshot/cpu_context.h"

namespace faultbay {

class SystemSnapshot {
 public:
  // Numeric values are shared with the minidump writer's platform table.
  enum OperatingSystem : uint32_t {
    kOperatingSystemUnknown = 0,
    kOperatingSystemMacOSX = 1,
    kOperatingSystemWindows = 2,
    kOperatingSystemLinux = 3,
    kOperatingSystemAndroid = 4,
    kOperatingSystemFuchsia = 5,
    kOperatingSystemIOS = 6,
  };

  enum DaylightSavingTimeStatus {
    kDoesNotObserveDaylightSavingTime = 0,
    kObservingStandardTime,
    kObservingDaylightSavingTime,
  };

  virtual ~SystemSnapshot() = default;

  // The architecture of the snapshotted process (x86 for a 32-bit process on a
  // 64-bit system).
  virtual CPUArchitecture GetCPUArchitecture() const = 0;
  // family << 16 | model << 8 | stepping, from the processor signature.
  virtual uint32_t CPURevision() const = 0;
  virtual uint8_t CPUCount() const = 0;
  // The 12-character vendor text ("GenuineIntel", "AuthenticAMD"...).
  virtual std::string CPUVendor() const = 0;
  // Current and maximum clock rates in Hz; 0 when unknown.
  virtual void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const = 0;
  // CPUID leaf 1 EAX.
  virtual uint32_t CPUX86Signature() const = 0;
  // CPUID leaf 1: EDX in the low 32 bits, ECX in the high 32 bits.
  virtual uint64_t CPUX86Features() const = 0;
  // CPUID leaf 0x80000001, same arrangement.
  virtual uint64_t CPUX86ExtendedFeatures() const = 0;
  virtual bool NXEnabled() const = 0;

  virtual OperatingSystem GetOperatingSystem() const = 0;
  virtual bool OSServer() const = 0;
  // Major, minor, build number and the build text (the revision as decimal text).
  virtual void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const = 0;
  // For example "Windows NT 10.0.19045.2364".
  virtual std::string OSVersionFull() const = 0;
  // Free-form machine description; empty on Windows.
  virtual std::string MachineDescription() const = 0;
  // The mask of address bits that carry no address (pointer authentication, tags); 0
  // on x86.
  virtual uint64_t AddressMask() const = 0;

  // Offsets are seconds east of UTC; names are UTF-8.
  virtual void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                        int* daylight_offset_seconds, std::string* standard_name,
                        std::string* daylight_name) const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_SYSTEM_SNAPSHOT_H_
