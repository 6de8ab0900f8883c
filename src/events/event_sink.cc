#include "events/event_sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>

#include "api/log.h"
#include "events/ndjson.h"

namespace vorn::events {

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr auto kFlushTimeout = std::chrono::seconds(5);
constexpr int kOpenTries = 3;

// Rust-style text of an OS error: "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::uint64_t wall_clock_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A fast, non-cryptographic 16-bit random number.
std::uint16_t random_u16() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40) ^
      (counter.fetch_add(0x632be59bd9b4e019ULL, std::memory_order_relaxed));
  return static_cast<std::uint16_t>(splitmix64(seed) >> 48);
}

void append_hex(std::string& out, std::uint64_t n, int min_digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  int len = 0;
  do {
    buf[len++] = kHex[n & 0xF];
    n >>= 4;
  } while (n != 0);
  for (int i = len; i < min_digits; ++i) out.push_back('0');
  while (len > 0) out.push_back(buf[--len]);
}

// The feed file behind an 8192-byte buffer that only ever holds whole records, so that a
// record reaches the file whole or not at all. When a write stops part-way (a full disk, a
// file size limit), the file is cut back to the end of the last whole record and the
// records still buffered are lost; writing resumes with the next record once the file
// takes data again. A descriptor that cannot be cut back (a pipe) gets a line feed before
// the next record instead, so that a torn record never runs into the next one.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }
  ~BufferedFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Bytes of the file as written so far: the records that reached it and those buffered.
  std::uint64_t bytes() const { return on_disk_ + buf_.size(); }

  // Appends one record, a whole line.
  void write(std::string_view record) {
    if (buf_.size() + record.size() > kBufferSize) flush();
    if (record.size() >= kBufferSize) {
      write_records(record);
    } else {
      buf_.append(record);
    }
  }

  void flush() {
    if (buf_.empty()) return;
    write_records(buf_);
    buf_.clear();
  }

 private:
  // Writes `records` (whole lines); on failure, none of them is left torn in the file.
  void write_records(std::string_view records) {
    if (torn_) {
      if (write_all("\n") != 1) return;  // still failing: these records are lost too
      torn_ = false;
      ++on_disk_;
    }
    const std::size_t written = write_all(records);
    on_disk_ += written;
    if (written == records.size() || written == 0) return;
    // Stopped inside the records: keep those written whole, cut the torn one off.
    const std::size_t last_feed = records.rfind('\n', written - 1);
    const std::size_t whole = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    if (whole == written) return;
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    const off_t cut = end - static_cast<off_t>(written - whole);
    if (end < 0 || ::ftruncate(fd_, cut) != 0 || ::lseek(fd_, cut, SEEK_SET) != cut) {
      torn_ = true;
    } else {
      on_disk_ -= written - whole;
    }
  }

  // Writes as much of `data` as the descriptor takes; returns how much that was.
  std::size_t write_all(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  int fd_;
  std::string buf_;
  std::uint64_t on_disk_ = 0;  // bytes written to the file
  bool torn_ = false;          // a torn record could not be cut off: the next write starts a line
};

// The files of one feed on the writer's side. Records go to the current file; with limits,
// a record that would carry a non-empty current file past max_bytes first moves the feed
// on to the next part (feed_part_path), created new with the first file's mode, and the
// oldest parts are deleted while they, with a full current file, would pass keep_bytes.
// Only parts this writer created are ever deleted, and never the current one.
//
// When the next part cannot be created, the records go on into the current file (none is
// lost), a warning is logged once, and the writer tries again after each further buffer's
// worth of records. A part whose name is taken is skipped, never overwritten; a directory
// removed meanwhile is made again, so that a file deleted while open is not written on
// unseen.
class FeedFiles {
 public:
  FeedFiles(int fd, std::filesystem::path first, const std::optional<FeedLimits>& limits)
      : file_(std::in_place, fd), first_(std::move(first)) {
    if (!limits) return;
    // A keep below the file size caps the file size too, so that the feed stays within it.
    max_bytes_ = std::min(limits->max_bytes, limits->keep_bytes);
    keep_bytes_ = limits->keep_bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0) mode_ = st.st_mode & 0777;
    parts_.push_back(Part{first_, 0});
  }

  void write(std::string_view record) {
    const std::uint64_t size = file_->bytes();
    if (size > 0 && record.size() > max_bytes_ - std::min(size, max_bytes_) && size >= retry_at_) {
      next_part();
    }
    file_->write(record);
  }

  void flush() { file_->flush(); }

 private:
  struct Part {
    std::filesystem::path path;
    std::uint64_t bytes;  // filled in when the part is closed
  };

  void next_part() {
    std::uint64_t part = number_ + 1;
    std::filesystem::path path;
    int fd = -1;
    int err = 0;
    for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
      path = feed_part_path(first_, part);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
      if (fd >= 0) break;
      err = errno;
      if (err == EEXIST) {
        ++part;
      } else if (err == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(first_.parent_path(), ec);
      } else if (err != EINTR) {
        break;
      }
    }
    if (fd < 0) {
      retry_at_ = file_->bytes() + kBufferSize;
      if (!warned_) {
        VORN_LOG(kEvents, kWarn, "event feed file not rotated; writing on in the current one",
                 {"path", path.string()}, {"error", os_error_text(err)});
      }
      warned_ = true;
      return;
    }
    retry_at_ = 0;
    warned_ = false;
    file_->flush();
    parts_.back().bytes = file_->bytes();
    kept_bytes_ += parts_.back().bytes;
    file_.emplace(fd);  // closes the full file
    number_ = part;
    parts_.push_back(Part{std::move(path), 0});
    // The closed parts, oldest first, until they leave room for a full current file.
    while (parts_.size() > 1 && kept_bytes_ > keep_bytes_ - max_bytes_) {
      std::error_code ec;
      std::filesystem::remove(parts_.front().path, ec);  // already gone is fine
      kept_bytes_ -= parts_.front().bytes;
      parts_.pop_front();
    }
  }

  std::optional<BufferedFile> file_;
  const std::filesystem::path first_;
  // Without limits, the file never fills.
  std::uint64_t max_bytes_ = UINT64_MAX;
  std::uint64_t keep_bytes_ = UINT64_MAX;
  mode_t mode_ = 0600;
  std::uint64_t number_ = 0;      // the current part's number
  std::deque<Part> parts_;        // the parts on disk, oldest first, the current one last
  std::uint64_t kept_bytes_ = 0;  // of the closed parts in parts_
  std::uint64_t retry_at_ = 0;    // after a failed rotation: the size at which to try again
  bool warned_ = false;           // the failing rotation has been logged
};

}  // namespace

