// The form fields of a report's upload, from its dump's annotations.
#include "faultbay/handler/minidump_to_upload_parameters.h"

#include "base/logging.h"

namespace faultbay {

namespace {

void InsertOrWarn(std::map<std::string, std::string>* parameters, const std::string& key,
                  const std::string& value, const char* what) {
  // emplace leaves an existing entry alone and reports false, which is how the first value wins.
  // The text in what must end with a space, because the key follows it directly.
  if (!parameters->emplace(key, value).second) {
    LOG(WARNING) << what << key << ", discarding value " << value;
  }
}

}  // namespace

std::map<std::string, std::string> UploadParametersFromMinidump(
    const MinidumpProcessReader& dump) {
  // Starting from the process annotations gives them precedence over everything inserted later.
  std::map<std::string, std::string> parameters = dump.SimpleAnnotations();

  std::string list_annotations;
  for (const MinidumpModuleReader& module : dump.Modules()) {
    for (const auto& [key, value] : module.simple_annotations()) {
      InsertOrWarn(&parameters, key, value, "duplicate key ");
    }
    for (const std::string& line : module.list_annotations()) {
      list_annotations += line;
      list_annotations += '\n';
    }
    for (const MinidumpAnnotationObject& object : module.annotation_objects()) {
      // Other types are skipped without a warning and do not occupy their name.
      if (object.type != MinidumpAnnotationObject::kTypeString) continue;
      InsertOrWarn(&parameters, object.name, object.value, "duplicate annotation name ");
    }
  }

  if (!list_annotations.empty()) {
    // Each line was given a line feed, so "a" and "b" have become "a\nb\n"; dropping the last
    // character leaves "a\nb".
    list_annotations.pop_back();
    InsertOrWarn(&parameters, "list_annotations", list_annotations, "duplicate key ");
  }
  InsertOrWarn(&parameters, "guid", dump.ClientID().ToString(), "duplicate key ");
  return parameters;
}

}  // namespace faultbay
