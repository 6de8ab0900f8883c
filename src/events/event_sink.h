#ifndef VORN_EVENTS_EVENT_SINK_H_
#define VORN_EVENTS_EVENT_SINK_H_

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/mutex.h"
#include "api/per_process.h"
#include "api/result.h"
#include "events/event_record.h"
#include "events/events_env.h"

namespace vorn::events {

// The live event feed of one engine: NDJSON files, numbered events, and a "vorn-events"
// writer thread that does all file I/O. Any thread may emit.
//
// A feed opened in a directory is bounded (FeedLimits): when a record would carry its file
// past the size limit, the writer closes the file and goes on in the next one of the run,
// "{run}.1.ndjson", "{run}.2.ndjson", ... beside "{run}.ndjson" (feed_part_path), and
// deletes the run's oldest files beyond the total kept. The numbering runs on across the
// files: read in part order, they are the lines one unbounded file would hold, so only the
// first begins with "run_start". A sink over a bare descriptor writes one file unbounded.
//
// The file, its numbering and its writer form one feed. A child of fork() has no writer
// thread and shares its parent's file: the first event it emits starts a feed of its own,
// a new file with a new run id in the same directory (a sink started over a bare file
// descriptor has no directory, and drops the child's events instead). The inherited feed
// is never touched (PerProcess).
class EventSink {
 public:
  // Capture the environment, resolve the directory, open. Never fails: with the feed off
  // returns null; when the sink cannot be opened, logs a warning (target kEvents,
  // "event sink unavailable; live events disabled", fields dir and error) and returns null.
  static std::unique_ptr<EventSink> from_env();
  // The same over an explicitly given environment.
  static std::unique_ptr<EventSink> from_env(const EventsEnv& env);

  // Creates `dir` (and ancestors), creates a new feed file "{run}.ndjson" in it (up to three
  // tries on "already exists") and starts the sink, whose files keep within `limits`. The
  // error is the I/O error's text.
  static Result<std::unique_ptr<EventSink>, std::string> open(const std::filesystem::path& dir,
                                                              const FeedLimits& limits = {});

  // Starts a sink over an already open file descriptor (ownership taken; closed by the
  // writer when it ends, also on failure): starts the writer thread and emits "run_start"
  // (seq 0, ms 0, run, wall_ms, pid). The error is the thread-creation error's text.
  static Result<std::unique_ptr<EventSink>, std::string> start(int fd, std::string run,
                                                               std::filesystem::path path,
                                                               std::uint64_t wall_ms,
                                                               std::uint32_t pid);

  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Queues Shutdown and joins the writer, which writes and flushes everything queued.
  ~EventSink();

  // Queues one event with the next sequence number and returns that number. Never blocks on
  // I/O; with the writer stopped the event is dropped silently (the number is still used).
  std::uint64_t emit(std::uint64_t ms, EventKind kind);
  // The same for one concrete kind, built straight into its queue slot: the engine emits
  // on every call's path, where the intermediate moves of the record show.
  template <class Kind>
  requires(!std::is_same_v<std::decay_t<Kind>, EventKind>) std::uint64_t
      emit(std::uint64_t ms, Kind&& kind) {
    return feed().emit(ms, std::forward<Kind>(kind));
  }

  // Returns once every event emitted before the call is written and the file flushed, when
  // the writer stopped, or after 5 seconds at most.
  void flush();

  // The run identifier ("{wall ms hex, >= 11 digits}-{4 hex digits}"), the file's base name.
  const std::string& run() { return feed().run; }
  // The feed's first file, "{run}.ndjson"; the later ones are feed_part_path(path(), n).
  const std::filesystem::path& path() { return feed().path; }

  // A fresh run identifier for the wall clock `wall_ms` (random suffix).
  static std::string make_run_id(std::uint64_t wall_ms);

 private:
  // One file with its numbering and its writer thread.
  struct Feed {
    Feed(std::string run, std::filesystem::path path, std::optional<FeedLimits> limits);
    // Queues Shutdown and joins the writer.
    ~Feed();

    template <class Kind>
    std::uint64_t emit(std::uint64_t ms, Kind&& kind);
    std::uint64_t emit_any(std::uint64_t ms, EventKind kind);
    void flush();
    void write_loop(int fd);
    bool take_batch(std::vector<Msg>& batch, bool wait);

    const std::string run;
    const std::filesystem::path path;        // the first file
    const std::optional<FeedLimits> limits;  // none: one file, unbounded

    // The emitter lock, a leaf held only to number and queue a message. It also guards the
    // queue, which the writer swaps out in whole batches.
    Mutex mu;
    std::condition_variable cv;  // wakes the writer
    std::uint64_t next_seq GUARDED_BY(mu) = 0;
    std::vector<Msg> queue GUARDED_BY(mu);
    // The writer is blocked until the queue is non-empty.
    bool writer_waiting GUARDED_BY(mu) = false;
    // A Flush or Shutdown is queued: the writer must not linger.
    bool urgent GUARDED_BY(mu) = false;
    bool receiver_open GUARDED_BY(mu) = true;  // false once the writer thread has ended

    std::thread writer;  // set once when the feed starts, joined by the destructor
  };

  EventSink(std::unique_ptr<Feed> feed, std::optional<std::filesystem::path> dir,
            FeedLimits limits);
  // Creates a feed file in `dir` and starts its feed.
  static Result<std::unique_ptr<Feed>, std::string> open_feed(const std::filesystem::path& dir,
                                                              const FeedLimits& limits);
  static Result<std::unique_ptr<Feed>, std::string> start_feed(int fd, std::string run,
                                                               std::filesystem::path path,
                                                               std::uint64_t wall_ms,
                                                               std::uint32_t pid,
                                                               std::optional<FeedLimits> limits);

  // This process's feed: in a forked child, a new one first.
  Feed& feed() {
    if (Feed* f = feed_.get()) return *f;
    return feed_.get_or_make([this] { return feed_after_fork(); });
  }
  std::unique_ptr<Feed> feed_after_fork();

  PerProcess<Feed> feed_;
  const std::optional<std::filesystem::path> dir_;  // absent for a sink over a descriptor
  const FeedLimits limits_;                         // of the feeds opened in dir_
  // The first feed's run id and path, for a child's feed that cannot write.
  const std::string first_run_;
  const std::filesystem::path first_path_;
};

// The path of part `part` of the feed whose first file is `first` ("{run}.ndjson"): `first`
// itself for part 0, "{run}.{part}.ndjson" beside it for the others.
std::filesystem::path feed_part_path(const std::filesystem::path& first, std::uint64_t part);

template <class Kind>
std::uint64_t EventSink::Feed::emit(std::uint64_t ms, Kind&& kind) {
  bool notify = false;
  std::uint64_t seq;
  {
    MutexLock lock(mu);
    seq = next_seq++;
    if (receiver_open) {
      Event& event = std::get<Event>(queue.emplace_back(std::in_place_type<Event>));
      event.seq = seq;
      event.ms = ms;
      event.kind.template emplace<std::decay_t<Kind>>(std::forward<Kind>(kind));
      notify = writer_waiting;
      writer_waiting = false;
    }
  }
  if (notify) cv.notify_one();
  return seq;
}

}  // namespace vorn::events

#endif  // VORN_EVENTS_EVENT_SINK_H_
