#include "journal/pg_worker.h"

#include <pthread.h>

#include <future>
#include <string>
#include <system_error>
#include <utility>

namespace vorn::journal {

Result<std::unique_ptr<PgWorker>, Error> PgWorker::start(const PgConnectOptions& options,
                                                         IdleListener* idle) {
  std::unique_ptr<PgWorker> worker(new PgWorker());
  worker->idle_ = idle;
  // The promise belongs to the thread: if the thread ends without reporting, the promise
  // is destroyed with it and the wait below sees a broken promise.
  std::promise<Status<Error>> report;
  std::future<Status<Error>> reported = report.get_future();
  try {
    worker->thread_ =
        std::thread([self = worker.get(), options, report = std::move(report)]() mutable {
          const std::string name(kPgWorkerThreadName.substr(0, 15));
          pthread_setname_np(pthread_self(), name.c_str());
          auto conn = PgConnection::connect(options);
          if (!conn.ok()) {
            self->end();
            report.set_value(conn.error());
            return;
          }
          self->conn_.emplace(std::move(conn).value());
          report.set_value(Status<Error>());
          self->serve();
        });
  } catch (const std::system_error& e) {
    return Error::worker_spawn(os_error_text(e.code()));
  }
  Status<Error> connected = Error::worker_gone();
  try {
    connected = reported.get();
  } catch (const std::future_error&) {
    // The thread ended before reporting; connected stays the worker-gone error.
  }
  // On failure the thread has ended or is ending; the destructor waits for it.
  if (!connected.ok()) return connected.error();
  return worker;
}

PgWorker::~PgWorker() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status<Error> PgWorker::send(Job job) {
  {
    MutexLock lock(mu_);
    if (closed_ || ended_ || faulted_) return Error::worker_gone();
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return {};
}

bool PgWorker::run_here(const Job& job) {
  {
    MutexLock lock(mu_);
    if (busy_ || !queue_.empty() || closed_ || ended_ || faulted_) return false;
    busy_ = true;
  }
  bool threw = false;
  prepare_connection();
  try {
    job(*conn_);
  } catch (...) {
    threw = true;  // the worker ends, as below
  }
  bool wake;
  {
    MutexLock lock(mu_);
    busy_ = false;
    if (threw) faulted_ = true;
    wake = threw || !queue_.empty();
  }
  if (wake) ready_.notify_one();
  // A worker that faulted is gone, which a caller waiting for it must learn as well.
  if ((threw || !wake) && idle_ != nullptr) idle_->worker_idle();
  return true;
}

bool PgWorker::gone() {
  MutexLock lock(mu_);
  return closed_ || ended_ || faulted_;
}

void PgWorker::prepare_connection() {
  conn_->read_idle_input();
  if (conn_->broken()) conn_->reconnect();
}

void PgWorker::serve() {
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      // A job running on a caller's thread (run_here) keeps the worker waiting.
      lock.wait(ready_, [&] {
        mu_.assert_held();
        return !busy_ && (closed_ || faulted_ || !queue_.empty());
      });
      if (faulted_ || queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    prepare_connection();
    bool threw = false;
    try {
      job(*conn_);
    } catch (...) {
      // A job that throws leaves the connection in an unknown state; the worker ends
      // rather than reuse it, and every later job dealt to it fails as worker-gone.
      threw = true;
    }
    bool idle;
    {
      MutexLock lock(mu_);
      busy_ = false;
      idle = queue_.empty() && !closed_;
    }
    if (threw) break;
    if (idle && idle_ != nullptr) idle_->worker_idle();
  }
  end();
  conn_.reset();
  if (idle_ != nullptr) idle_->worker_idle();  // gone, which counts as well
}

void PgWorker::end() {
  std::deque<Job> dropped;
  {
    MutexLock lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: dropping a job wakes its waiter.
}

}  // namespace vorn::journal
