#pragma once

#include <optional>
#include <string>

namespace platform {

// The whole contents of the file at `path`, or nothing when it cannot be opened or read
// (a directory included). An empty file gives an empty string.
std::optional<std::string> readWholeFile(const std::string& path);

// True exactly when the file exists and this process, with its effective ids, may read it.
bool isReadableFile(const std::string& path);

}  // namespace platform
