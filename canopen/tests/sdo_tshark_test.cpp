// An independent reading of the frames the SDO client and the NMT handler put on the bus: the traffic of
// a few transfers is written as a SocketCAN capture file and decoded by tshark's CANopen dissector.
// Skipped where tshark is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/can_service_container.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "canopen/tests/support/fake_canopen_node.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;
using test::FakeCanopenNetwork;

// Writes frames as a capture with the SocketCAN link type (227): per frame the identifier (big-endian),
// the length, three pad bytes and eight data bytes.
void writeCapture(std::filesystem::path const& file, std::vector<CanMessage> const& frames) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(227);
    uint32_t second = 1;
    for (const auto& frame : frames) {
        u32(second++);
        u32(0);
        u32(16);
        u32(16);
        const uint32_t id = frame.cobId;
        const char header[8] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                                static_cast<char>(id), static_cast<char>(frame.data.size()), 0, 0, 0};
        out.write(header, 8);
        std::array<char, 8> data{};
        for (std::size_t i = 0; i < frame.data.size() && i < 8; ++i) data[i] = static_cast<char>(frame.data[i]);
        out.write(data.data(), 8);
    }
}

std::vector<std::string> run(std::string const& command) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[512];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    ::pclose(pipe);
    return lines;
}

TEST(SdoFramesInTshark, TransfersDecodeAsCanopen) {
    if (run("command -v tshark").empty()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    auto adapter = std::make_shared<FakeCanAdapter>();
    auto distributor = std::make_shared<CanMessageDistributor>(adapter);
    FakeCanopenNetwork network;
    auto node = network.add(5);
    node->set(0x1008, 0, std::vector<uint8_t>(10, 'x'));
    node->abortCodes[{0x6041, 0}] = 0x06020000;
    std::vector<CanMessage> traffic;
    std::mutex trafficMutex;
    adapter->setObserver(distributor);
    adapter->setResponder([&](CanMessage const& request) {
        auto answers = network.answer(request);
        std::lock_guard<std::mutex> lock(trafficMutex);
        traffic.push_back(request);
        traffic.insert(traffic.end(), answers.begin(), answers.end());
        return answers;
    });
    auto sdo = std::static_pointer_cast<SdoHandler>(
        CanOpenHandlerFactory::createAndSetDistributor(HandlerType::SdoHandlerType, NodeId(5), distributor));
    auto nmt = std::static_pointer_cast<NmtHandler>(
        CanOpenHandlerFactory::createAndSetDistributor(HandlerType::NmtHandlerType, NodeId(5), distributor));

    ASSERT_FALSE(sdo->writeToOd(OdIndex(0x6060, 0), MessageLength::OneByte, 3).hasError());
    ASSERT_FALSE(sdo->readStringFromOd(OdIndex(0x1008, 0)).hasError());
    ASSERT_TRUE(sdo->readFromOd(OdIndex(0x6041, 0)).hasError());
    ASSERT_FALSE(sdo->writeBytesToOd(OdIndex(0x2F00, 2), {1, 2, 3, 4, 5, 6, 7, 8}).hasError());
    ASSERT_FALSE(nmt->changeState(NmtCommand(1)).hasError());
    ASSERT_TRUE(adapter->drain());

    const auto file = std::filesystem::temp_directory_path() / ("corvane-canopen-" + std::to_string(::getpid()) + ".pcap");
    writeCapture(file, traffic);
    const auto lines = run("tshark -r " + file.string() +
                           " -d can.subdissector,canopen -T fields -E separator=, -e canopen.cob_id"
                           " -e canopen.sdo.main_idx -e canopen.sdo.sub_idx -e canopen.sdo.abort_code"
                           " -e canopen.nmt_ctrl.cd -e canopen.nmt_ctrl.node_id -e canopen.sdo.toggle"
                           " -e canopen.nmt_guard.state 2>/dev/null");
    std::filesystem::remove(file);
    std::ostringstream all;
    for (const auto& line : lines) all << line << "\n";

    // The fields as the dissector reads them, frame by frame: COB-ID, index, sub-index, abort code, NMT
    // command and node, toggle bit, reported state.
    const std::vector<std::string> expected = {
        "0x00000605,0x6060,0x00,,,,,", "0x00000585,0x6060,0x00,,,,,",            // expedited write
        "0x00000605,0x1008,0x00,,,,,", "0x00000585,0x1008,0x00,,,,,",            // initiate upload
        "0x00000605,,,,,,0,",          "0x00000585,,,,,,0,",                     // first segment, toggle 0
        "0x00000605,,,,,,1,",          "0x00000585,,,,,,1,",                     // second segment, toggle 1
        "0x00000605,0x6041,0x00,,,,,", "0x00000585,0x6041,0x00,0x06020000,,,,",  // refused by the node
        "0x00000605,0x2f00,0x02,,,,,", "0x00000585,0x2f00,0x02,,,,,",            // segmented download
        "0x00000605,,,,,,0,",          "0x00000585,,,,,,0,",
        "0x00000605,,,,,,1,",          "0x00000585,,,,,,1,",
        "0x00000000,,,,0x01,0x05,,",                                             // NMT start node 5
        "0x00000705,,,,,,,0x05",                                                 // its heartbeat
    };
    ASSERT_EQ(lines.size(), expected.size()) << all.str();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "frame " << i << "\n" << all.str();
    }
}

}  // namespace
}  // namespace crv
