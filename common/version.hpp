#pragma once

namespace crv {

// The library's version, as the plug-ins report it in their meta data.
inline constexpr int CORVANE_VERSION_MAJOR = 1;
inline constexpr int CORVANE_VERSION_MINOR = 0;
inline constexpr int CORVANE_VERSION_PATCH = 0;

}  // namespace crv
