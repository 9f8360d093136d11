#pragma once

// Flushes a file's data to stable storage: F_FULLFSYNC where the platform has it (a plain
// fsync there only reaches the drive's cache), fsync elsewhere. True on success.
bool sync_to_storage(int fd);

// Renames `from` in the folder open at `from_dir` to `to` in the folder open at `to_dir` only
// when nothing exists at `to`, in one step: renameat2 with RENAME_NOREPLACE, or renameatx_np
// with RENAME_EXCL. False with errno EEXIST when something does; ENOSYS or EINVAL where
// neither the system nor the file system offers it.
bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);
