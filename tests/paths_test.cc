/*
 * Checks that buildPaths builds the database folder and its two JSON paths by plain appending to
 * the home, so a trailing slash in the home gives a doubled slash.
 */
#include "deskprobe/paths.h"

#include <gtest/gtest.h>

TEST(Paths, AreTheHomeDirectoryWithTheDatabaseSuffixesAppendedUnchanged) {
    struct Case {
        const char* home;
        const char* directory;
    };
    for (const Case& c : {Case{"/home/u", "/home/u/Library/DoNotDisturb/DB"},
                          Case{"/home/u/", "/home/u//Library/DoNotDisturb/DB"}}) {
        SCOPED_TRACE(c.home);
        buildPaths(c.home);
        EXPECT_EQ(dndDirectory, c.directory);
        EXPECT_EQ(assertionsPath, std::string(c.directory) + "/Assertions.json");
        EXPECT_EQ(modeConfigurationsPath, std::string(c.directory) + "/ModeConfigurations.json");
    }
}
