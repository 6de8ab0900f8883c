#ifndef VORN_TESTS_SUPPORT_LOG_CAPTURE_H_
#define VORN_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/log.h"

namespace vorn::testing {

// Captures the log records of one target (debug level and up), from any thread, while it
// lives.
class LogCapture final : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  explicit LogCapture(log::Target target = log::Target::kFlow) : target_(target) {
    log::set_threshold(target_, log::Level::kDebug);
    log::set_sink(this);
  }
  ~LogCapture() override {
    log::set_sink(nullptr);
    log::set_threshold(target_, log::Level::kOff);
  }

  void write(log::Target target, log::Level level, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    if (target != target_) return;
    Record record{level, std::string(message), {}};
    for (const log::Field& f : fields) record.fields[std::string(f.name)] = f.value;
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }

  // The records with this message.
  std::vector<Record> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const Record& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  // Every record, in the order written.
  std::vector<Record> all() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  const log::Target target_;
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_LOG_CAPTURE_H_
