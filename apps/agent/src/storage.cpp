#include "storage.hpp"

#include <fcntl.h>
#include <unistd.h>

bool sync_to_storage(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; fsync is the best they offer.
#endif
  return ::fsync(fd) == 0;
}
