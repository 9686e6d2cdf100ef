#pragma once

#include <string>

namespace platform {

// The home directory of the real user, from the password database. No environment variable
// is consulted. Empty when the user has no entry.
std::string homeDirectory();

}  // namespace platform
