#pragma once

// Flushes a file's data to stable storage: F_FULLFSYNC where the platform has it (a plain
// fsync there only reaches the drive's cache), fsync elsewhere. True on success.
bool sync_to_storage(int fd);
