// BenchResult: one figure of a benchmark, printed as a machine-readable line beside
// the program's own human output. scripts/bench.sh collects these lines from every
// program under bench/ and prints them as one table.
//
//   RESULT benchmark=<name> figure=<what> value=<x> unit=<u> baseline=<what>
//          baseline_value=<y> ratio=<r> target=<t or ->
//
// (one line). Names are single tokens: spaces in them are printed as '_', so that the
// line splits on blanks; `target` is a text such as "<=1.2" or "-" for none.
//
//   PrintBenchResult({"histogram", "single_sample_slot", 2.1, "ns",
//                     "atomic_fetch_add", 0.9, 2.3, "<=3"});
#ifndef BENCH_BENCH_RESULT_H_
#define BENCH_BENCH_RESULT_H_

#include <stdio.h>

#include <string>

struct BenchResult {
  std::string benchmark;
  std::string figure;
  double value = 0;
  std::string unit;
  std::string baseline;
  double baseline_value = 0;
  double ratio = 0;
  std::string target = "-";
};

// The text as one token: blanks become '_', an empty text becomes "-".
inline std::string BenchResultToken(const std::string& text) {
  if (text.empty()) return "-";
  std::string token = text;
  for (char& c : token) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  }
  return token;
}

// Prints the line and flushes stdout, so that it is not lost if the program fails
// later.
inline void PrintBenchResult(const BenchResult& result) {
  printf("RESULT benchmark=%s figure=%s value=%.6g unit=%s baseline=%s baseline_value=%.6g "
         "ratio=%.4g target=%s\n",
         BenchResultToken(result.benchmark).c_str(), BenchResultToken(result.figure).c_str(),
         result.value, BenchResultToken(result.unit).c_str(),
         BenchResultToken(result.baseline).c_str(), result.baseline_value, result.ratio,
         BenchResultToken(result.target).c_str());
  fflush(stdout);
}

#endif  // BENCH_BENCH_RESULT_H_
