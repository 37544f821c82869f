// This module's FaultbayInfo record, placed in its own "FBAYinfo" section so that the
// crash handler can find it in the image of a crashed process.
#include "faultbay/client/faultbay_info.h"

namespace faultbay {

namespace {

// Constant-initialised: the record is in the image's data as built, valid before any
// code of the module runs. `used` keeps it even when nothing in the module reads it.
__attribute__((section("FBAYinfo"), used)) FaultbayInfo g_faultbay_info;

}  // namespace

FaultbayInfo& FaultbayInfo::Get() {
  return g_faultbay_info;
}

}  // namespace faultbay
