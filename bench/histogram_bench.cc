// Cost of recording one histogram sample, next to one std::atomic<int32_t>::fetch_add
// measured in the same run.
//
// Cases (all histograms exponential, 1 to 1000000, 50 buckets, in a segment):
//   - single-sample slot: the histogram has seen one bucket only (one compare-and-swap
//     on the slot plus the sum and count updates);
//   - attached counts, one value and values spread over the buckets (bucket search
//     plus the atomic adds);
//   - 8 threads recording into one histogram, against 8 threads adding to one atomic.
// Each figure is the best of many short rounds. The uncontended cases take their
// turns inside every round, so a burst of load on a shared machine slows all of them
// alike instead of one case's whole run. The target is at most 3x the uncontended
// atomic add.
//
//   histogram_bench [--samples=N]   (samples per case and round)
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/metrics/global_histogram_store.h"
#include "base/metrics/histogram.h"
#include "base/time/time_win.h"
#include "bench/bench_result.h"

namespace {

constexpr int kRounds = 31;
constexpr int kThreads = 8;
// The slot holds at most 65535 samples of its bucket; each fresh histogram takes
// this many before the next one is used.
constexpr int kSlotBatch = 60000;

std::atomic<int32_t> g_counter{0};
// What one sample must change at least: its bucket, the sum and the count.
struct alignas(64) Floor {
  std::atomic<int32_t> bucket{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int32_t> count{0};
} g_floor;

template <typename F>
double NanosPerOp(int64_t ops, F&& run) {
  int64_t start = base::NowMicros();
  run();
  int64_t elapsed = base::NowMicros() - start;
  return elapsed * 1000.0 / ops;
}

template <typename F>
double BestNanosPerOp(int64_t ops, F&& run) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round)
    best = std::min(best, NanosPerOp(ops, [&] { run(round); }));
  return best;
}

base::HistogramBase* MakeHistogram(const std::string& name) {
  return base::Histogram::FactoryGet(name, 1, 1000000, 50,
                                     base::HistogramBase::kUmaTargetedHistogramFlag);
}

}  // namespace

