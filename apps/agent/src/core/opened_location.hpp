#pragma once

#include <filesystem>
#include <optional>

struct stat;

// Where an open file or folder really lies: the path the system records for the descriptor,
// with every link resolved. Nothing when the system cannot tell, or the object was removed.
std::optional<std::filesystem::path> opened_location(int fd);
// The same, with what fstat just told of the descriptor.
std::optional<std::filesystem::path> opened_location(int fd, const struct stat& info);
