/*
 * Keeps the Focus database paths in file-local strings that only buildPaths writes; the exported
 * const references alias them, so readers always see the values from the latest call.
 */
#include "deskprobe/paths.h"

#include "deskprobe/focus_reader.h"

namespace {
std::string directory;
std::string assertions;
std::string modeConfigurations;
}  // namespace

const std::string& dndDirectory = directory;
const std::string& assertionsPath = assertions;
const std::string& modeConfigurationsPath = modeConfigurations;

void buildPaths(const std::string& homeDirectory) {
    directory = focusDatabaseDirectory(homeDirectory);
    assertions = directory + "/" + kAssertionsFile;
    modeConfigurations = directory + "/" + kModeConfigurationsFile;
}
