#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// Larger files are refused: the files the programs read are a few kilobytes, and a path that
// someone pointed at a huge or endless file must cost neither memory nor time.
constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

// The whole contents of the regular file at `path` (symbolic links followed), or nothing when
// it cannot be opened or read, is not a regular file, or is larger than kMaxFileSize. An empty
// file gives an empty string. Never blocks on a FIFO.
std::optional<std::string> readWholeFile(const std::string& path);

// True exactly when `path` names a regular file of at most kMaxFileSize (symbolic links
// followed) that this process, with its effective ids, may read.
bool isReadableFile(const std::string& path);

}  // namespace platform
