// The process-wide accessor and the folder it loads its plug-ins from.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/corvane_accessor_core.hpp"

namespace crv {
namespace {

TEST(AccessorInstance, OneAccessorForTheProcess) {
    CorvaneAccessor* accessor = getCorvaneAccessor();
    ASSERT_NE(accessor, nullptr);
    EXPECT_EQ(accessor, getCorvaneAccessor());
    EXPECT_NE(dynamic_cast<CorvaneAccessorCore*>(accessor), nullptr);
}

TEST(AccessorInstance, TheModuleFolderIsTheFolderOfTheFileHoldingTheCore) {
    // The core is linked into this test program, so its folder is the program's folder.
    std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(CorvaneAccessorCore::getModuleDirectory(), program.parent_path().string());
}

}  // namespace
}  // namespace crv
