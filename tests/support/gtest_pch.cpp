// The program whose build precompiles GoogleTest's and GoogleMock's headers for every GoogleTest program of
// corvane_add_gtest (cmake/CorvaneHelpers.cmake); it has no tests of its own.
#include <gtest/gtest.h>