std::filesystem::path feed_part_path(const std::filesystem::path& first, std::uint64_t part) {
  if (part == 0) return first;
  std::filesystem::path name = first.stem();
  name += "." + std::to_string(part);
  name += first.extension();
  return first.parent_path() / name;
}

EventSink::Feed::Feed(std::string run, std::filesystem::path path, std::optional<FeedLimits> limits)
    : run(std::move(run)), path(std::move(path)), limits(limits) {}

EventSink::EventSink(std::unique_ptr<Feed> feed, std::optional<std::filesystem::path> dir,
                     FeedLimits limits)
    : dir_(std::move(dir)), limits_(limits), first_run_(feed->run), first_path_(feed->path) {
  feed_.reset(std::move(feed));
}

std::string EventSink::make_run_id(std::uint64_t wall_ms) {
  std::string id;
  id.reserve(21);
  append_hex(id, wall_ms, 11);
  id.push_back('-');
  append_hex(id, random_u16(), 4);
  return id;
}

std::unique_ptr<EventSink> EventSink::from_env() {
  return from_env(EventsEnv::capture());
}

std::unique_ptr<EventSink> EventSink::from_env(const EventsEnv& env) {
  std::optional<std::filesystem::path> dir = resolve_events_dir(env);
  if (!dir) return nullptr;
  auto opened = open(*dir, resolve_feed_limits(env));
  if (!opened.ok()) {
    VORN_LOG(kEvents, kWarn, "event sink unavailable; live events disabled", {"dir", dir->string()},
             {"error", opened.error()});
    return nullptr;
  }
  return std::move(opened).value();
}

Result<std::unique_ptr<EventSink>, std::string> EventSink::open(const std::filesystem::path& dir,
                                                                const FeedLimits& limits) {
  auto feed = open_feed(dir, limits);
  if (!feed.ok()) return feed.error();
  return std::unique_ptr<EventSink>(new EventSink(std::move(feed).value(), dir, limits));
}

Result<std::unique_ptr<EventSink>, std::string> EventSink::start(int fd, std::string run,
                                                                 std::filesystem::path path,
                                                                 std::uint64_t wall_ms,
                                                                 std::uint32_t pid) {
  auto feed = start_feed(fd, std::move(run), std::move(path), wall_ms, pid, std::nullopt);
  if (!feed.ok()) return feed.error();
  return std::unique_ptr<EventSink>(new EventSink(std::move(feed).value(), std::nullopt, {}));
}

Result<std::unique_ptr<EventSink::Feed>, std::string> EventSink::open_feed(
    const std::filesystem::path& dir, const FeedLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error_text(ec.value());

  int fd = -1;
  std::string run;
  std::filesystem::path path;
  for (int attempt = 1;; ++attempt) {
    run = make_run_id(wall_clock_ms());
    path = dir / (run + ".ndjson");
    // The feed carries targets, operations and error messages: readable by its owner only
    // (0600 before the umask).
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST || attempt >= kOpenTries) return os_error_text(err);
  }
  return start_feed(fd, std::move(run), std::move(path), wall_clock_ms(),
                    static_cast<std::uint32_t>(::getpid()), limits);
}

