// Text rendering of a metrics file (".pma"): every histogram with its buckets as
// bars, its counts and sum. Used by the metrics_dump program and its tests.
//
//   std::string text;
//   if (!FormatMetricsFile(L"C:\\...\\FaultbayMetrics-active.pma", {}, &text)) ...
#ifndef TOOLS_METRICS_TOOL_H_
#define TOOLS_METRICS_TOOL_H_

#include <string>

namespace metrics_tool {

struct FormatOptions {
  // Only histograms whose name contains this text ("" = all).
  std::string name_filter;
  // Width of the longest bar in characters.
  int bar_width = 50;
};

// Reads the file read-only (it may be in use by a running process) and appends the
// text to *out. False, with the reason in *out, when the file cannot be mapped or
// holds no segment.
[[nodiscard]] bool FormatMetricsFile(const std::wstring& path, const FormatOptions& options,
                                     std::string* out);

}  // namespace metrics_tool

#endif  // TOOLS_METRICS_TOOL_H_
