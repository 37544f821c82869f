// UploadParametersFromMinidump: the form fields of a report's upload, taken from the
// annotations in its dump.
//
//   MinidumpProcessReader dump;
//   std::map<std::string, std::string> fields;
//   if (dump.Initialize(lease->DumpReader())) fields = UploadParametersFromMinidump(dump);
//
// Precedence, the first value for a key always winning (a later one is logged as a
// discarded duplicate): the process annotations, then each module's simple
// annotations and string annotation objects in module order, then "list_annotations"
// (every module's list annotations joined by line feeds) and "guid" (the client id).
#ifndef FAULTBAY_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
#define FAULTBAY_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_

#include <map>
#include <string>

#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"

namespace faultbay {

std::map<std::string, std::string> UploadParametersFromMinidump(
    const MinidumpProcessReader& dump);

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
