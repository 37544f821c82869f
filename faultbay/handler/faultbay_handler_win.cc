// RunAsFaultbayHandler: the executable's crash-handler role, between the entry's
// command line and HandlerMain (see handler_main.h).
#include <string.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "faultbay/handler/handler_main.h"
#include "faultbay/handler/win/process_stability_source_win.h"

namespace faultbay {

namespace {

// The handler's options that take a value. A command line built from elements (not
// from the process's own text) has been through the browser's switch rules, which
// keep a switch with an empty value ("--url=") as the bare name ("--url"); for these
// the option parser would then take the next element as the value, so the '=' is put
// back.
constexpr const char* kOptionsWithValue[] = {
    "annotation",  "attachment",              "database",
    "initial-client-data", "metrics-dir",     "monitor-self-argument",
    "monitor-self-annotation", "pipe-name",   "url",
};

void OnHandlerOutOfMemory() { logging::TerminateForOutOfMemory(0); }

// A failed allocation ends the handler as out of memory. In kestrel.exe the entry has
// installed the process's allocation-failure handling (operator new and, through the
// C runtime's new-mode, malloc) before it gets here, and that stays; a host without
// one gets a handler for operator new that terminates at once.
void SetUpOutOfMemoryHandling() {
  if (!std::get_new_handler()) std::set_new_handler(&OnHandlerOutOfMemory);
}

// SetThreadDescription exists from Windows 10 1607 on; looked up so that the program
// still starts on older systems, where the thread simply stays unnamed.
void NameCurrentThread(const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return;
  auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")));
  if (set_description) (void)set_description(GetCurrentThread(), name);
}

// The role's own switches, as the launcher wrote them, are filtered out by exact
// prefix: an element in another case is no switch of the launcher's for the handler,
// which then refuses it as an option it does not know.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int RunAsFaultbayHandler(const CommandLine& command_line, const std::wstring& user_data_dir,
                         std::string_view process_type_switch,
                         std::string_view user_data_dir_switch,
                         UserStreamDataSources extra_user_stream_sources) {
  SetUpOutOfMemoryHandling();
  NameCurrentThread(L"FaultbayMainThread");

  // The handler's own crashes carry its process type.
  const std::string process_type = command_line.SwitchValueAscii(process_type_switch);
  if (!process_type.empty()) {
    auto* dictionary = new SimpleStringDictionary();
    dictionary->SetKeyValue("ptype", process_type);
    FaultbayInfo::Get().SetSimpleDictionary(dictionary);
  }

  const std::wstring type_prefix = L"--" + UTF8ToWide(process_type_switch) + L"=";
  const std::wstring user_data_dir_prefix = L"--" + UTF8ToWide(user_data_dir_switch) + L"=";
  // The handler's options follow getopt_long's rules ("--url VALUE" is one option and
  // its value), so it reads the elements as the process received them, not as the
  // browser's switch rules rearrange them.
  const bool as_received = !command_line.raw_argv().empty();
  const std::vector<std::wstring>& all =
      as_received ? command_line.raw_argv() : command_line.argv();
  std::vector<std::string> arguments;
  arguments.reserve(all.size());
  bool options_ended = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::wstring& element = all[i];
    if (i > 0 && !options_ended) {
      if (StartsWith(element, type_prefix) || StartsWith(element, user_data_dir_prefix) ||
          element.compare(0, 1, L"/") == 0) {
        continue;
      }
    }
    std::string utf8 = WideToUTF8(element);
    if (i > 0 && !options_ended && !as_received) {
      if (utf8 == "--") {
        options_ended = true;
      } else {
        for (const char* name : kOptionsWithValue) {
          if (utf8.size() == strlen(name) + 2 && utf8.compare(0, 2, "--") == 0 &&
              utf8.compare(2, std::string::npos, name) == 0) {
            utf8 += '=';
            break;
          }
        }
      }
    }
    arguments.push_back(std::move(utf8));
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  UserStreamDataSources user_stream_sources;
  user_stream_sources.push_back(std::make_unique<ProcessStabilitySource>());
  for (auto& source : extra_user_stream_sources) user_stream_sources.push_back(std::move(source));
  return HandlerMain(static_cast<int>(arguments.size()), argv.data(), &user_stream_sources);
}

}  // namespace faultbay
