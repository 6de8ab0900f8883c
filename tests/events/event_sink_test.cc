#include "events/event_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "api/json.h"
#include "api/log.h"

namespace vorn::events {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's lines, each checked to end with a line feed and parsed.
std::vector<Json> read_lines(const fs::path& path) {
  std::string text = slurp(path);
  std::vector<Json> lines;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

void expect_consecutive_seq(const std::vector<Json>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["seq"].get<std::uint64_t>(), i) << "line " << i;
  }
}

class RecordingLog : public log::Sink {
 public:
  struct Record {
    log::Target target;
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  void write(log::Target target, log::Level level, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    std::lock_guard<std::mutex> lock(mu);
    Record r{target, level, std::string(message), {}};
    for (const log::Field& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<Record> records;
};

class EventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-event-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<EventSink> open_sink(const fs::path& dir) {
    auto opened = EventSink::open(dir);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  fs::path dir_;
};

TEST_F(EventSinkTest, StartWritesRunStartFirst) {
  fs::path path = dir_ / "feed.ndjson";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  auto started = EventSink::start(fd, "0123456789a-beef", path, 1700000000123, 4321);
  ASSERT_TRUE(started.ok());
  std::unique_ptr<EventSink> sink = std::move(started).value();
  EXPECT_EQ(sink->emit(5, BreakerClose{"t-000001", "svc"}), 1u);
  sink->flush();
  EXPECT_EQ(
      slurp(path),
      R"({"v":1,"seq":0,"ms":0,"event":"run_start","run":"0123456789a-beef","wall_ms":1700000000123,"pid":4321})"
      "\n"
      R"({"v":1,"seq":1,"ms":5,"event":"breaker_close","call":"t-000001","target":"svc"})"
      "\n");
}

// The feed names targets and carries error messages: readable by its owner only, under
// the usual umask and a stricter one alike.
TEST_F(EventSinkTest, TheFeedIsTheOwnersOnly) {
  for (mode_t mask : {022, 0, 077}) {
    const mode_t before = ::umask(mask);
    std::unique_ptr<EventSink> sink = open_sink(dir_ / std::to_string(mask));
    ::umask(before);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(fs::status(sink->path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << "umask " << mask;
  }
}

TEST_F(EventSinkTest, OpenCreatesNamedFileAndFlushMakesEventsVisible) {
  fs::path events = dir_ / "a" / "b" / "events";
  std::unique_ptr<EventSink> sink = open_sink(events);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(fs::is_directory(events));
  EXPECT_EQ(sink->path(), events / (sink->run() + ".ndjson"));
  EXPECT_TRUE(std::regex_match(sink->path().filename().string(),
                               std::regex("[0-9a-f]{11,}-[0-9a-f]{4}\\.ndjson")));

  for (std::uint32_t i = 1; i <= 100; ++i) {
    EXPECT_EQ(sink->emit(i * 10, AttemptStart{"t-000001", "svc", i}), i);
  }
  sink->flush();

  std::vector<Json> lines = read_lines(sink->path());
  ASSERT_EQ(lines.size(), 101u);
  expect_consecutive_seq(lines);
  EXPECT_EQ(lines[0]["event"], "run_start");
  EXPECT_EQ(lines[0]["ms"], 0);
  EXPECT_EQ(lines[0]["run"], sink->run());
  EXPECT_EQ(lines[0]["pid"], static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(lines[0].contains("wall_ms"));
  EXPECT_EQ(lines[100]["ms"], 1000);
  EXPECT_EQ(lines[100]["attempt"], 100);
}

// A disk that fills up while the feed is written, then frees space again: a file size
// limit stands in for it (a write stops part-way at the limit, then fails). Every line of
// the file must still be a whole record, and records emitted once space is back must be
// written. In a child process, so that the limit binds nobody else.
TEST_F(EventSinkTest, AFullDiskNeverLeavesATornRecordAndWritingResumesWhenSpaceReturns) {
  const fs::path path = dir_ / "feed.ndjson";
  constexpr rlim_t kRoom = 4000;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // over the limit, a write fails instead of killing
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    rlimit limit{kRoom, RLIM_INFINITY};
    if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto started = EventSink::start(fd, "0123456789a-beef", path, 1, 1);
    if (!started.ok()) ::_exit(3);
    std::unique_ptr<EventSink> sink = std::move(started).value();
    for (std::uint32_t i = 1; i <= 300; ++i) sink->emit(i, AttemptStart{"t-000001", "svc", i});
    sink->flush();
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    for (int i = 0; i < 5; ++i) sink->emit(1000, BreakerClose{"t-after", "svc"});
    sink.reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<Json> lines = read_lines(path);  // each line parses: none is torn
  ASSERT_GT(lines.size(), 5u);
  EXPECT_LT(lines.size(), 306u);  // records that met the full disk are lost
  EXPECT_EQ(lines[0]["event"], "run_start");
  for (std::size_t i = lines.size() - 5; i < lines.size(); ++i)
    EXPECT_EQ(lines[i]["call"], "t-after");
  EXPECT_LE(lines[lines.size() - 6]["attempt"].get<std::uint32_t>(), 300u);
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (slurp(task.path() / "comm") == name + "\n") ++n;
  }
  return n;
}

TEST_F(EventSinkTest, WriterThreadIsNamedAndJoinedOnDrop) {
  std::unique_ptr<EventSink> sink = open_sink(dir_);
  ASSERT_NE(sink, nullptr);
  sink->flush();  // the writer has named itself by the time it answers
  EXPECT_EQ(threads_named("vorn-events"), 1);
  sink.reset();
  EXPECT_EQ(threads_named("vorn-events"), 0);
}

TEST_F(EventSinkTest, DroppingTheSinkDrainsEverythingQueued) {
  constexpr std::uint64_t kEvents = 50000;
  fs::path path;
  {
    std::unique_ptr<EventSink> sink = open_sink(dir_);
    ASSERT_NE(sink, nullptr);
    path = sink->path();
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      sink->emit(i, CallStart{"t-000001", "a-somewhat-longer-target.example.com", "GET"});
    }
  }
  std::vector<Json> lines = read_lines(path);
  ASSERT_EQ(lines.size(), kEvents + 1);
  expect_consecutive_seq(lines);
}

TEST_F(EventSinkTest, TwoSinksWriteTwoFiles) {
  std::unique_ptr<EventSink> a = open_sink(dir_);
  std::unique_ptr<EventSink> b = open_sink(dir_);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->emit(1, BreakerReject{"t-000001", "a"}), 1u);
  EXPECT_EQ(b->emit(1, BreakerReject{"t-000001", "b"}), 1u);
  a->flush();
  b->flush();
  for (EventSink* s : {a.get(), b.get()}) {
    std::vector<Json> lines = read_lines(s->path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "run_start");
    EXPECT_EQ(lines[0]["seq"], 0);
    EXPECT_EQ(lines[0]["run"], s->run());
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(EventSinkTest, ConcurrentEmittersGetFileOrderedSequence) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::unique_ptr<EventSink> sink = open_sink(dir_);
  ASSERT_NE(sink, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kPerThread; ++i) {
        sink->emit(static_cast<std::uint64_t>(i),
                   Backoff{"t-" + std::to_string(t), "svc", static_cast<std::uint32_t>(i), 1});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  sink->flush();
  std::vector<Json> lines = read_lines(sink->path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  expect_consecutive_seq(lines);
  // Each emitter's own events keep their order.
  std::vector<std::uint32_t> next(kThreads, 0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    int t = std::stoi(lines[i]["call"].get<std::string>().substr(2));
    EXPECT_EQ(lines[i]["attempt"].get<std::uint32_t>(), next[t]++);
  }
}

TEST_F(EventSinkTest, UnopenableDirectoryLogsAndLeavesTheFeedOff) {
  std::ofstream(dir_ / ".vorn").put('x');
  EXPECT_FALSE(EventSink::open(dir_ / ".vorn" / "events").ok());

  RecordingLog recorder;
  log::set_sink(&recorder);
  log::set_threshold(log::Target::kEvents, log::Level::kWarn);
  std::unique_ptr<EventSink> sink = EventSink::from_env(EventsEnv{dir_, "1"});
  log::set_threshold(log::Target::kEvents, log::Level::kOff);
  log::set_sink(nullptr);

  EXPECT_EQ(sink, nullptr);
  ASSERT_EQ(recorder.records.size(), 1u);
  const RecordingLog::Record& r = recorder.records[0];
  EXPECT_EQ(r.target, log::Target::kEvents);
  EXPECT_EQ(r.level, log::Level::kWarn);
  EXPECT_EQ(r.message, "event sink unavailable; live events disabled");
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[0].first, "dir");
  EXPECT_EQ(r.fields[0].second, (dir_ / ".vorn" / "events").string());
  EXPECT_EQ(r.fields[1].first, "error");
  EXPECT_NE(r.fields[1].second.find("os error"), std::string::npos);
}

TEST_F(EventSinkTest, FromEnvHonoursTheSwitch) {
  EXPECT_EQ(EventSink::from_env(EventsEnv{dir_, std::nullopt}), nullptr);
  EXPECT_EQ(EventSink::from_env(EventsEnv{dir_, "off"}), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / ".vorn"));

  std::unique_ptr<EventSink> sink = EventSink::from_env(EventsEnv{dir_, "yes"});
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->path().parent_path(), dir_ / ".vorn" / "events");
  sink.reset();

  sink = EventSink::from_env(EventsEnv{dir_, std::nullopt});  // .vorn exists now
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->path().parent_path(), dir_ / ".vorn" / "events");
}

// A run's files on disk, in part order: {part number, path}.
std::map<std::uint64_t, fs::path> run_files(const fs::path& dir, const std::string& run) {
  const std::regex name(std::regex_replace(run, std::regex("-"), "\\-") +
                        "(?:\\.([1-9][0-9]*))?\\.ndjson");
  std::map<std::uint64_t, fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (entry.is_regular_file() && std::regex_match(file, m, name)) {
      files[m[1].matched ? std::stoull(m[1].str()) : 0] = entry.path();
    }
  }
  return files;
}

// A feed with a small file size limit rotates through its parts: each part stays within
// the limit (a record larger than the limit alone in a part of its own), the parts are
// named after the run, and read in part order they hold every record once, numbered on
// without a gap: only the first starts with run_start. With a total to keep, only the
// newest parts remain, within it, the current one always; a keep below the file size
// caps the file size.
TEST_F(EventSinkTest, AFullFileGoesOnInTheNextPartAndOnlyTheNewestPartsAreKept) {
  struct Case {
    std::uint64_t max_bytes;
    std::uint64_t keep_bytes;
  };
  const Case cases[] = {{1000, std::uint64_t{1} << 30}, {1000, 3500}, {1000, 600}};
  constexpr std::uint64_t kEvents = 400;
  const std::string huge(2500, 'h');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_bytes) + "/" + std::to_string(c.keep_bytes));
    const fs::path dir = dir_ / std::to_string(c.keep_bytes);
    auto opened = EventSink::open(dir, FeedLimits{c.max_bytes, c.keep_bytes});
    ASSERT_TRUE(opened.ok());
    std::unique_ptr<EventSink> sink = std::move(opened).value();
    // Another handle's feed in the same directory, whose files are none of this one's.
    auto other = EventSink::open(dir, FeedLimits{c.max_bytes, c.keep_bytes});
    ASSERT_TRUE(other.ok());
    (*other)->emit(1, BreakerClose{"t-000001", "other"});
    (*other)->flush();
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      const std::string& target = i == kEvents / 2 ? huge : std::string("svc");
      sink->emit(i, AttemptStart{"t-000001", target, static_cast<std::uint32_t>(i)});
    }
    sink->flush();

    const std::map<std::uint64_t, fs::path> files = run_files(dir, sink->run());
    ASSERT_FALSE(files.empty());
    const std::uint64_t cap = std::min(c.max_bytes, c.keep_bytes);
    std::uint64_t total = 0;
    std::vector<Json> records;
    for (const auto& [part, path] : files) {
      EXPECT_EQ(path, feed_part_path(sink->path(), part));
      // Made like a first file (the other handle's).
      EXPECT_EQ(fs::status(path).permissions(), fs::status((*other)->path()).permissions());
      std::vector<Json> lines = read_lines(path);
      ASSERT_FALSE(lines.empty()) << path;
      const std::uint64_t size = fs::file_size(path);
      if (size > cap) {
        EXPECT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0]["target"], huge);
      }
      total += size;
      EXPECT_EQ(lines[0]["event"] == "run_start", part == 0) << path;
      records.insert(records.end(), lines.begin(), lines.end());
    }
    // Consecutive parts, numbered on from the oldest kept, each seq once and in order.
    EXPECT_EQ(files.rbegin()->first - files.begin()->first + 1, files.size());
    const std::uint64_t first_seq = records.front()["seq"].get<std::uint64_t>();
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i]["seq"].get<std::uint64_t>(), first_seq + i);
    }
    EXPECT_EQ(records.back()["seq"], kEvents);
    if (c.keep_bytes > kEvents * 100 + huge.size()) {
      EXPECT_EQ(first_seq, 0u);  // nothing deleted
      EXPECT_GT(files.size(), kEvents * 70 / c.max_bytes);
    } else {
      EXPECT_GT(first_seq, kEvents / 2);
      EXPECT_LE(total, c.keep_bytes);
    }
    // The other handle's file is still whole.
    EXPECT_EQ(read_lines((*other)->path()).size(), 2u);
  }
}

