#ifndef VORN_TESTS_SUPPORT_PROCESS_RACE_H_
#define VORN_TESTS_SUPPORT_PROCESS_RACE_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace vorn::testing {

// Forks `n` children that all start `body(i)` at once (released together by closing a
// pipe) and returns their exit codes (-1 for a child that did not exit normally). The
// parent should hold no open journal: a child gets only the forking thread.
inline std::vector<int> race(int n, const std::function<int(int)>& body) {
  int gate[2];
  if (pipe(gate) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      std::fflush(nullptr);
      _exit(body(i));
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_PROCESS_RACE_H_
