/*
 * Pins the texts of the CANopen NMT states, the NMT services and the EtherCAT states. One test
 * compares each text with a literal, one checks that texts do not repeat within a family, and one
 * compares the globals with default-built objects. The tests share nothing but the constants,
 * which they only read.
 */
#include "common/bus_states.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crv {
namespace {

TEST(BusStates, TextsAreExact) {
    const std::pair<const std::string*, const char*> table[] = {
        {&canOpenNmtState.STOPPED, "STOPPED"},
        {&canOpenNmtState.PRE_OPERATIONAL, "PRE_OPERATIONAL"},
        {&canOpenNmtState.OPERATIONAL, "OPERATIONAL"},
        {&canOpenNmtState.INITIALIZATION, "INITIALIZATION"},
        {&canOpenNmtState.UNKNOWN, "UNKNOWN"},
        {&canOpenNmtService.START, "START"},
        {&canOpenNmtService.STOP, "STOP"},
        {&canOpenNmtService.PRE_OPERATIONAL, "PRE_OPERATIONAL"},
        {&canOpenNmtService.RESET, "RESET"},
        {&canOpenNmtService.RESET_COMMUNICATION, "RESET_COMMUNICATION"},
        {&EtherCATStates.NONE, "NONE"},
        {&EtherCATStates.INIT, "INIT"},
        {&EtherCATStates.PRE_OPERATIONAL, "PRE-OPERATIONAL"},
        {&EtherCATStates.BOOT, "BOOT"},
        {&EtherCATStates.SAFE_OPERATIONAL, "SAFE-OPERATIONAL"},
        {&EtherCATStates.OPERATIONAL, "OPERATIONAL"},
    };
    // Compared by content: the EtherCAT texts "PRE-OPERATIONAL" and "SAFE-OPERATIONAL" have
    // hyphens, while the CANopen ones have underscores.
    for (const auto& [member, text] : table) EXPECT_EQ(*member, text);
}

TEST(BusStates, TheFamiliesDifferAndEachFamilysTextsAreDistinct) {
    // The two buses spell this state differently, so a text of one family must not be compared
    // with a constant of the other.
    EXPECT_NE(EtherCATStates.PRE_OPERATIONAL, canOpenNmtState.PRE_OPERATIONAL);
    const std::set<std::string> nmtStates{canOpenNmtState.STOPPED, canOpenNmtState.PRE_OPERATIONAL,
                                          canOpenNmtState.OPERATIONAL, canOpenNmtState.INITIALIZATION,
                                          canOpenNmtState.UNKNOWN};
    const std::set<std::string> services{canOpenNmtService.START, canOpenNmtService.STOP,
                                         canOpenNmtService.PRE_OPERATIONAL, canOpenNmtService.RESET,
                                         canOpenNmtService.RESET_COMMUNICATION};
    const std::set<std::string> ecatStates{EtherCATStates.NONE,          EtherCATStates.INIT,
                                           EtherCATStates.PRE_OPERATIONAL, EtherCATStates.BOOT,
                                           EtherCATStates.SAFE_OPERATIONAL, EtherCATStates.OPERATIONAL};
    // A set drops duplicates, so the full count proves the texts distinct: two equal ones among
    // the five would leave 4. PRE_OPERATIONAL occurs in both CANopen families, hence one set for
    // each.
    EXPECT_EQ(nmtStates.size(), 5u);
    EXPECT_EQ(services.size(), 5u);
    EXPECT_EQ(ecatStates.size(), 6u);
    // The lookup is case-sensitive; only "START" is in the set.
    EXPECT_EQ(services.count("start"), 0u);
}

TEST(BusStates, InstancesEqualTheGlobals) {
    // CanOpenNmtState is the type and canOpenNmtState the global; they differ only in the first
    // letter.
    EXPECT_TRUE(CanOpenNmtState() == canOpenNmtState);
    EXPECT_TRUE(CanOpenNmtService() == canOpenNmtService);
    EXPECT_TRUE(EtherCATState() == EtherCATStates);
}

}  // namespace
}  // namespace crv
