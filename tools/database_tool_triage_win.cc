// Signatures and stacks of stored reports, for the database tool.
#include "tools/database_tool_triage_win.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/strings/utf_convert.h"
#include "components/samp_guard/crash_handler/signature_part.h"
#include "faultbay/triage/dump_triage.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/util/filesystem_win.h"
#include "tools/database_tool.h"

namespace faultbay::tools {

namespace {

std::unique_ptr<FileReaderInterface> OpenModuleFile(const std::string& path) {
  const std::wstring wide = UTF8ToWide(path);
  // A module file that is gone is common (another machine's dump, an update since);
  // only files that are there are opened, so that their absence logs nothing.
  if (!IsRegularFile(wide)) return nullptr;
  auto reader = std::make_unique<FileReader>();
  if (!reader->Open(wide, FileSharing::kReadWrite)) return nullptr;
  return reader;
}

// Opens and reads one report's dump. False with `why` when the file can't be opened.
[[nodiscard]] bool OpenDump(const std::wstring& dump_path, FileReader* file, DumpTriage* triage,
                            std::string* why) {
  if (!IsRegularFile(dump_path)) {
    *why = "(no dump file)";
    return false;
  }
  if (!file->Open(dump_path, FileSharing::kReadWrite)) {
    *why = "(dump file can't be opened)";
    return false;
  }
  (void)triage->Initialize(file);
  return true;
}

}  // namespace

std::string ReportSignatureText(const std::wstring& dump_path) {
  FileReader file;
  DumpTriage triage(&OpenModuleFile, &samp_guard::GuardSignaturePart);
  std::string why;
  if (!OpenDump(dump_path, &file, &triage, &why)) return why;
  return triage.SignatureOrReason();
}

void PrintReportTriage(const ReportRecord& record, bool all_threads, std::ostream& out) {
  FileReader file;
  DumpTriage triage(&OpenModuleFile, &samp_guard::GuardSignaturePart);
  std::string why;
  if (!OpenDump(record.file_path, &file, &triage, &why)) {
    out << absl::StrFormat("%-20s %s\n", "Signature", why);
    return;
  }
  out << absl::StrFormat("%-20s %s\n", "Signature", triage.SignatureOrReason());
  if (!triage.error().empty()) return;
  out << "\n";
  std::vector<DumpTriage::ThreadStack> stacks = triage.Stacks(all_threads);
  triage.PrintStacks(stacks, out);
  // Which modules the frames ran in, and where their unwind data came from.
  std::vector<bool> used(triage.module_names().size(), false);
  for (const DumpTriage::ThreadStack& stack : stacks) {
    for (const StackFrame& frame : stack.frames) {
      if (frame.module_index >= 0 && static_cast<size_t>(frame.module_index) < used.size()) {
        used[frame.module_index] = true;
      }
    }
  }
  bool header = false;
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    if (!header) out << "\nUnwind data of the modules in these stacks:\n";
    header = true;
    out << absl::StrFormat("  %-28s %s\n", triage.module_names()[i], triage.unwind_sources()[i]);
  }
}

int ListSignatures(CrashReportDatabase* db, std::ostream& out, std::ostream& err) {
  std::vector<CrashReportDatabase::RecordWithState> all;
  if (db->ListAllReports(&all) != DatabaseStatus::kOk) {
    err << "error: the database's metadata or settings file can't be used\n";
    return kToolOperationFailed;
  }
  struct Group {
    size_t count = 0;
    int64_t first = 0;
    int64_t last = 0;
    std::string example;
  };
  std::map<std::string, Group> groups;
  for (const auto& row : all) {
    const ReportRecord& r = row.record;
    Group& group = groups[ReportSignatureText(r.file_path)];
    if (group.count == 0 || r.creation_time < group.first) {
      group.first = r.creation_time;
      group.example = r.uuid.ToString();
    }
    group.last = group.count == 0 ? r.creation_time : std::max(group.last, r.creation_time);
    ++group.count;
  }
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.count > b.second.count;
  });
  out << absl::StrFormat("Signatures (%u reports, %u signatures)\n", all.size(), sorted.size());
  if (sorted.empty()) {
    out << "  (none)\n";
    return kToolOk;
  }
  out << absl::StrFormat("  %5s  %-19s  %-19s  %-36s  %s\n", "Count", "First created (UTC)",
                         "Last created (UTC)", "Example report", "Signature");
  for (const auto& [signature, group] : sorted) {
    out << absl::StrFormat("  %5u  %-19s  %-19s  %-36s  %s\n", group.count,
                           FormatTime(group.first), FormatTime(group.last), group.example,
                           signature);
  }
  return kToolOk;
}

}  // namespace faultbay::tools
