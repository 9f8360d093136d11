#include "core/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

bool sync_to_storage(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
    // Some file systems (network, FUSE) refuse F_FULLFSYNC; fsync is the best they offer.
#endif
  return ::fsync(fd) == 0;
}

bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(RENAME_NOREPLACE)
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0;
#elif defined(RENAME_EXCL)
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0;
#else
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  errno = ENOSYS;
  return false;
#endif
}
