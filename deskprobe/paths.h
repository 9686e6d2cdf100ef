#pragma once

#include <string>

// The Focus database locations, computed once at start-up from the home directory.
extern std::string dndDirectory;
extern std::string assertionsPath;
extern std::string modeConfigurationsPath;

// Sets the three paths for `homeDirectory`, used exactly as given: the suffixes are
// appended, so a trailing separator in it doubles.
void buildPaths(const std::string& homeDirectory);
