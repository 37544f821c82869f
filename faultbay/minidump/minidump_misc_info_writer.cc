// The misc info stream.
#include "faultbay/minidump/minidump_misc_info_writer.h"

#include <string.h>

#include <iterator>
#include <limits>

#include "base/logging.h"
#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/minidump/minidump_string_writer.h"
#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/snapshot/system_snapshot.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

// Identification of the writer in DbgBldStr.
constexpr char kWriterName[] = "faultbay";
constexpr char kWriterArchitecture[] = "amd64";
constexpr char kWriterVersion[] = "0.8.0";
constexpr char kWriterOS[] = "win";

// TIME_ZONE_ID_* values.
constexpr uint32_t kTimeZoneIdUnknown = 0;
constexpr uint32_t kTimeZoneIdStandard = 1;
constexpr uint32_t kTimeZoneIdDaylight = 2;

// Whole seconds, rounded to the nearest.
uint32_t RoundedSeconds(const SnapshotTime& time) {
  // 500000 or more microseconds carry into the next second, so 12.499999 s gives 12 and 3.5 s
  // gives 4.
  int64_t seconds = time.seconds;
  if (time.microseconds >= 500000) {
    ++seconds;
  }
  return static_cast<uint32_t>(seconds);
}

// Integer division drops the fraction, so 2400000000 Hz gives 2400 and anything below 1000000 Hz
// gives 0. A result too large for 32 bits is logged and held at the maximum instead of wrapping to
// a small, plausible number.
uint32_t HzToMhz(uint64_t hz) {
  const uint64_t mhz = hz / 1000000;
  if (mhz > std::numeric_limits<uint32_t>::max()) {
    LOG(WARNING) << "value " << mhz << " out of range";
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(mhz);
}

}  // namespace

void CopyStringToFixedUTF16Field(char16_t* destination, size_t size,
                                 const std::string& source) {
  std::u16string utf16;
  // A false return is only logged. The copy goes on with what the conversion left in `utf16`,
  // where U+FFFD stands for the invalid bytes.
  if (!UTF8ToUTF16Losslessly(source, &utf16)) {
    LOG(WARNING) << "string " << source << " cannot be converted to UTF-16 losslessly";
  }
  // The limit counts UTF-16 units and keeps one for the NUL, so a 40-unit string in a 32-unit
  // field keeps 31. `size` must be at least 1, because size - 1 is unsigned.
  if (utf16.size() > size - 1) {
    LOG(WARNING) << "string " << source << " UTF-16 length " << utf16.size()
                 << " will be truncated to UTF-16 length " << size - 1;
    utf16.resize(size - 1);
  }
  // Clearing the whole field first supplies the terminator and removes the tail of a longer string
  // from an earlier call.
  memset(destination, 0, size * sizeof(char16_t));
  memcpy(destination, utf16.data(), utf16.size() * sizeof(char16_t));
}

MinidumpMiscInfoWriter::MinidumpMiscInfoWriter() = default;
MinidumpMiscInfoWriter::~MinidumpMiscInfoWriter() = default;

