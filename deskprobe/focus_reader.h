// Whether a Focus mode is on, and which, from the two files of the Focus database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct FocusState {
    bool enabled = false;
    std::string modeName;
};

// Reads assertionsPath and modeConfigurationsPath afresh. Nothing when either file cannot be
// read or parsed, or lacks the upper levels both must have.
std::optional<FocusState> readFocusFromDatabase();

// The same decision over the two files' contents.
std::optional<FocusState> decideFocusState(std::string_view assertionsBytes,
                                           std::string_view modeConfigurationsBytes);
