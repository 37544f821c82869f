// Local crash triage over a whole dump given through the reader interface: its crash
// signature and the unwound stack of every thread, as the database tool shows them.
// The input is a dump, optionally followed by kModuleFileMark and the bytes of a module
// file, which then stands at every module's recorded path (without the mark no module
// file is found, and unwind data can only come from the dump's captured images).
// What must hold: the signature has the documented form (crash_signature.h) or there is
// a reason for its absence; every stack has at most the walker's frame bound, starts at
// the thread's registers, and its stack pointer rises from frame to frame; frames name
// their module and offset consistently; a second triage of the same bytes gives the
// same text, and the crashing thread's stack alone is the first of all threads'.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "components/samp_guard/crash_handler/signature_part.h"
#include "faultbay/triage/dump_triage.h"
#include "faultbay/triage/x64_stack_walker.h"
#include "faultbay/util/string_file.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kModuleFileMark = "\n--kestrel-module-file--\n";

bool IsHex(std::string_view text, size_t digits) {
  if (text.size() != 2 + digits || text.substr(0, 2) != "0x") return false;
  for (char c : text.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsOffset(std::string_view text) {
  if (text.size() < 4 || text.size() > 3 + 16 || text.substr(0, 3) != "+0x") return false;
  for (char c : text.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text.size() == 4 || text[3] != '0';
}

bool IsVersion(std::string_view text) {
  if (text == "no-version") return true;
  int parts = 1, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || digits > 5) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0 && digits <= 5;
}

bool IsModuleName(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || (c >= 'A' && c <= 'Z') || c == '\\' || c == '/') return false;
  }
  return true;
}

// The documented form: code, then module name, version and offset (or "unknown-module"
// and the address), then optionally "guard:" and an error type.
bool SignatureHasItsForm(const std::string& signature) {
  std::vector<std::string_view> fields;
  std::string_view rest = signature;
  while (true) {
    const size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  for (std::string_view field : fields) {
    if (field.empty()) return false;
  }
  if (fields.size() < 3 || !IsHex(fields[0], 8)) return false;
  size_t next;
  if (fields[1] == "unknown-module") {
    if (!IsHex(fields[2], 16)) return false;
    next = 3;
  } else {
    if (fields.size() < 4 || !IsModuleName(fields[1]) || !IsVersion(fields[2]) ||
        !IsOffset(fields[3])) {
      return false;
    }
    next = 4;
  }
  if (fields.size() == next) return true;
  return fields.size() == next + 1 && fields[next].substr(0, 6) == "guard:" &&
         fields[next].size() > 6;
}

struct Triaged {
  bool ok = false;
  std::string error;
  std::string signature;
  std::string crashed_text;
  std::string all_text;
};

Triaged Triage(std::string_view dump_bytes, const std::string* module_file, bool check) {
  faultbay::DumpTriage::FileOpener opener;
  if (module_file) {
    opener = [module_file](const std::string&) -> std::unique_ptr<faultbay::FileReaderInterface> {
      return std::make_unique<faultbay::StringFile>(*module_file);
    };
  } else {
    opener = [](const std::string&) -> std::unique_ptr<faultbay::FileReaderInterface> {
      return nullptr;
    };
  }
  Triaged out;
  // The crashing thread alone, through its own object as the tool's `show` does.
  {
    faultbay::StringFile file{std::string(dump_bytes)};
    faultbay::DumpTriage triage(opener, &samp_guard::GuardSignaturePart);
    if (triage.Initialize(&file)) {
      std::ostringstream text;
      triage.PrintStacks(triage.Stacks(/*all_threads=*/false), text);
      out.crashed_text = text.str();
    }
  }
  faultbay::StringFile file{std::string(dump_bytes)};
  faultbay::DumpTriage triage(opener, &samp_guard::GuardSignaturePart);
  out.ok = triage.Initialize(&file);
  if (!out.ok) {
    FUZZ_ASSERT(!triage.error().empty());
    FUZZ_ASSERT(triage.SignatureOrReason() == "(" + triage.error() + ")");
    FUZZ_ASSERT(triage.Stacks(true).empty());
    out.error = triage.error();
    return out;
  }
  out.signature = triage.SignatureOrReason();
  if (check) {
    if (triage.signature().empty()) {
      FUZZ_ASSERT(!triage.signature_error().empty());
    } else {
      FUZZ_ASSERT(SignatureHasItsForm(triage.signature()));
    }
  }
  const std::vector<faultbay::DumpTriage::ThreadStack> stacks = triage.Stacks(true);
  FUZZ_ASSERT(!stacks.empty() && stacks[0].crashed);
  if (check) {
    const size_t module_count = triage.module_names().size();
    FUZZ_ASSERT(module_count == 0 || triage.unwind_sources().size() == module_count);
    for (size_t i = 0; i < stacks.size(); ++i) {
      const auto& frames = stacks[i].frames;
      FUZZ_ASSERT(i == 0 || !stacks[i].crashed);
      FUZZ_ASSERT(frames.size() <= faultbay::X64StackWalker::kMaxFrames);
      // A walk that stopped early says why; one that could not start has no frames.
      if (frames.empty()) FUZZ_ASSERT(!stacks[i].note.empty());
      for (size_t f = 0; f < frames.size(); ++f) {
        const faultbay::StackFrame& frame = frames[f];
        FUZZ_ASSERT((f == 0) == (frame.method == faultbay::FrameMethod::kContext));
        if (f > 0) FUZZ_ASSERT(frame.stack_pointer > frames[f - 1].stack_pointer);
        FUZZ_ASSERT(frame.module_index >= -1 &&
                    (frame.module_index < 0 ||
                     static_cast<size_t>(frame.module_index) < module_count));
        if (frame.module_index < 0) {
          FUZZ_ASSERT(frame.module_offset == 0);
        } else {
          const std::string location = triage.FrameLocation(frame);
          FUZZ_ASSERT(location.rfind(triage.module_names()[frame.module_index] + "+0x", 0) == 0);
        }
      }
    }
  }
  std::ostringstream text;
  triage.PrintStacks(stacks, text);
  out.all_text = text.str();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  const std::string_view input = kestrel_fuzz::Bytes(data, size);
  const size_t mark = input.find(kModuleFileMark);
  const std::string_view dump = input.substr(0, mark);
  std::unique_ptr<std::string> module_file;
  if (mark != std::string_view::npos) {
    module_file = std::make_unique<std::string>(input.substr(mark + kModuleFileMark.size()));
  }
  const Triaged first = Triage(dump, module_file.get(), /*check=*/true);
  const Triaged again = Triage(dump, module_file.get(), /*check=*/false);
  FUZZ_ASSERT(first.ok == again.ok);
  FUZZ_ASSERT(first.error == again.error);
  FUZZ_ASSERT(first.signature == again.signature);
  FUZZ_ASSERT(first.all_text == again.all_text);
  FUZZ_ASSERT(first.crashed_text == again.crashed_text);
  // KESTREL_FUZZ_LOG=1 also shows what the tool would.
  const char* show = getenv("KESTREL_FUZZ_LOG");
  if (show && *show == '1') {
    fprintf(stderr, "%s\n%s", first.ok ? first.signature.c_str() : first.error.c_str(),
            first.all_text.c_str());
  }
  if (first.ok) {
    // The crashing thread's stack is the first block of every thread's.
    FUZZ_ASSERT(first.all_text.compare(0, first.crashed_text.size(), first.crashed_text) == 0);
  }
  return 0;
}
