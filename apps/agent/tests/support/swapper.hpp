#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace testing_support {

// Swaps two names, one atomic exchange at a time, until destroyed: `name` holds in turn what
// it held at the start and what `other` held. Where the system has no atomic exchange it does
// nothing, and the races it stands for are not run.
class Swapper {
 public:
  Swapper(std::filesystem::path name, std::filesystem::path other)
      : thread_([this, name = std::move(name), other = std::move(other)] {
          while (!stop_) {
#if defined(RENAME_EXCHANGE)
            ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
#endif
          }
        }) {
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
