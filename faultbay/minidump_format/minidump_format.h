// The on-disk records of a Windows minidump file, as the platform's debuggers read them.
//
// These are written out byte for byte, so every record is packed, little-endian and
// checked against its documented size and field offsets below. The platform's own
// dbghelp header is deliberately not used: its MinGW copy differs between releases, and
// the file format is what matters here, not whichever declarations a toolchain ships.
//
// Conventions of the format: an RVA is a uint32 offset from the start of the file; a
// location descriptor is {DataSize, Rva}. Strings are MinidumpString (UTF-16 with a byte
// length in front and a terminating NUL that the length does not count).
//
// This header has no Windows dependency, so the layout can be reasoned about and tested
// on bytes alone.
#ifndef FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_FORMAT_H_
#define FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

using RVA = uint32_t;
using RVA64 = uint64_t;

// 'MDMP' read as a little-endian uint32.
constexpr uint32_t kMinidumpSignature = 0x504D444D;
// The only version the platform's readers know; the upper half stays 0.
constexpr uint32_t kMinidumpVersion = 0xA793;

// Standard stream types.
enum MinidumpStreamType : uint32_t {
  kMinidumpStreamTypeThreadList = 3,
  kMinidumpStreamTypeModuleList = 4,
  kMinidumpStreamTypeMemoryList = 5,
  kMinidumpStreamTypeException = 6,
  kMinidumpStreamTypeSystemInfo = 7,
  kMinidumpStreamTypeHandleData = 12,
  kMinidumpStreamTypeUnloadedModuleList = 14,
  kMinidumpStreamTypeMiscInfo = 15,
  kMinidumpStreamTypeMemoryInfoList = 16,
  kMinidumpStreamTypeThreadNameList = 24,
};

// MINIDUMP_TYPE bits that this writer can set in the header.
constexpr uint64_t kMiniDumpWithAvxXStateContext = 0x200000;

#pragma pack(push, 1)

struct MinidumpLocationDescriptor {
  uint32_t DataSize;
  RVA Rva;
};
static_assert(sizeof(MinidumpLocationDescriptor) == 8);

struct MinidumpLocationDescriptor64 {
  uint64_t DataSize;
  RVA64 Rva;
};
static_assert(sizeof(MinidumpLocationDescriptor64) == 16);

struct MinidumpHeader {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  RVA StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};
static_assert(sizeof(MinidumpHeader) == 32);
static_assert(offsetof(MinidumpHeader, StreamDirectoryRva) == 12);
static_assert(offsetof(MinidumpHeader, Flags) == 24);

struct MinidumpDirectory {
  uint32_t StreamType;
  MinidumpLocationDescriptor Location;
};
static_assert(sizeof(MinidumpDirectory) == 12);

// Length is in bytes, without the terminating NUL; Buffer holds Length / 2 units + NUL.
struct MinidumpString {
  uint32_t Length;
  char16_t Buffer[1];
};
static_assert(offsetof(MinidumpString, Buffer) == 4);

struct MinidumpMemoryDescriptor {
  uint64_t StartOfMemoryRange;
  MinidumpLocationDescriptor Memory;
};
static_assert(sizeof(MinidumpMemoryDescriptor) == 16);

struct MinidumpMemoryList {
  uint32_t NumberOfMemoryRanges;
  // MinidumpMemoryDescriptor MemoryRanges[];
};
static_assert(sizeof(MinidumpMemoryList) == 4);

// MINIDUMP_SYSTEM_INFO.ProcessorArchitecture values.
enum MinidumpProcessorArchitecture : uint16_t {
  kMinidumpCPUArchitectureX86 = 0,
  kMinidumpCPUArchitectureARM = 5,
  kMinidumpCPUArchitectureAMD64 = 9,
  kMinidumpCPUArchitectureARM64 = 12,
  kMinidumpCPUArchitectureRISCV64 = 0x8006,
};

// MINIDUMP_SYSTEM_INFO.PlatformId values.
enum MinidumpOS : uint32_t {
  kMinidumpOSWin32NT = 2,
  kMinidumpOSMacOSX = 0x8101,
  kMinidumpOSIOS = 0x8102,
  kMinidumpOSLinux = 0x8201,
  kMinidumpOSAndroid = 0x8203,
  kMinidumpOSFuchsia = 0x8206,
};

union MinidumpCPUInfo {
  struct {
    uint32_t VendorId[3];
    uint32_t VersionInformation;
    uint32_t FeatureInformation;
    uint32_t AMDExtendedCpuFeatures;
  } X86CpuInfo;
  struct {
    uint64_t ProcessorFeatures[2];
  } OtherCpuInfo;
};
static_assert(sizeof(MinidumpCPUInfo) == 24);

