// The Focus database: where it is, and whether a Focus mode is on, and which, from its two files.
// deskprobe, probe-bar's focus block and focus-bridge all read it here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct FocusState {
    bool enabled = false;
    std::string modeName;
};

// The database's folder under a home directory, used exactly as given: the suffix is appended,
// so a trailing separator in it doubles. Its two files are named below.
std::string focusDatabaseDirectory(const std::string& homeDirectory);
constexpr const char* kAssertionsFile = "Assertions.json";
constexpr const char* kModeConfigurationsFile = "ModeConfigurations.json";

// Reads assertionsPath and modeConfigurationsPath afresh. Nothing when either file cannot be
// read or parsed, or lacks the upper levels both must have.
std::optional<FocusState> readFocusFromDatabase();

// The same over the two files in `directory`.
std::optional<FocusState> readFocusFromDatabase(const std::string& directory);

// The same decision over the two files' contents.
std::optional<FocusState> decideFocusState(std::string_view assertionsBytes,
                                           std::string_view modeConfigurationsBytes);
