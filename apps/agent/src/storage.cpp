#include "storage.hpp"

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

bool rename_no_replace(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
#elif defined(RENAME_EXCL)
  return ::renamex_np(from, to, RENAME_EXCL) == 0;
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return false;
#endif
}