struct MinidumpSystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  RVA CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  MinidumpCPUInfo Cpu;
};
static_assert(sizeof(MinidumpSystemInfo) == 56);
static_assert(offsetof(MinidumpSystemInfo, NumberOfProcessors) == 6);
static_assert(offsetof(MinidumpSystemInfo, CSDVersionRva) == 24);
static_assert(offsetof(MinidumpSystemInfo, Cpu) == 32);

// MINIDUMP_MISC_INFO Flags1 bits.
enum MinidumpMiscInfoFlags : uint32_t {
  kMinidumpMiscInfoProcessId = 0x1,
  kMinidumpMiscInfoProcessTimes = 0x2,
  kMinidumpMiscInfoProcessorPowerInfo = 0x4,
  kMinidumpMiscInfoProcessIntegrity = 0x10,
  kMinidumpMiscInfoProcessExecuteFlags = 0x20,
  kMinidumpMiscInfoTimeZone = 0x40,
  kMinidumpMiscInfoProtectedProcess = 0x80,
  kMinidumpMiscInfoBuildString = 0x100,
  kMinidumpMiscInfoProcessCookie = 0x200,
};

struct MinidumpSystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(MinidumpSystemTime) == 16);

struct MinidumpTimeZoneInformation {
  int32_t Bias;
  char16_t StandardName[32];
  MinidumpSystemTime StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  MinidumpSystemTime DaylightDate;
  int32_t DaylightBias;
};
static_assert(sizeof(MinidumpTimeZoneInformation) == 172);

struct MinidumpXStateFeature {
  uint32_t Offset;
  uint32_t Size;
};
static_assert(sizeof(MinidumpXStateFeature) == 8);

struct MinidumpXStateConfigFeatureMscInfo {
  uint32_t SizeOfInfo;
  uint32_t ContextSize;
  uint64_t EnabledFeatures;
  MinidumpXStateFeature Features[64];
};
static_assert(sizeof(MinidumpXStateConfigFeatureMscInfo) == 528);

// MINIDUMP_MISC_INFO in its largest form (version 5). The earlier versions are
// prefixes of it; their sizes are the constants below, and a record of version n is the
// first kMinidumpMiscInfoNSize bytes of this one.
struct MinidumpMiscInfo5 {
  // Version 1.
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
  // Version 2.
  uint32_t ProcessorMaxMhz;
  uint32_t ProcessorCurrentMhz;
  uint32_t ProcessorMhzLimit;
  uint32_t ProcessorMaxIdleState;
  uint32_t ProcessorCurrentIdleState;
  // Version 3.
  uint32_t ProcessIntegrityLevel;
  uint32_t ProcessExecuteFlags;
  uint32_t ProtectedProcess;
  uint32_t TimeZoneId;
  MinidumpTimeZoneInformation TimeZone;
  // Version 4.
  char16_t BuildString[260];
  char16_t DbgBldStr[40];
  // Version 5.
  MinidumpXStateConfigFeatureMscInfo XStateData;
  uint32_t ProcessCookie;
};

constexpr size_t kMinidumpMiscInfo1Size = 24;
constexpr size_t kMinidumpMiscInfo2Size = 44;
constexpr size_t kMinidumpMiscInfo3Size = 232;
constexpr size_t kMinidumpMiscInfo4Size = 832;
constexpr size_t kMinidumpMiscInfo5Size = 1364;
static_assert(offsetof(MinidumpMiscInfo5, ProcessorMaxMhz) == kMinidumpMiscInfo1Size);
static_assert(offsetof(MinidumpMiscInfo5, ProcessIntegrityLevel) == kMinidumpMiscInfo2Size);
static_assert(offsetof(MinidumpMiscInfo5, TimeZone) == 60);
static_assert(offsetof(MinidumpMiscInfo5, BuildString) == kMinidumpMiscInfo3Size);
static_assert(offsetof(MinidumpMiscInfo5, XStateData) == kMinidumpMiscInfo4Size);
static_assert(sizeof(MinidumpMiscInfo5) == kMinidumpMiscInfo5Size);

struct MinidumpThread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MinidumpMemoryDescriptor Stack;
  MinidumpLocationDescriptor ThreadContext;
};
static_assert(sizeof(MinidumpThread) == 48);
static_assert(offsetof(MinidumpThread, Stack) == 24);