int main() {
  if (!CommandLine::InitFromProcess()) return 2;
  int64_t samples = 600000;
  const CommandLine& cl = *CommandLine::ForCurrentProcess();
  if (cl.ContainsSwitch("samples")) {
    std::optional<uint32_t> n = CommandLine::ParseUnsignedDecimal(cl.SwitchValueNative("samples"));
    if (!n || *n < kSlotBatch) {
      fprintf(stderr, "--samples wants a number of at least %d\n", kSlotBatch);
      return 2;
    }
    samples = *n;
  }
  samples -= samples % kSlotBatch;
  // The segment is what the crash handler uses: histograms live in shared memory.
  base::GlobalHistogramStore::CreateWithLocalMemory(16 << 20, 0, "Bench");

  // Single-sample slot: fresh histograms, one bucket each.
  const int batches = static_cast<int>(samples / kSlotBatch);
  std::vector<base::HistogramBase*> slot_histograms;
  for (int r = 0; r < kRounds; ++r)
    for (int b = 0; b < batches; ++b)
      slot_histograms.push_back(MakeHistogram("Bench.Slot." + std::to_string(r * batches + b)));

  // Attached counts.
  base::HistogramBase* counted = MakeHistogram("Bench.Counts");
  counted->Add(1);
  counted->Add(100000);  // a second bucket attaches the counts
  std::vector<int32_t> values(4096);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<int32_t>((i * 2654435761u) % 1000000);

  // Per case: the best time, and each round's time over that round's baseline.
  enum Case { kFloor, kSlot, kCounts, kSpread, kCases };
  double atomic_ns = 1e30;
  double best_ns[kCases] = {1e30, 1e30, 1e30, 1e30};
  std::vector<double> round_ratios[kCases];
  for (int round = 0; round < kRounds; ++round) {
    double round_atomic = NanosPerOp(samples, [&] {
      for (int64_t i = 0; i < samples; ++i) g_counter.fetch_add(1, std::memory_order_relaxed);
    });
    atomic_ns = std::min(atomic_ns, round_atomic);
    auto measure = [&](Case c, auto&& body) {
      double ns = NanosPerOp(samples, body);
      best_ns[c] = std::min(best_ns[c], ns);
      round_ratios[c].push_back(ns / round_atomic);
    };
    measure(kFloor, [&] {
      for (int64_t i = 0; i < samples; ++i) {
        g_floor.bucket.fetch_add(1, std::memory_order_relaxed);
        g_floor.sum.fetch_add(500, std::memory_order_relaxed);
        g_floor.count.fetch_add(1, std::memory_order_relaxed);
      }
    });
    measure(kSlot, [&] {
      for (int b = 0; b < batches; ++b) {
        base::HistogramBase* h = slot_histograms[round * batches + b];
        for (int i = 0; i < kSlotBatch; ++i) h->Add(500);
      }
    });
    measure(kCounts, [&] {
      for (int64_t i = 0; i < samples; ++i) counted->Add(500);
    });
    measure(kSpread, [&] {
      for (int64_t i = 0; i < samples; ++i) counted->Add(values[i & 4095]);
    });
  }
  double median_ratio[kCases];
  for (int c = 0; c < kCases; ++c) {
    std::vector<double>& r = round_ratios[c];
    std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
    median_ratio[c] = r[r.size() / 2];
  }

  // Eight threads, one histogram / one atomic.
  const int64_t per_thread = samples / kThreads;
  auto in_threads = [&](auto body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body);
    for (std::thread& t : threads) t.join();
  };
  double atomic8_ns = BestNanosPerOp(per_thread * kThreads, [&](int) {
    in_threads([&] {
      for (int64_t i = 0; i < per_thread; ++i) g_counter.fetch_add(1, std::memory_order_relaxed);
    });
  });
  base::HistogramBase* shared = MakeHistogram("Bench.Threads");
  shared->Add(1);
  shared->Add(100000);
  double hist8_ns = BestNanosPerOp(per_thread * kThreads, [&](int) {
    in_threads([&] {
      for (int64_t i = 0; i < per_thread; ++i) shared->Add(values[i & 4095]);
    });
  });

  // Every sample must have landed.
  int64_t expected_counted = 2 + samples * kRounds * 2;
  int64_t got_counted = counted->SnapshotSamples().total_count;
  int64_t expected_shared = 2 + per_thread * kThreads * kRounds;
  int64_t got_shared = shared->SnapshotSamples().total_count;

  printf("histogram_bench: %lld samples per case, %d rounds\n", static_cast<long long>(samples),
         kRounds);
  printf("  ns/op and ratio: best round against the best baseline round; median: the\n"
         "  median over rounds of the round's time against that round's baseline\n");
  printf("%-46s %9s %9s %9s\n", "case", "ns/op", "ratio", "median");
  printf("%-46s %9.2f %9s\n", "baseline: atomic<int32_t>::fetch_add", atomic_ns, "1.00");
  auto row = [&](const char* name, double ns, double base) {
    printf("%-46s %9.2f %8.2fx\n", name, ns, ns / base);
  };
  auto case_row = [&](const char* name, Case c) {
    printf("%-46s %9.2f %8.2fx %8.2fx\n", name, best_ns[c], best_ns[c] / atomic_ns,
           median_ratio[c]);
  };
  case_row("reference: the 3 atomic adds a sample needs", kFloor);
  case_row("exponential, single-sample slot", kSlot);
  case_row("exponential, attached counts, one value", kCounts);
  case_row("exponential, attached counts, spread values", kSpread);
  printf("%-46s %9.2f %9s\n", "baseline: 8 threads, one atomic (per op)", atomic8_ns, "1.00");
  row("8 threads, one histogram (per op)", hist8_ns, atomic8_ns);
  row("8 threads, one histogram vs uncontended atomic", hist8_ns, atomic_ns);
  double worst_best = std::max({best_ns[kSlot], best_ns[kCounts], best_ns[kSpread]}) / atomic_ns;
  double worst_median = std::max({median_ratio[kSlot], median_ratio[kCounts], median_ratio[kSpread]});
  printf("uncontended target <= 3.00x: worst %.2fx (best rounds) %s, %.2fx (median) %s\n",
         worst_best, worst_best <= 3.0 ? "met" : "MISSED", worst_median,
         worst_median <= 3.0 ? "met" : "MISSED");
  // Each uncontended case by its median round ratio, the steadier figure on a busy
  // machine; the contended case against eight threads on one atomic.
  auto result = [&](const char* figure, Case c) {
    PrintBenchResult({"histogram", figure, best_ns[c], "ns", "atomic_fetch_add", atomic_ns,
                      median_ratio[c], "<=3"});
  };
  result("single_sample_slot", kSlot);
  result("attached_counts_one_value", kCounts);
  result("attached_counts_spread_values", kSpread);
  PrintBenchResult({"histogram", "8_threads_one_histogram", hist8_ns, "ns",
                    "8_threads_one_atomic", atomic8_ns, hist8_ns / atomic8_ns, "-"});
  if (got_counted != expected_counted || got_shared != expected_shared) {
    printf("LOST SAMPLES: %lld of %lld, %lld of %lld\n", static_cast<long long>(got_counted),
           static_cast<long long>(expected_counted), static_cast<long long>(got_shared),
           static_cast<long long>(expected_shared));
    return 1;
  }
  printf("all %lld samples counted\n", static_cast<long long>(expected_counted + expected_shared));
  return 0;
}
