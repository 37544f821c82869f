// A dump's crash signature.
#include "faultbay/triage/crash_signature.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"

namespace faultbay {

std::string ModuleVersionText(const MinidumpModule& module) {
  const MinidumpVSFixedFileInfo& v = module.VersionInfo;
  if (v.dwSignature != kVSFixedFileInfoSignature) return "no-version";
  return absl::StrFormat("%u.%u.%u.%u", v.dwFileVersionMS >> 16, v.dwFileVersionMS & 0xFFFF,
                         v.dwFileVersionLS >> 16, v.dwFileVersionLS & 0xFFFF);
}

std::string ModuleFileName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  absl::AsciiStrToLower(&name);
  // The signature is split at spaces and shown one a line; a name brings in neither.
  for (char& c : name) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return name.empty() ? "unnamed-module" : name;
}

bool ComputeCrashSignature(const MinidumpProcessReader& dump,
                           const SignatureStreamReader& stream_reader, std::string* signature,
                           std::string* why) {
  if (!dump.Exception()) {
    *why = "no exception record";
    return false;
  }
  const MinidumpException& record = dump.Exception()->ExceptionRecord;
  const uint64_t address = record.ExceptionAddress;
  std::string text = absl::StrFormat("0x%08x", record.ExceptionCode);
  const MinidumpModuleReader* holder = nullptr;
  for (const MinidumpModuleReader& module : dump.Modules()) {
    if (address >= module.base_address() && address - module.base_address() < module.size()) {
      holder = &module;
      break;
    }
  }
  if (holder) {
    absl::StrAppendFormat(&text, " %s %s +0x%x", ModuleFileName(holder->name()),
                          ModuleVersionText(holder->raw()), address - holder->base_address());
  } else {
    absl::StrAppendFormat(&text, " unknown-module 0x%016x", address);
  }
  if (stream_reader) {
    for (const MinidumpProcessReader::CustomStream& stream : dump.CustomStreams()) {
      std::optional<std::string> part = stream_reader(stream.type, stream.data);
      if (!part) continue;
      text += ' ';
      text += *part;
      break;
    }
  }
  *signature = std::move(text);
  return true;
}

}  // namespace faultbay
