#include "deskprobe/paths.h"

std::string dndDirectory;
std::string assertionsPath;
std::string modeConfigurationsPath;

void buildPaths(const std::string& homeDirectory) {
    dndDirectory = homeDirectory + "/Library/DoNotDisturb/DB";
    assertionsPath = dndDirectory + "/Assertions.json";
    modeConfigurationsPath = dndDirectory + "/ModeConfigurations.json";
}