// Fills the record through the public setters, which also raise the flags that later choose the
// record version. It needs a writer that is still mutable and has no flag set. The build string is
// set on every call, even when it is empty, so the result is at least the 832-byte version;
// extended CPU state raises it to 1364.
void MinidumpMiscInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process_snapshot) {
  CHECK_EQ(state(), State::kMutable);
  CHECK_EQ(misc_info_.Flags1, 0u);

  SetProcessID(process_snapshot->ProcessID());

  SnapshotTime user_time;
  SnapshotTime system_time;
  process_snapshot->ProcessCPUTimes(&user_time, &system_time);
  SetProcessTimes(RoundedSeconds(process_snapshot->ProcessStartTime()),
                  RoundedSeconds(user_time), RoundedSeconds(system_time));

  const SystemSnapshot* system = process_snapshot->System();
  uint64_t current_hz;
  uint64_t max_hz;
  system->CPUFrequency(&current_hz, &max_hz);
  const uint32_t max_mhz = HzToMhz(max_hz);
  // CPUFrequency() yields just two rates, so the maximum also serves as the limit, and both idle
  // states are written as zero.
  SetProcessorPowerInfo(max_mhz, HzToMhz(current_hz), max_mhz, 0, 0);

  SystemSnapshot::DaylightSavingTimeStatus dst_status;
  // With 3600 s for standard and 7200 s for daylight time, the call below passes a bias of -60
  // minutes and a daylight bias of (3600 - 7200) / 60 = -60. The daylight bias is relative to the
  // bias, not to UTC, and the standard bias is therefore 0.
  int standard_offset_seconds;
  int daylight_offset_seconds;
  std::string standard_name;
  std::string daylight_name;
  system->TimeZone(&dst_status, &standard_offset_seconds, &daylight_offset_seconds,
                   &standard_name, &daylight_name);
  // Stays in place for a status that is neither standard nor daylight time.
  uint32_t time_zone_id = kTimeZoneIdUnknown;
  switch (dst_status) {
    case SystemSnapshot::kObservingStandardTime:
      time_zone_id = kTimeZoneIdStandard;
      break;
    case SystemSnapshot::kObservingDaylightSavingTime:
      time_zone_id = kTimeZoneIdDaylight;
      break;
    default:
      break;
  }
  // The record counts minutes west of UTC; the snapshot counts seconds east.
  SetTimeZone(time_zone_id, -standard_offset_seconds / 60, standard_name, 0, daylight_name,
              (standard_offset_seconds - daylight_offset_seconds) / 60);

  const std::string os_version = system->OSVersionFull();
  const std::string machine = system->MachineDescription();
  std::string build_string;
  // The separator appears only between two non-empty parts. With one part empty the other is used
  // alone, and with both empty the build string is empty.
  if (!os_version.empty() && !machine.empty()) {
    build_string = os_version + "; " + machine;
  } else {
    build_string = os_version.empty() ? machine : os_version;
  }
  // Gives "faultbay.amd64,0.8.0,win".
  const std::string debug_build_string = std::string(kWriterName) + "." + kWriterArchitecture +
                                         "," + kWriterVersion + "," + kWriterOS;
  SetBuildString(build_string, debug_build_string);

  const std::vector<const ThreadSnapshot*> threads = process_snapshot->Threads();
  // The first thread stands for the whole process. Without threads, on another architecture or
  // with no enabled features, no XState data is set and the record keeps the smaller version.
  if (!threads.empty()) {
    const CPUContext* context = threads[0]->Context();
    // The architecture has to be tested first, since the x86_64 context is read only when it
    // matches.
    if (context->architecture == kCPUArchitectureX86_64 &&
        context->x86_64->xstate.enabled_features != 0) {
      const uint64_t features = context->x86_64->xstate.enabled_features;
      // Zeroed, so each feature that gets no entry below reads as offset 0 and size 0.
      MinidumpXStateConfigFeatureMscInfo xstate = {};
      xstate.SizeOfInfo = sizeof(xstate);
      // The size of the context records as this writer lays them out.
      const bool cet_u = (features & kXStateMaskCetU) != 0;
      xstate.ContextSize = static_cast<uint32_t>(cet_u ? sizeof(MinidumpContextAMD64WithCet)
                                                       : sizeof(MinidumpContextAMD64));
      // The compaction bit is added to the thread's own mask: features 0x7 are written as
      // 0x8000000000000007.
      xstate.EnabledFeatures = features | kMinidumpXStateCompactionEnabled;
      // CET_U is the one feature given a place. Other enabled bits stay in the mask with an empty
      // entry.
      if (cet_u) {
        xstate.Features[kMinidumpXStateFeatureCetU].Offset = kMinidumpXStateCetUOffset;
        xstate.Features[kMinidumpXStateFeatureCetU].Size = kMinidumpXStateCetUSize;
      }
      SetXStateData(xstate);
    }
  }
}

void MinidumpMiscInfoWriter::SetProcessID(uint32_t process_id) {
  CHECK_EQ(state(), State::kMutable);
  misc_info_.ProcessId = process_id;
  misc_info_.Flags1 |= kMinidumpMiscInfoProcessId;
}

// The three times share one flag, so they are valid or absent together. They lie within the
// smallest, 24-byte record and do not raise the version.
void MinidumpMiscInfoWriter::SetProcessTimes(uint32_t create_time, uint32_t user_time,
                                             uint32_t kernel_time) {
  CHECK_EQ(state(), State::kMutable);
  misc_info_.ProcessCreateTime = create_time;
  misc_info_.ProcessUserTime = user_time;
  misc_info_.ProcessKernelTime = kernel_time;
  misc_info_.Flags1 |= kMinidumpMiscInfoProcessTimes;
}

// One flag covers all five values, whose 20 bytes take the record from 24 to 44.
void MinidumpMiscInfoWriter::SetProcessorPowerInfo(uint32_t max_mhz, uint32_t current_mhz,
                                                   uint32_t mhz_limit,
                                                   uint32_t max_idle_state,
                                                   uint32_t current_idle_state) {
  CHECK_EQ(state(), State::kMutable);
  misc_info_.ProcessorMaxMhz = max_mhz;
  misc_info_.ProcessorCurrentMhz = current_mhz;
  misc_info_.ProcessorMhzLimit = mhz_limit;
  misc_info_.ProcessorMaxIdleState = max_idle_state;
  misc_info_.ProcessorCurrentIdleState = current_idle_state;
  misc_info_.Flags1 |= kMinidumpMiscInfoProcessorPowerInfo;
}

