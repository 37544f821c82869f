// Cost of one policy evaluation of a file request, next to a plain case-insensitive
// comparison of the same strings measured in the same run.
//
// The policy is 20 file rules (AddFileRule, read-only and any-access, prefixes,
// suffixes, scans, exact names and a pipe), evaluated for the open tag (20 rules of up
// to three conditions each) against 1,000 NT paths, about half of which match a
// rule. The baseline matches the same paths against the same pattern pieces with the
// same comparison function, written out by hand: the number checks, then the prefix,
// the forward scans and the suffix of each pattern until one matches. Both must agree
// on every path. Each figure is the best of many rounds; the rounds interleave the
// two, and the median of each round's own ratio is shown too. The target is at most
// 3x the baseline.
//
// Two comparers: the portable one (what the broker uses) and ntdll's
// RtlCompareUnicodeString (what a target uses).
//
//   policy_bench_win [--rounds=N]
#include <stdio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/time/time_win.h"
#include "bench/bench_result.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare_win.h"
#include "sandbox/win/src/policy_engine/file_rules.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"

namespace sandbox {
namespace {

// Number of generated paths, and so of evaluations in one pass. The casts and the format strings
// treat it as an int.
constexpr int kPaths = 1000;
// Passes inside one timed section. 20 passes over 1,000 paths give 20,000 evaluations, so one
// microsecond of clock resolution amounts to only 0.05 ns per evaluation.
constexpr int kPassesPerRound = 20;

struct FilePattern {
  FileSemantics semantics;
  const wchar_t* pattern;
};
// Order matters to the baseline's cost, because it stops at the first pattern that matches; moving
// a frequently hit pattern up makes the baseline faster. A pattern without a leading backslash is
// written as a DOS path and gets its NT prefix in Split.
const FilePattern kPatterns[] = {
    {FileSemantics::kAllowReadonly, L"c:\\windows\\fonts\\*"},
    {FileSemantics::kAllowReadonly, L"c:\\program files\\quasar\\application\\*"},
    {FileSemantics::kAllowReadonly, L"c:\\programdata\\quasar\\policies\\*"},
    {FileSemantics::kAllowReadonly, L"c:\\windows\\system32\\spool\\drivers\\color\\*"},
    {FileSemantics::kAllowReadonly, L"c:\\users\\*\\appdata\\local\\fonts\\*"},
    {FileSemantics::kAllowReadonly, L"*.ttc"},
    {FileSemantics::kAllowReadonly, L"*.fon"},
    {FileSemantics::kAllowReadonly, L"c:\\windows\\system32\\icudtl.dat"},
    {FileSemantics::kAllowReadonly, L"c:\\windows\\globalization\\sorting\\sortdefault.nls"},
    {FileSemantics::kAllowReadonly, L"c:\\users\\*\\appdata\\local\\quasar\\user data\\*\\dictionaries\\*"},
    {FileSemantics::kAllowAny, L"c:\\users\\*\\appdata\\local\\quasar\\user data\\*\\cache\\*"},
    {FileSemantics::kAllowAny, L"c:\\temp\\quasar_*.tmp"},
    {FileSemantics::kAllowAny, L"*\\faultbay\\reports\\*"},
    {FileSemantics::kAllowAny, L"\\??\\pipe\\quasar.ipc.*"},
    {FileSemantics::kAllowAny, L"c:\\users\\public\\desktop\\readme.txt"},
    {FileSemantics::kAllowAny, L"c:\\users\\*\\downloads\\*.partial"},
    {FileSemantics::kAllowAny, L"c:\\windows\\temp\\quasar_installer.log"},
    {FileSemantics::kAllowAny, L"\\??\\pipe\\quasar.faultbay.*"},
    {FileSemantics::kAllowAny, L"c:\\users\\*\\appdata\\roaming\\quasar\\*\\*.pma"},
    {FileSemantics::kAllowAny, L"*\\shadercache\\*"},
};
// The report prints "20 file rules" as fixed text, so changing the table has to break the build
// until that text is updated too.
static_assert(sizeof(kPatterns) / sizeof(kPatterns[0]) == 20);

// One pattern, split the way rules split it, for the hand-written matcher.
struct PlainPattern {
  // Set for kAllowReadonly patterns; PlainMatch then also tests the access mask and the open-only
  // value.
  bool readonly;
  bool has_star;
  std::wstring first;                // at the start (the whole name without a star)
  std::vector<std::wstring> middle;  // searched forward, in order
  std::wstring last;                 // at the end
};

PlainPattern Split(const FilePattern& p) {
  std::wstring text = p.pattern;
  if (text[0] != L'\\') text = L"\\??\\" + text;
  PlainPattern out;
  out.readonly = p.semantics == FileSemantics::kAllowReadonly;
  std::vector<std::wstring> pieces;
  size_t start = 0;
  // Pushes the text before each star, even when it is empty, so the number of pieces is always the
  // number of stars plus one.
  for (size_t star; (star = text.find(L'*', start)) != std::wstring::npos; start = star + 1)
    pieces.push_back(text.substr(start, star - start));
  // The remainder after the last star, empty when the pattern ends in a star. Without a star it is
  // the whole pattern.
  pieces.push_back(text.substr(start));
  out.has_star = pieces.size() > 1;
  out.first = pieces.front();
  if (out.has_star) {
    out.last = pieces.back();
    // Skips the first and last pieces, already stored. Empty middle pieces come from adjacent
    // stars and restrict nothing, so they are dropped.
    for (size_t i = 1; i + 1 < pieces.size(); ++i)
      if (!pieces[i].empty()) out.middle.push_back(pieces[i]);
  }
  return out;
}

// The baseline: the same comparisons as the rules, without opcodes.
bool PlainMatch(const PlainPattern& p, const std::wstring& path, uint32_t access,
                uint32_t open_only, const StringComparer& compare) {
  // The number checks need no string work, so they come first and can reject a read-only pattern
  // before any comparison.
  if (p.readonly && ((access & kFileNonReadAccess) != 0 || open_only != 1)) return false;
  const wchar_t* s = path.data();
  size_t n = path.size();
  if (!p.has_star) {
    // Lengths are compared first, which settles most names cheaply and ensures the comparer reads
    // only characters both strings have.
    return n == p.first.size() &&
           compare.equal(compare.context, s, p.first.data(), static_cast<uint32_t>(n));
  }
  // Index of the first path character not yet claimed by a piece. Later pieces must start here or
  // further on, so pieces never overlap.
  size_t at = 0;
  if (!p.first.empty()) {
    if (n == 0 || n < p.first.size()) return false;
    if (!compare.equal(compare.context, s, p.first.data(), static_cast<uint32_t>(p.first.size())))
      return false;
    at = p.first.size();
  }
  for (const std::wstring& m : p.middle) {
    // The order of the two tests matters: n - at is unsigned and would wrap if at could exceed n.
    if (at >= n || n - at < m.size()) return false;
    bool found = false;
    for (size_t i = at; i + m.size() <= n; ++i) {
      if (compare.equal(compare.context, s + i, m.data(), static_cast<uint32_t>(m.size()))) {
        at = i + m.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (!p.last.empty()) {
    // The suffix has to fit in what is left over. For ab*bc against abc, at is 2 and one character
    // remains, so the match fails instead of using the b twice.
    if (at >= n || n - at < p.last.size()) return false;
    // The suffix has one possible position, so it is compared once and not searched for. In a
    // 42-character path, .partial is compared at index 34.
    return compare.equal(compare.context, s + n - p.last.size(), p.last.data(),
                         static_cast<uint32_t>(p.last.size()));
  }
  return true;
}

// Builds the test paths by joining a random directory and a random file name. The seed is fixed,
// so both calls to Measure and repeated runs of the same binary see the same list. Some
// directories are in mixed case, so the comparers have real case folding to do.
std::vector<std::wstring> MakePaths() {
  const wchar_t* kDirs[] = {
      L"\\??\\c:\\windows\\fonts\\",
      L"\\??\\C:\\Users\\user%d\\AppData\\Local\\Quasar\\User Data\\Default\\Cache\\",
      L"\\??\\c:\\users\\user%d\\appdata\\local\\quasar\\user data\\profile 2\\extensions\\",
      L"\\??\\c:\\users\\user%d\\documents\\projects\\report_%d\\",
      L"\\??\\c:\\program files\\quasar\\application\\156.0.0.22\\",
      L"\\??\\c:\\windows\\system32\\",
      L"\\??\\d:\\data\\faultbay\\reports\\",
      L"\\??\\c:\\users\\user%d\\downloads\\",
      L"\\??\\pipe\\quasar.ipc.%d.",
      L"\\??\\c:\\users\\user%d\\appdata\\roaming\\quasar\\metrics\\",
      L"\\??\\c:\\temp\\",
      L"\\??\\c:\\users\\user%d\\appdata\\local\\temp\\shadercache\\gpu%d\\",
  };
  const wchar_t* kNames[] = {L"arial.ttf",    L"data_%d",      L"f_%06d",   L"index",
                             L"notes_%d.docx", L"setup.partial", L"quasar_%d.tmp",
                             L"%d.pma",       L"cambria.ttc",  L"icudtl.dat", L"readme.txt",
                             L"module_%d.dll"};
  std::vector<std::wstring> paths;
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The low bits of a generator with a power-of-two modulus repeat after short periods, so they
    // are dropped before the modulo picks an entry.
    return state >> 8;
  };
  wchar_t dir[256];
  wchar_t name[64];
  for (int i = 0; i < kPaths; ++i) {
    // Both numbers are passed for every directory; formats with fewer placeholders ignore the
    // surplus arguments. The 12 here and below must equal the array lengths.
    swprintf(dir, 256, kDirs[next() % 12], next() % 50, next() % 9);
    swprintf(name, 64, kNames[next() % 12], next() % 100000);
    paths.push_back(std::wstring(dir) + name);
  }
  return paths;
}

struct Figures {
  // The starting value is larger than any real timing, so the first round always replaces it.
  double evaluate_ns = 1e30;
  double baseline_ns = 1e30;
  double median_ratio = 0;
  int matches = 0;
  int disagreements = 0;
};

// First checks, untimed, that both matchers agree on each path, then times them in turn. The
// caller must pass at least one round, since the median reads an element of ratios.
Figures Measure(const CompiledRulesBuffer& rules, const std::vector<PlainPattern>& plain,
                const std::vector<std::wstring>& paths, const StringComparer& compare,
                int rounds) {
  constexpr uint32_t kAccess = 0x80100080;  // read, attributes, synchronise
  constexpr uint32_t kOpenOnly = 1;
  std::vector<PolicyParameter> params;
  // Three parameters per path, in the order name, access, open-only, so those of path i start at 3
  // * i; path 2 uses entries 6 to 8. The parameters are built from pointers into paths and to the
  // two constants, which all outlive the loops below.
  for (const std::wstring& p : paths) {
    params.push_back(WideStringParameter(p.data(), p.size()));
    params.push_back(UInt32Parameter(&kAccess));
    params.push_back(UInt32Parameter(&kOpenOnly));
  }
  Figures f;
  for (size_t i = 0; i < paths.size(); ++i) {
    // kAskBroker is the result that counts as a rule match; any other action counts as no match.
    const bool eval = EvaluateTag(rules.data(), kFileOpenTag, ParameterSet{&params[3 * i], 3},
                                  compare) == PolicyAction::kAskBroker;
    bool base = false;
    for (const PlainPattern& p : plain) {
      if (PlainMatch(p, paths[i], kAccess, kOpenOnly, compare)) {
        base = true;
        break;
      }
    }
    f.matches += eval;
    f.disagreements += eval != base;
  }
  std::vector<double> ratios;
  // Volatile, so each result has to be written and the compiler cannot discard the timed loops as
  // having no effect.
  volatile int sink = 0;
  const int64_t evaluations = int64_t{kPassesPerRound} * kPaths;
  for (int r = 0; r < rounds; ++r) {
    int64_t start = base::NowMicros();
    for (int pass = 0; pass < kPassesPerRound; ++pass) {
      for (size_t i = 0; i < paths.size(); ++i) {
        bool hit = false;
        for (const PlainPattern& p : plain) {
          if (PlainMatch(p, paths[i], kAccess, kOpenOnly, compare)) {
            hit = true;
            break;
          }
        }
        sink = sink + hit;
      }
    }
    // Microseconds to nanoseconds per path: 10,000 microseconds over 20,000 evaluations is 500 ns.
    const double baseline = (base::NowMicros() - start) * 1000.0 / evaluations;
    start = base::NowMicros();
    for (int pass = 0; pass < kPassesPerRound; ++pass) {
      for (size_t i = 0; i < paths.size(); ++i) {
        sink = sink + static_cast<int>(EvaluateTag(rules.data(), kFileOpenTag,
                                                   ParameterSet{&params[3 * i], 3}, compare));
      }
    }
    const double evaluate = (base::NowMicros() - start) * 1000.0 / evaluations;
    f.baseline_ns = std::min(f.baseline_ns, baseline);
    f.evaluate_ns = std::min(f.evaluate_ns, evaluate);
    // Both times come from the same round, so a slow spell of the machine tends to affect them
    // alike and largely cancels out in the ratio.
    ratios.push_back(evaluate / baseline);
  }
  // Only the middle element needs to be in its sorted place. With 41 rounds that is index 20; an
  // even count takes the upper of the two middle values.
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  f.median_ratio = ratios[ratios.size() / 2];
  return f;
}

}  // namespace
}  // namespace sandbox

int main() {
  using namespace sandbox;
  // Has to come before ForCurrentProcess. Exit code 2 stands for command-line trouble, 1 for a
  // failed setup or a disagreement.
  if (!CommandLine::InitFromProcess()) return 2;
  int rounds = 41;
  const CommandLine& cl = *CommandLine::ForCurrentProcess();
  if (cl.ContainsSwitch("rounds")) {
    std::optional<uint32_t> n = CommandLine::ParseUnsignedDecimal(cl.SwitchValueNative("rounds"));
    if (!n || *n == 0 || *n > 10000) {
      fprintf(stderr, "--rounds wants a number from 1 to 10000\n");
      return 2;
    }
    rounds = static_cast<int>(*n);
  }

  CompiledRulesBuffer rules;
  {
    // All rules are added before Compile, and the scope ends the builder before the buffer is
    // evaluated.
    RuleBuilder builder(&rules);
    for (const FilePattern& p : kPatterns) {
      if (!AddFileRule(builder, p.semantics, p.pattern)) {
        fprintf(stderr, "file rule refused\n");
        return 1;
      }
    }
    if (!builder.Compile()) {
      fprintf(stderr, "compile failed\n");
      return 1;
    }
  }
  std::vector<PlainPattern> plain;
  for (const FilePattern& p : kPatterns) plain.push_back(Split(p));
  const std::vector<std::wstring> paths = MakePaths();
  const std::optional<StringComparer> nt = NtStringComparer();
  if (!nt) return 1;

  // Both calls get the same rules, patterns, paths and round count, so only the comparer differs
  // between the two sets of figures.
  const Figures portable = Measure(rules, plain, paths, PortableStringComparer(), rounds);
  const Figures ntdll = Measure(rules, plain, paths, *nt, rounds);

  printf("policy_bench: 20 file rules (open tag), %d paths, %d rounds of %d passes\n", kPaths,
         rounds, kPassesPerRound);
  printf("  ns: best round; ratio: best against best; median: median of each round's ratio\n");
  printf("%-68s %9s %8s %8s\n", "case", "ns/eval", "ratio", "median");
  auto rows = [](const char* comparer, const Figures& f) {
    printf("%-68s %9.1f %8s\n",
           (std::string("baseline: plain case-insensitive matching, ") + comparer).c_str(),
           f.baseline_ns, "1.00");
    printf("%-68s %9.1f %7.2fx %7.2fx\n", (std::string("EvaluateTag, ") + comparer).c_str(),
           f.evaluate_ns, f.evaluate_ns / f.baseline_ns, f.median_ratio);
  };
  rows("portable compare", portable);
  rows("RtlCompareUnicodeString", ntdll);
  // The target is judged on best against best; the median is only printed.
  const double ratio = portable.evaluate_ns / portable.baseline_ns;
  const double nt_ratio = ntdll.evaluate_ns / ntdll.baseline_ns;
  printf("paths matched: %d of %d; disagreements with the baseline: %d (portable), %d (ntdll)\n",
         portable.matches, kPaths, portable.disagreements, ntdll.disagreements);
  printf("target <= 3.00x: %.2fx portable %s, %.2fx ntdll %s\n", ratio,
         ratio <= 3.0 ? "met" : "MISSED", nt_ratio, nt_ratio <= 3.0 ? "met" : "MISSED");
  PrintBenchResult({"policy_evaluate", "per-evaluation", portable.evaluate_ns, "ns",
                    "case-insensitive-compare", portable.baseline_ns, ratio, "<=3"});
  // Only a disagreement fails the run. A missed speed target is reported in the text but leaves
  // the exit code at 0, so timing noise cannot turn it into a failure.
  return portable.disagreements == 0 && ntdll.disagreements == 0 ? 0 : 1;
}
