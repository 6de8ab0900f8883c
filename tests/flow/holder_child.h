#ifndef VORN_TESTS_FLOW_HOLDER_CHILD_H_
#define VORN_TESTS_FLOW_HOLDER_CHILD_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "flow/process_holder.h"

namespace vorn::flow::testing {

// A forked child that tells its lease holder text (made in the child, as a forked worker
// makes it) and then waits on a pipe until it is killed or the object goes.
class HolderChild {
 public:
  HolderChild() {
    int told[2], hold[2];
    if (::pipe(told) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(hold[1]);
      const std::string& holder = process_holder();
      if (::write(told[1], holder.data(), holder.size()) < 0) ::_exit(2);
      ::close(told[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char buf[512];
    ssize_t n;
    while ((n = ::read(told[0], buf, sizeof buf)) > 0) holder_.append(buf, static_cast<size_t>(n));
    ::close(told[0]);
  }
  ~HolderChild() {
    if (hold_ >= 0) ::close(hold_);
    if (!reaped_) reap();
  }
  HolderChild(const HolderChild&) = delete;
  HolderChild& operator=(const HolderChild&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& holder() const { return holder_; }

  // SIGKILL, leaving a zombie until reap().
  void kill() { ::kill(pid_, SIGKILL); }
  // Waits until it has ended (killing it first) and reaps it: its pid is free again.
  void reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    reaped_ = true;
  }
  // Waits until the killed child is a zombie, without reaping it.
  void wait_until_ended() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string holder_;
  bool reaped_ = false;
};

}  // namespace vorn::flow::testing

#endif  // VORN_TESTS_FLOW_HOLDER_CHILD_H_