void MinidumpMiscInfoWriter::SetTimeZone(uint32_t time_zone_id, int32_t bias,
                                         const std::string& standard_name,
                                         int32_t standard_bias,
                                         const std::string& daylight_name,
                                         int32_t daylight_bias) {
  CHECK_EQ(state(), State::kMutable);
  misc_info_.TimeZoneId = time_zone_id;
  misc_info_.TimeZone.Bias = bias;
  CopyStringToFixedUTF16Field(misc_info_.TimeZone.StandardName,
                              std::size(misc_info_.TimeZone.StandardName), standard_name);
  // A zero date, in the Windows time zone layout, means that no switch date is given.
  misc_info_.TimeZone.StandardDate = {};
  misc_info_.TimeZone.StandardBias = standard_bias;
  CopyStringToFixedUTF16Field(misc_info_.TimeZone.DaylightName,
                              std::size(misc_info_.TimeZone.DaylightName), daylight_name);
  misc_info_.TimeZone.DaylightDate = {};
  misc_info_.TimeZone.DaylightBias = daylight_bias;
  misc_info_.Flags1 |= kMinidumpMiscInfoTimeZone;
}

void MinidumpMiscInfoWriter::SetBuildString(const std::string& build_string,
                                            const std::string& debug_build_string) {
  CHECK_EQ(state(), State::kMutable);
  CopyStringToFixedUTF16Field(misc_info_.BuildString, std::size(misc_info_.BuildString),
                              build_string);
  CopyStringToFixedUTF16Field(misc_info_.DbgBldStr, std::size(misc_info_.DbgBldStr),
                              debug_build_string);
  // One flag stands for both strings, so a caller with only one of them passes the other as empty.
  misc_info_.Flags1 |= kMinidumpMiscInfoBuildString;
}

void MinidumpMiscInfoWriter::SetXStateData(
    const MinidumpXStateConfigFeatureMscInfo& xstate_data) {
  CHECK_EQ(state(), State::kMutable);
  misc_info_.XStateData = xstate_data;
  // Flags1 has no part in this: the boolean alone selects the largest version, even when
  // `xstate_data` is all zero.
  has_xstate_data_ = true;
}

uint32_t MinidumpMiscInfoWriter::StreamType() const { return kMinidumpStreamTypeMiscInfo; }

// Tests run from the newest version down and the first match wins, because each version contains
// the older ones as its beginning. Power info with a build string thus gives 832 bytes, not 44; no
// flag at all gives 24.
size_t MinidumpMiscInfoWriter::CalculateSizeOfInfoFromFlags() const {
  const uint32_t flags = misc_info_.Flags1;
  if (has_xstate_data_ || (flags & kMinidumpMiscInfoProcessCookie)) {
    return kMinidumpMiscInfo5Size;
  }
  if (flags & kMinidumpMiscInfoBuildString) {
    return kMinidumpMiscInfo4Size;
  }
  if (flags & (kMinidumpMiscInfoProcessIntegrity | kMinidumpMiscInfoProcessExecuteFlags |
               kMinidumpMiscInfoTimeZone | kMinidumpMiscInfoProtectedProcess)) {
    return kMinidumpMiscInfo3Size;
  }
  if (flags & kMinidumpMiscInfoProcessorPowerInfo) {
    return kMinidumpMiscInfo2Size;
  }
  return kMinidumpMiscInfo1Size;
}

bool MinidumpMiscInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  // Set only now, when the fields are final. Until then MiscInfo() shows a SizeOfInfo of 0.
  misc_info_.SizeOfInfo = static_cast<uint32_t>(CalculateSizeOfInfoFromFlags());
  return true;
}

// The layout size, SizeOfInfo and the bytes written all come from the same calculation and must
// stay equal, or the streams that follow would not sit at their assigned offsets.
size_t MinidumpMiscInfoWriter::ObjectSize() { return CalculateSizeOfInfoFromFlags(); }

bool MinidumpMiscInfoWriter::WriteObject(FileWriterInterface* file) {
  // Writes just the beginning of the largest structure, which is itself a complete record of the
  // chosen version.
  return file->Write(&misc_info_, CalculateSizeOfInfoFromFlags());
}

}  // namespace faultbay
