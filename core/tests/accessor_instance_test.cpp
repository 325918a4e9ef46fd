// The process-wide accessor and the folder it loads its plug-ins from.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/corvane_accessor_core.hpp"

namespace crv {
namespace {

TEST(AccessorInstance, OneAccessorForTheProcess) {
    CorvaneAccessor* accessor = getCorvaneAccessor();
    ASSERT_NE(accessor, nullptr);
    EXPECT_EQ(accessor, getCorvaneAccessor());
    EXPECT_NE(dynamic_cast<CorvaneAccessorCore*>(accessor), nullptr);
    // The start-up published the class factory for the plug-ins.
    const char* published = std::getenv("CvGetClassObject");
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(std::string(published).size(), 16u);
}

TEST(AccessorInstance, TheProfinetServiceComesWithItsTimeouts) {
    ProfinetDCP& dcp = getCorvaneAccessor()->getProfinetDCP();
    EXPECT_EQ(&dcp, &getCorvaneAccessor()->getProfinetDCP());
    EXPECT_EQ(dcp.getScanTimeout(), 2000u);
    EXPECT_EQ(dcp.getResponseTimeout(), 1000u);
}

TEST(AccessorInstance, TheModuleFolderIsTheFolderOfTheFileHoldingTheCore) {
    // The core is linked into this test program, so its folder is the program's folder.
    std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(CorvaneAccessorCore::getModuleDirectory(), program.parent_path().string());
}

}  // namespace
}  // namespace crv
