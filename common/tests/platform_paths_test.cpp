/*
 * Checks a location's real folder, its redirection to another one and the way back.
 */
#include "common/platform_paths.hpp"

#include <gtest/gtest.h>

using crv::paths::Location;

TEST(PlatformPaths, RealLocationsByDefaultAndRedirectable) {
    EXPECT_EQ(crv::paths::folder(Location::LogFolder), "/var/tmp/Ostrel/");
    EXPECT_EQ(crv::paths::path(Location::Sys, "class/tty"), "/sys/class/tty");
    crv::paths::redirect(Location::Sys, "/tmp/fixture");
    EXPECT_EQ(crv::paths::path(Location::Sys, "class/tty"), "/tmp/fixture/class/tty");
    // Undone here, since a redirect stays in force after the call that set it.
    crv::paths::redirect(Location::Sys, "");
    EXPECT_EQ(crv::paths::folder(Location::Sys), "/sys/");
}
