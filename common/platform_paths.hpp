#pragma once

#include <string>

namespace crv::paths {

// The host's file-system locations, in one place. Every file the library opens outside the caller's own
// paths (the log and lock folders, sysfs, /proc, /dev) is built from one of these, so that a test can
// point them at a fixture tree.
enum class Location {
    LogFolder,   // "/var/tmp/Ostrel/"
    LockFolder,  // "/tmp/"
    Sys,         // "/sys/"
    Proc,        // "/proc/"
    Dev,         // "/dev/"
};

// The folder of a location, always ending in '/'.
std::string folder(Location location);

// folder(location) + relative, where relative has no leading '/': path(Location::Sys, "class/tty").
std::string path(Location location, const std::string& relative);

// Points a location at another folder (a trailing '/' is added when missing); an empty text restores the
// real location. Meant for tests; the real locations are the defaults.
void redirect(Location location, const std::string& folder);

}  // namespace crv::paths
