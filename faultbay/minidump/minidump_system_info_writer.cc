// The system info stream.
#include "faultbay/minidump/minidump_system_info_writer.h"

#include <string.h>

#include "base/logging.h"
#include "faultbay/snapshot/system_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

// Translates a system snapshot into the fixed-size system info record and writes it, with the OS
// build text as a separate string child. Two lookup functions map architecture and operating
// system to minidump codes, and the rest is copied or split into the record's fields.
// InitializeFromSnapshot() must run while the writer is mutable and before any SetCSDVersion().
// The string's position reaches the record at layout, before WriteObject() emits it.
constexpr uint8_t kProductTypeWorkstation = 1;  // VER_NT_WORKSTATION
constexpr uint8_t kProductTypeServer = 3;       // VER_NT_SERVER

uint16_t MinidumpArchitecture(CPUArchitecture architecture) {
  switch (architecture) {
    case kCPUArchitectureX86:
      return kMinidumpCPUArchitectureX86;
    case kCPUArchitectureX86_64:
      return kMinidumpCPUArchitectureAMD64;
    case kCPUArchitectureARM:
      return kMinidumpCPUArchitectureARM;
    case kCPUArchitectureARM64:
      return kMinidumpCPUArchitectureARM64;
    case kCPUArchitectureRISCV64:
      return kMinidumpCPUArchitectureRISCV64;
    // LOG(FATAL) ends the process, so the return only gives the function a value on every path.
    default:
      LOG(FATAL) << "unknown CPU architecture " << architecture;
      return 0;
  }
}

uint32_t MinidumpPlatform(SystemSnapshot::OperatingSystem os) {
  switch (os) {
    case SystemSnapshot::kOperatingSystemMacOSX:
      return kMinidumpOSMacOSX;
    case SystemSnapshot::kOperatingSystemWindows:
      return kMinidumpOSWin32NT;
    case SystemSnapshot::kOperatingSystemLinux:
      return kMinidumpOSLinux;
    case SystemSnapshot::kOperatingSystemAndroid:
      return kMinidumpOSAndroid;
    case SystemSnapshot::kOperatingSystemFuchsia:
      return kMinidumpOSFuchsia;
    case SystemSnapshot::kOperatingSystemIOS:
      return kMinidumpOSIOS;
    default:
      LOG(FATAL) << "unknown operating system " << os;
      return 0;
  }
}

}  // namespace

MinidumpSystemInfoWriter::MinidumpSystemInfoWriter() = default;
MinidumpSystemInfoWriter::~MinidumpSystemInfoWriter() = default;

void MinidumpSystemInfoWriter::InitializeFromSnapshot(const SystemSnapshot* system_snapshot) {
  CHECK_EQ(state(), State::kMutable);
  // Rejects a second initialization, or one after SetCSDVersion(), whose text would be replaced
  // below.
  CHECK(!csd_version_);

  const CPUArchitecture architecture = system_snapshot->GetCPUArchitecture();
  system_info_.ProcessorArchitecture = MinidumpArchitecture(architecture);
  const uint32_t revision = system_snapshot->CPURevision();
  // The high half is the level and the low half the revision: 0x00069E0A splits into 6 and 0x9E0A.
  system_info_.ProcessorLevel = static_cast<uint16_t>(revision >> 16);
  system_info_.ProcessorRevision = static_cast<uint16_t>(revision & 0xffff);
  system_info_.NumberOfProcessors = system_snapshot->CPUCount();

  system_info_.ProductType =
      system_snapshot->OSServer() ? kProductTypeServer : kProductTypeWorkstation;
  int major, minor, bugfix;
  std::string build;
  system_snapshot->OSVersion(&major, &minor, &bugfix, &build);
  system_info_.MajorVersion = static_cast<uint32_t>(major);
  system_info_.MinorVersion = static_cast<uint32_t>(minor);
  // The third version number goes here, while the build text is kept apart as the CSD string.
  system_info_.BuildNumber = static_cast<uint32_t>(bugfix);
  system_info_.PlatformId = MinidumpPlatform(system_snapshot->GetOperatingSystem());
  system_info_.SuiteMask = 0;
  SetCSDVersion(build);

  // For other architectures the Cpu member keeps its initial value.
  if (architecture == kCPUArchitectureX86 || architecture == kCPUArchitectureX86_64) {
    const std::string vendor = system_snapshot->CPUVendor();
    // The vendor has to fill VendorId exactly, as the 12 characters of "AuthenticAMD" do. The
    // field has no room for a NUL, and a different length aborts before memcpy could overrun the
    // field or leave part of it unset.
    CHECK_EQ(vendor.size(), sizeof(system_info_.Cpu.X86CpuInfo.VendorId));
    memcpy(system_info_.Cpu.X86CpuInfo.VendorId, vendor.data(), vendor.size());
    system_info_.Cpu.X86CpuInfo.VersionInformation = system_snapshot->CPUX86Signature();
    // The field has 32 bits, so the cast keeps just the low half of a wider feature mask.
    system_info_.Cpu.X86CpuInfo.FeatureInformation =
        static_cast<uint32_t>(system_snapshot->CPUX86Features());
    // Only these vendors define the extended feature leaf in the way the field means.
    if (vendor == "AuthenticAMD" || vendor == "HygonGenuine") {
      system_info_.Cpu.X86CpuInfo.AMDExtendedCpuFeatures =
          static_cast<uint32_t>(system_snapshot->CPUX86ExtendedFeatures());
    }
  }
}

void MinidumpSystemInfoWriter::SetCSDVersion(const std::string& csd_version_utf8) {
  CHECK_EQ(state(), State::kMutable);
  csd_version_ = std::make_unique<MinidumpUTF16StringWriter>();
  csd_version_->SetUTF8(csd_version_utf8);
  // Layout writes the string's position through this pointer, so system_info_ must stay where it
  // is until then.
  csd_version_->RegisterRVA(&system_info_.CSDVersionRva);
}

uint32_t MinidumpSystemInfoWriter::StreamType() const { return kMinidumpStreamTypeSystemInfo; }

bool MinidumpSystemInfoWriter::Freeze() {
  // Readers follow CSDVersionRva unconditionally; it must name a string.
  if (!csd_version_) {
    // Comes before the base Freeze() because SetCSDVersion() requires the mutable state.
    SetCSDVersion(std::string());
  }
  return MinidumpStreamWriter::Freeze();
}

size_t MinidumpSystemInfoWriter::ObjectSize() { return sizeof(system_info_); }

std::vector<MinidumpWritable*> MinidumpSystemInfoWriter::Children() {
  // Needs no null check: Freeze() has made sure that a string exists.
  return {csd_version_.get()};
}

bool MinidumpSystemInfoWriter::WriteObject(FileWriterInterface* file) {
  // Written as one block, so CSDVersionRva must already hold its final value.
  return file->Write(&system_info_, sizeof(system_info_));
}

}  // namespace faultbay