Result<std::unique_ptr<EventSink::Feed>, std::string> EventSink::start_feed(
    int fd, std::string run, std::filesystem::path path, std::uint64_t wall_ms, std::uint32_t pid,
    std::optional<FeedLimits> limits) {
  auto feed = std::make_unique<Feed>(std::move(run), std::move(path), limits);
  try {
    Feed* raw = feed.get();
    feed->writer = std::thread([raw, fd] { raw->write_loop(fd); });
  } catch (const std::system_error& e) {
    ::close(fd);
    MutexLock lock(feed->mu);
    feed->receiver_open = false;
    return os_error_text(e.code().value());
  }
  feed->emit(0, RunStart{feed->run, wall_ms, pid});
  return feed;
}

std::unique_ptr<EventSink::Feed> EventSink::feed_after_fork() {
  if (dir_) {
    if (auto opened = open_feed(*dir_, limits_); opened.ok()) return std::move(opened).value();
  }
  // Nowhere to write: a closed feed numbers and drops the child's events.
  auto closed = std::make_unique<Feed>(first_run_, first_path_, std::nullopt);
  MutexLock lock(closed->mu);
  closed->receiver_open = false;
  return closed;
}

EventSink::~EventSink() = default;

EventSink::Feed::~Feed() {
  bool notify = false;
  {
    MutexLock lock(mu);
    if (receiver_open) {
      queue.emplace_back(std::in_place_type<ShutdownMsg>);
      urgent = true;
      notify = true;
    }
  }
  if (notify) cv.notify_one();
  if (writer.joinable()) writer.join();
}

std::uint64_t EventSink::emit(std::uint64_t ms, EventKind kind) {
  return feed().emit_any(ms, std::move(kind));
}

std::uint64_t EventSink::Feed::emit_any(std::uint64_t ms, EventKind kind) {
  bool notify = false;
  std::uint64_t seq;
  {
    MutexLock lock(mu);
    seq = next_seq++;
    if (receiver_open) {
      queue.emplace_back(std::in_place_type<Event>, Event{1, seq, ms, std::move(kind)});
      notify = writer_waiting;
      writer_waiting = false;
    }
  }
  if (notify) cv.notify_one();
  return seq;
}

void EventSink::flush() {
  feed().flush();
}

void EventSink::Feed::flush() {
  std::promise<void> ack;
  std::future<void> done = ack.get_future();
  bool notify = false;
  {
    MutexLock lock(mu);
    if (!receiver_open) return;
    queue.emplace_back(std::in_place_type<FlushMsg>, FlushMsg{std::move(ack)});
    urgent = true;
    notify = true;
  }
  if (notify) cv.notify_one();
  done.wait_for(kFlushTimeout);
}

// Swaps the queued messages into `batch` (which must be empty); with `wait`, blocks until
// there is at least one. Returns whether `batch` holds any.
//
// Waking the writer costs the emitting thread a system call, so a waiting writer first
// lingers for a moment without asking to be woken: events emitted meanwhile are collected
// into one batch (one write) at the end of the linger. A Flush or Shutdown cuts the linger
// short. Only a writer that found nothing after lingering blocks and asks emitters to wake it.
// So under steady traffic an event reaches the file at most one linger after it was emitted;
// flush() remains the way to make everything visible at once.
bool EventSink::Feed::take_batch(std::vector<Msg>& batch, bool wait) {
  constexpr auto kLinger = std::chrono::milliseconds(10);
  MutexLock lock(mu);
  if (wait && queue.empty()) {
    lock.wait_until(cv, std::chrono::steady_clock::now() + kLinger, [&] {
      mu.assert_held();
      return urgent;
    });
    if (queue.empty()) {
      writer_waiting = true;
      lock.wait(cv, [&] {
        mu.assert_held();
        return !queue.empty();
      });
    }
    writer_waiting = false;
  }
  urgent = false;
  batch.swap(queue);
  return !batch.empty();
}

void EventSink::Feed::write_loop(int fd) {
  pthread_setname_np(pthread_self(), "vorn-events");
  std::vector<Msg> batch;
  std::string line;
  try {
    FeedFiles file(fd, path, limits);
    bool stop = false;
    while (!stop) {
      bool wait = true;
      while (!stop && take_batch(batch, wait)) {
        wait = false;  // after a batch, keep draining without waiting
        for (Msg& msg : batch) {
          if (Event* ev = std::get_if<Event>(&msg)) {
            // Written in place in a buffer that only ever grows.
            if (const std::size_t room = event_line_bound(*ev); line.size() < room) {
              line.resize(room);
            }
            const char* end = write_event_line(line.data(), *ev);
            file.write(std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
          } else if (FlushMsg* f = std::get_if<FlushMsg>(&msg)) {
            file.flush();
            f->ack.set_value();
          } else {
            stop = true;
            break;
          }
        }
        batch.clear();  // drops anything behind a Shutdown (a Flush there is released)
      }
      file.flush();  // the queue ran empty, or the writer is stopping
    }
  } catch (...) {
    // A writer that fails ends like one that was shut down.
  }
  std::vector<Msg> rest;
  {
    MutexLock lock(mu);
    receiver_open = false;
    rest.swap(queue);
  }
}

}  // namespace vorn::events
