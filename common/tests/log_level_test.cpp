/*
 * Converts plain integers to the level and module enumerations and compares the resulting texts,
 * so that values outside the named ones, negative ones included, are covered as well.
 */
#include "common/log_level.hpp"

#include <gtest/gtest.h>

using crv::LogLevel;
using crv::LogModule;

TEST(LogLevel, TextsAndUnknownValues) {
    const std::pair<int, const char*> cases[] = {
        {0, "Trace"}, {1, "Debug"}, {2, "Info"}, {3, "Warning"}, {4, "Error"}, {5, "Critical"}, {6, "Off"},
        {7, "Unkown log level"}, {-1, "Unkown log level"}, {1000, "Unkown log level"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(crv::LogLevelConverter::toString(static_cast<LogLevel>(value)), text) << value;
    }
    // n_levels comes right after the levels 0 to 6, so it is both their number and the first value
    // without a text.
    EXPECT_EQ(static_cast<int>(LogLevel::n_levels), 7);
}

TEST(LogModule, TextIsTheModulesLoggerName) {
    const std::pair<int, const char*> cases[] = {
        {0, "corvane_core"},     {1, "corvane_canopen"},     {2, "corvane_modbus"}, {3, "corvane_ethercat"},
        {4, "corvane_restful_api"}, {5, "corvane_usbmsc"},   {6, "corvane_unknown"}, {-1, "corvane_unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(crv::LogModuleConverter::toString(static_cast<LogModule>(value)), text) << value;
    }
}