// The next part cannot be created (three names taken in a row): the feed goes on in the
// current file, losing nothing, and says so once; once a name is free again, it moves on.
// A taken name is skipped, and an events directory removed meanwhile is made again.
TEST_F(EventSinkTest, AFeedThatCannotRotateWritesOnAndRotatesWhenItCan) {
  testing::LogCapture log(log::Target::kEvents);
  auto opened = EventSink::open(dir_, FeedLimits{1000, 1 << 20});
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<EventSink> sink = std::move(opened).value();
  for (std::uint64_t part : {1, 2, 3}) fs::create_directory(feed_part_path(sink->path(), part));
  std::uint32_t attempt = 0;
  const auto emit_bytes = [&](std::size_t bytes) {
    for (std::size_t i = 0; i < bytes / 75; ++i) {
      ++attempt;
      sink->emit(attempt, AttemptStart{"t-000001", "svc", attempt});
    }
    sink->flush();
  };

  emit_bytes(30000);
  EXPECT_EQ(run_files(dir_, sink->run()).size(), 1u);
  EXPECT_EQ(read_lines(sink->path()).size(), attempt + 1u);
  const auto warnings =
      log.with_message("event feed file not rotated; writing on in the current one");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].fields.at("path"), feed_part_path(sink->path(), 3).string());
  EXPECT_NE(warnings[0].fields.at("error").find("os error"), std::string::npos);

  fs::remove(feed_part_path(sink->path(), 2));  // 1 and 3 stay taken
  emit_bytes(10000);
  std::map<std::uint64_t, fs::path> files = run_files(dir_, sink->run());
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(std::next(files.begin())->first, 2u);
  EXPECT_TRUE(fs::is_directory(feed_part_path(sink->path(), 3)));
  EXPECT_EQ(files.count(3), 0u);

  fs::remove_all(dir_);
  emit_bytes(3000);
  files = run_files(dir_, sink->run());
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(read_lines(files.rbegin()->second).back()["attempt"], attempt);
  EXPECT_EQ(log.with_message("event feed file not rotated; writing on in the current one").size(),
            1u);
}

}  // namespace
}  // namespace vorn::events
