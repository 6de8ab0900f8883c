// Emission cost and writer throughput of the live event feed.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/event_sink.h"
#include "events/ndjson.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::events::EventSink;
using vorn::events::FeedLimits;

// Wall seconds since `start`, read from the steady clock so changes to the system clock do not
// shift the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints the open error and exits the process, so the caller never has to handle a failed open.
std::unique_ptr<EventSink> open_sink(const std::filesystem::path& dir, const FeedLimits& limits) {
  auto opened = EventSink::open(dir, limits);
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open sink: %s\n", opened.error().c_str());
    std::exit(1);
  }
  return std::move(opened).value();
}

// The first argument and the attempt field both take the loop index, so threads emitting at once
// pass the same values.
void emit_some(EventSink& sink, std::uint64_t n, const std::string& target) {
  for (std::uint64_t i = 0; i < n; ++i) {
    sink.emit(i, vorn::events::AttemptStart{"t-000001", target, static_cast<std::uint32_t>(i)});
  }
}

// The bytes of the feed's files on disk and how many files it went through.
struct FeedFiles {
  std::uintmax_t bytes = 0;
  std::uint64_t files = 0;
  bool all_kept = true;  // no file was deleted to keep within the limits
};

// Probes numbered part files from 0 upward. Missing parts before the first present one were
// deleted, which clears all_kept. The first missing part after a present one ends the scan.
// Example: parts 0 and 1 gone, 2 to 5 present, 6 missing gives files 6, the bytes of parts 2 to 5,
// and all_kept false.
FeedFiles feed_files(EventSink& sink) {
  FeedFiles out;
  bool found = false;
  for (std::uint64_t part = 0;; ++part) {
    std::error_code ec;
    const std::uintmax_t size =
        std::filesystem::file_size(vorn::events::feed_part_path(sink.path(), part), ec);
    if (!ec) {
      found = true;
      out.bytes += size;
    } else if (found) {
      // Numbering starts at 0, so the first absent part's number counts every file, deleted ones
      // included.
      out.files = part;
      return out;
    } else {
      out.all_kept = false;  // deleted, the oldest first
    }
  }
}

// Emits `total` events from `threads` threads; prints the emit cost and the time until
// everything is on disk.
void run(const std::filesystem::path& dir, int threads, std::uint64_t total,
         const FeedLimits& limits, const char* label) {
  const std::string target = "api.some-service.example.com";
  std::unique_ptr<EventSink> sink = open_sink(dir, limits);
  // Integer division drops the remainder: 1,000,000 events on 3 threads is 333,333 each. The event
  // count is therefore recomputed from per_thread below.
  std::uint64_t per_thread = total / static_cast<std::uint64_t>(threads);
  Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The workers capture `sink`, `per_thread` and `target` by reference; this is sound because
    // every worker is joined before they go out of scope.
    workers.emplace_back([&] { emit_some(*sink, per_thread, target); });
  }
  for (std::thread& w : workers) w.join();
  double emit_s = seconds_since(start);
  // `emit_s` is taken before the flush, so it covers only the emit calls; `total_s` adds the
  // flush, giving the time until everything is on disk.
  sink->flush();
  double total_s = seconds_since(start);
  const FeedFiles files = feed_files(*sink);
  std::uint64_t events = per_thread * static_cast<std::uint64_t>(threads);
  std::printf(
      "%s, emit, %d thread(s): %.1f ns/event per thread, %.1f ns/event wall (%llu events)\n", label,
      threads, emit_s * 1e9 * threads / static_cast<double>(events),
      emit_s * 1e9 / static_cast<double>(events), static_cast<unsigned long long>(events));
  std::printf("%s, writer, %d thread(s) emitting: %.0f events/s to disk", label, threads,
              static_cast<double>(events) / total_s);
  // MB/s is printed only when no file was deleted, since only then do the summed bytes cover
  // everything written.
  if (files.all_kept) {
    std::printf(", %.1f MB/s", static_cast<double>(files.bytes) / total_s / 1e6);
  }
  std::printf(" (%.3f s total, %llu file(s))\n", total_s,
              static_cast<unsigned long long>(files.files));
}

void encode_only(std::uint64_t n) {
  vorn::events::Event ev{1, 0, 0,
                         vorn::events::CallEnd{"t-000001", "api.some-service.example.com", "error",
                                               vorn::ErrorCode::kAttemptsExhausted, 3}};
  std::string line;
  std::size_t bytes = 0;
  Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    ev.seq = i;
    ev.ms = i;
    // `clear` keeps the string's capacity, so the loop times encoding rather than buffer growth.
    line.clear();
    vorn::events::append_event_line(line, ev);
    // The summed sizes are printed, so the encoded lines are used.
    bytes += line.size();
  }
  double s = seconds_since(start);
  std::printf("encode call_end line: %.1f ns/line (%zu bytes total)\n",
              s * 1e9 / static_cast<double>(n), bytes);
}

}  // namespace

int main() {
  // `mkdtemp` replaces the XXXXXX in place, so `tmpl` then names the created directory.
  char tmpl[] = "/tmp/vorn-events-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = tmpl;
  constexpr std::uint64_t kEvents = 1'000'000;
  encode_only(kEvents);
  // The defaults (about 95 MB of records: two files), then a feed that rotates every
  // 10,000 records or so and keeps four files.
  const FeedLimits defaults;
  // 1 << 20 is 1 MiB per file and 4 << 20 is 4 MiB kept, matching the labels below.
  const FeedLimits small{std::uint64_t{1} << 20, std::uint64_t{4} << 20};
  run(dir, 1, kEvents, defaults, "64 MiB files");
  run(dir, 2, kEvents, defaults, "64 MiB files");
  run(dir, 1, kEvents, small, "1 MiB files, 4 MiB kept");
  run(dir, 2, kEvents, small, "1 MiB files, 4 MiB kept");
  // Removes the temporary directory together with the feed files the runs left in it.
  std::filesystem::remove_all(dir);
  return 0;
}
