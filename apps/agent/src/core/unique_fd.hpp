#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

// Owners of a file descriptor and of a directory stream: closed on every path out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner (a directory stream).
  int release() { return std::exchange(fd_, -1); }
  // Closes now; true when there was nothing to close or the close succeeded.
  bool reset() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_;
};

// Opens a folder only to look names up in it (and any object only to inspect it) where the
// system allows that without read permission.
#if defined(O_PATH)
inline constexpr int kLookupOnly = O_PATH;
#else
inline constexpr int kLookupOnly = O_RDONLY;
#endif

class UniqueDir {
 public:
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  ~UniqueDir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;

  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};
