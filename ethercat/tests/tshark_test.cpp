// The master's frames and the scripted chain's answers of a whole session (configuration, mapping,
// states, a mailbox exchange, process data with the reference clock) written as a capture and decoded
// by tshark's EtherCAT dissectors: every frame is EtherCAT, none is malformed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ethercat/tests/support/master_fixture.hpp"
#include "ethercat/tests/support/sii_image.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;

namespace {

// Returns what the command prints, one element per line. The exit status is not passed on, so a
// command that cannot start looks like one that printed nothing.
std::vector<std::string> run(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[1024];
    // A line of more than 1023 characters arrives in several pieces and becomes several elements.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    ::pclose(pipe);
    return lines;
}

// The assertion ends only this function, so the caller carries on after a failed open.
void writeCapture(const std::filesystem::path& file, const std::vector<Frame>& frames) {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // Classic pcap header in host byte order, which the reader recognises from the magic number.
    // On a little-endian host 0x00040002 is stored as major version 2, then minor version 4.
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};   // Ethernet
    std::fwrite(header, sizeof header, 1, out);
    uint32_t second = 1;
    for (const Frame& f : frames) {
        const uint32_t record[4] = {second++, 0, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size())};
        std::fwrite(record, sizeof record, 1, out);
        std::fwrite(f.data(), 1, f.size(), out);
    }
    std::fclose(out);
}

class Capture : public ecat_test::MasterFixture {};

TEST_F(Capture, SessionDecodesAsEtherCAT) {
    open(2);
    ecat_test::SiiImage drive;
    drive.identity(0xABC, 0x1001, 1);
    drive.mailbox(0x1000, 128, 0x1080, 128, ECT_MBXPROT_COE);
    drive.add(ECT_SII_STRING, ecat_test::SiiImage::strings({"Drive"}));
    drive.add(ECT_SII_PDO, ecat_test::SiiImage::pdos({{0x1A00, 3, {32}}}));
    drive.add(ECT_SII_PDO + 1, ecat_test::SiiImage::pdos({{0x1600, 2, {16}}}));
    drive.add(ECT_SII_SM, {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x80, 0x10, 0x80, 0x00, 0x22, 0x00,
                           0x01, 0x00, 0x00, 0x11, 0x02, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x12, 0x04, 0x00,
                           0x20, 0x00, 0x01, 0x00});
    for (int p = 1; p <= 2; ++p) {
        segment->slave(p).eeprom = drive.bytes;
        segment->slave(p).put16(0x0008, 0x0004);
        // Gives the same kind of reply to whatever is asked: 6 bytes of mailbox header and the 10
        // bytes its length field states. The counter bits (0x70), index and subindex are copied
        // from the request so that the reply matches it.
        segment->slave(p).mailbox = [](const std::vector<uint8_t>& request) {
            std::vector<uint8_t> answer(16, 0);
            ec_put16(answer.data(), 10);
            answer[5] = static_cast<uint8_t>(ECT_MBXT_COE | (request[5] & 0x70));
            ec_put16(answer.data() + 6, ECT_COES_SDORES << 12);
            answer[8] = 0x43;
            answer[9] = request[9];
            answer[10] = request[10];
            answer[11] = request[11];
            ec_put32(answer.data() + 12, 0xABC);
            return std::vector<std::vector<uint8_t>>{answer};
        };
    }
    std::vector<Frame> traffic;
    // Calls process directly to record both directions, each request ahead of its answer. Neither
    // traffic nor the segment is locked here, so frames must come one at a time.
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        traffic.push_back(frame);
        Frame answer = segment->process(frame);
        traffic.push_back(answer);
        FakeHost::instance().deliver(name, answer);
    });

    ASSERT_EQ(ecx_config_init(context), 2);
    uint8_t ioMap[256] = {};
    ASSERT_GT(ecx_config_map_group(context, ioMap, 0), 0);
    ecx_configdc(context);
    ecx_readstate(context);
    ec_mbxbuft mailbox;
    ec_clearmbx(&mailbox);
    // Length 10 counts the bytes after the 6-byte header, and 1 << 4 puts message counter 1 into
    // the bits the slave's callback echoes.
    ec_putmbxheader(mailbox, ec_mbxheadert{10, 0, 0, static_cast<uint8_t>(ECT_MBXT_COE | (1 << 4))});
    ec_put16(mailbox + 6, ECT_COES_SDOREQ << 12);
    mailbox[8] = 0x40;
    ec_put16(mailbox + 9, 0x1018);
    mailbox[11] = 1;
    ASSERT_GT(ecx_mbxsend(context, 1, &mailbox, EC_TIMEOUTTXM), 0);
    ASSERT_GT(ecx_mbxreceive(context, 1, &mailbox, EC_TIMEOUTRXM), 0);
    for (int i = 0; i < 3; ++i) {
        ecx_send_processdata(context);
        ASSERT_GT(ecx_receive_processdata(context, EC_TIMEOUTRET), 0);
    }
    // The responder refers to local variables, so it must not outlive this function.
    FakeHost::instance().setResponder(nullptr);

    // The process id keeps test programs running at the same time from sharing a file.
    const auto file = std::filesystem::temp_directory_path() / ("corvane-ethercat-" + std::to_string(::getpid()) + ".pcap");
    writeCapture(file, traffic);
    // Prints one line per frame, the number and the commands separated by a tab, so the line count
    // can be compared with the recorded frames.
    const auto frames = run("tshark -r " + file.string() + " -T fields -e frame.number -e ecat.cmd 2>/dev/null");
    const auto bad = run("tshark -r " + file.string() + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null");
    const auto mailboxes =
        run("tshark -r " + file.string() + " -Y ecat_mailbox.type -T fields -e ecat_mailbox.type 2>/dev/null");
    // Removed before the checks, so a failed assertion below leaves no file behind.
    std::filesystem::remove(file);
    std::ostringstream all;
    for (const auto& line : frames) all << line << "\n";
    // Checked before the list of bad frames, which would also be empty if tshark had not run.
    ASSERT_EQ(frames.size(), traffic.size()) << all.str();
    for (const auto& line : frames) EXPECT_NE(line.find('\t'), std::string::npos) << "not EtherCAT: " << line;
    // A frame without a command prints as "7" and a tab: size 2 is not greater than 1 + 1, so it
    // fails.
    for (const auto& line : frames) EXPECT_GT(line.size(), line.find('\t') + 1) << "no command: " << line;
    std::ostringstream badText;
    for (const auto& line : bad) badText << line << "\n";
    EXPECT_TRUE(bad.empty()) << badText.str();
    EXPECT_GE(mailboxes.size(), 2u) << "the request and the answer decode as mailbox messages";
}

}  // namespace
