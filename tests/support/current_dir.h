#ifndef VORN_TESTS_SUPPORT_CURRENT_DIR_H_
#define VORN_TESTS_SUPPORT_CURRENT_DIR_H_

#include <filesystem>

namespace vorn::testing {

// Makes `dir` the process's working directory while it lives, then restores the previous.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(previous_); }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_CURRENT_DIR_H_