struct MinidumpThreadList {
  uint32_t NumberOfThreads;
  // MinidumpThread Threads[];
};
static_assert(sizeof(MinidumpThreadList) == 4);

struct MinidumpThreadName {
  uint32_t ThreadId;
  RVA64 RvaOfThreadName;
};
static_assert(sizeof(MinidumpThreadName) == 12);

struct MinidumpThreadNameList {
  uint32_t NumberOfThreadNames;
  // MinidumpThreadName ThreadNames[];
};
static_assert(sizeof(MinidumpThreadNameList) == 4);

constexpr size_t kMinidumpExceptionMaximumParameters = 15;

struct MinidumpException {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t UnusedAlignment;
  uint64_t ExceptionInformation[kMinidumpExceptionMaximumParameters];
};
static_assert(sizeof(MinidumpException) == 152);

struct MinidumpExceptionStream {
  uint32_t ThreadId;
  uint32_t UnusedAlignment;
  MinidumpException ExceptionRecord;
  MinidumpLocationDescriptor ThreadContext;
};
static_assert(sizeof(MinidumpExceptionStream) == 168);
static_assert(offsetof(MinidumpExceptionStream, ThreadContext) == 160);

// VS_FIXEDFILEINFO.
constexpr uint32_t kVSFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kVSFixedFileInfoStrucVersion = 0x10000;
constexpr uint32_t kVFTApp = 1;
constexpr uint32_t kVFTDll = 2;

struct MinidumpVSFixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};
static_assert(sizeof(MinidumpVSFixedFileInfo) == 52);

struct MinidumpModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
  MinidumpVSFixedFileInfo VersionInfo;
  MinidumpLocationDescriptor CvRecord;
  MinidumpLocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};
static_assert(sizeof(MinidumpModule) == 108);
static_assert(offsetof(MinidumpModule, VersionInfo) == 24);
static_assert(offsetof(MinidumpModule, CvRecord) == 76);
static_assert(offsetof(MinidumpModule, Reserved0) == 92);

struct MinidumpModuleList {
  uint32_t NumberOfModules;
  // MinidumpModule Modules[];
};
static_assert(sizeof(MinidumpModuleList) == 4);

// CodeView records referenced by MinidumpModule.CvRecord.
constexpr uint32_t kCodeViewRecordPdb70Signature = 0x53445352;    // 'RSDS'
constexpr uint32_t kCodeViewRecordBuildIdSignature = 0x5275454C;  // 'RuEL'

struct CodeViewRecordPdb70 {
  uint32_t signature;
  uint8_t guid[16];
  uint32_t age;
  char pdb_name[1];  // NUL-terminated UTF-8
};
static_assert(offsetof(CodeViewRecordPdb70, pdb_name) == 24);

struct CodeViewRecordBuildId {
  uint32_t signature;
  uint8_t build_id[1];
};
static_assert(offsetof(CodeViewRecordBuildId, build_id) == 4);

struct MinidumpUnloadedModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
};
static_assert(sizeof(MinidumpUnloadedModule) == 24);

struct MinidumpUnloadedModuleList {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint32_t NumberOfEntries;
};
static_assert(sizeof(MinidumpUnloadedModuleList) == 12);

// MEMORY_BASIC_INFORMATION64, as it appears in the memory info list.
struct MinidumpMemoryInfo {
  uint64_t BaseAddress;
  uint64_t AllocationBase;
  uint32_t AllocationProtect;
  uint32_t UnusedAlignment1;
  uint64_t RegionSize;
  uint32_t State;
  uint32_t Protect;
  uint32_t Type;
  uint32_t UnusedAlignment2;
};
static_assert(sizeof(MinidumpMemoryInfo) == 48);
static_assert(offsetof(MinidumpMemoryInfo, RegionSize) == 24);

struct MinidumpMemoryInfoList {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint64_t NumberOfEntries;
};
static_assert(sizeof(MinidumpMemoryInfoList) == 16);

struct MinidumpHandleDescriptor {
  uint64_t Handle;
  RVA TypeNameRva;
  RVA ObjectNameRva;
  uint32_t Attributes;
  uint32_t GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
};
static_assert(sizeof(MinidumpHandleDescriptor) == 32);

struct MinidumpHandleDataStream {
  uint32_t SizeOfHeader;
  uint32_t SizeOfDescriptor;
  uint32_t NumberOfDescriptors;
  uint32_t Reserved;
};
static_assert(sizeof(MinidumpHandleDataStream) == 16);

#pragma pack(pop)

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_FORMAT_H_
