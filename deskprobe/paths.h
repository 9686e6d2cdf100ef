#pragma once

#include <string>

// The Focus database locations, computed once at start-up from the home directory by buildPaths
// and read-only everywhere else.
extern const std::string& dndDirectory;
extern const std::string& assertionsPath;
extern const std::string& modeConfigurationsPath;

// Sets the three paths for `homeDirectory`, used exactly as given: the suffixes are
// appended, so a trailing separator in it doubles.
void buildPaths(const std::string& homeDirectory);
