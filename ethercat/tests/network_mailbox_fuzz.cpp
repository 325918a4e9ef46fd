// Fuzz target of the network runtime's mailbox reads: a text or an octet string (readString), an object's
// bytes (readBytes) or a file (downloadFile) of one slave whose mailbox answers are the input. The first
// byte picks the operation, the second the object or file and the mailbox sizes; the rest are the
// answers, each behind a 2-byte length, one per request the master writes. Whatever the answers claim,
// the call ends with a status (a failure with its text) and never hands back more than its limit: 255
// bytes of text, the master's largest upload, the largest file.

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "ethercat/src/master/mailbox_protocols.hpp"
#include "ethercat/tests/support/network_fuzz_world.hpp"

using ecat_test::NetworkFuzzWorld;

namespace {

constexpr std::size_t STRING_LIMIT = 255;

// Objects of the simulated drive: its name, a long object, an expedited one, and one it does not have.
constexpr uint16_t OBJECTS[] = {0x1008, 0x2512, 0x1000, 0x5FFF};
const char* const FILES[] = {"firmware.fw", "missing.bin"};

// A check that fails ends the run (the fuzzer's stack trace names the check).
void expect(bool condition) {
    if (!condition) std::abort();
}

void expectStatus(const rt::Status& status) { expect(status.ok() == status.message.empty()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    NetworkFuzzWorld& w = NetworkFuzzWorld::instance("fuzzmbx0", 100000);
    static const uint16_t readLengths[] = {128, 48, 256, EC_MAXMBX};
    static const uint16_t writeLengths[] = {128, 64, 16, EC_MAXMBX};
    const uint8_t choice = data[1];
    w.mailboxes(writeLengths[(choice >> 2) & 3], readLengths[choice & 3]);
    std::vector<std::vector<uint8_t>> answers;
    for (size_t at = 2; at + 2 <= size && answers.size() < 64;) {
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        answers.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    size_t next = 0;
    w.slave().mailbox = [&answers, &next](const std::vector<uint8_t>&) {
        std::vector<std::vector<uint8_t>> out;
        if (next < answers.size()) out.push_back(answers[next++]);
        return out;
    };

    rt::EtherCATNetwork& network = w.network();
    const uint16_t index = OBJECTS[(choice >> 4) & 3];
    switch (data[0] & 3) {
        case 0:
        case 1: {
            const bool octets = (data[0] & 3) == 1;
            std::string value = "left over";
            const rt::Status status = network.readString(value, 1, index, octets);
            expectStatus(status);
            expect(value.size() <= (octets ? 2 * STRING_LIMIT : STRING_LIMIT));
            if (!status.ok()) expect(value.empty());
            if (octets) {
                for (char c : value) expect(std::isxdigit(static_cast<unsigned char>(c)) != 0);
            }
            break;
        }
        case 2: {
            std::vector<uint8_t> bytes(3, 0xAA);
            const rt::Status status = network.readBytes(bytes, 1, index, 0);
            expectStatus(status);
            expect(bytes.size() <= static_cast<size_t>(EC_SDO_MAXUPLOAD));
            break;
        }
        default: {
            std::vector<uint8_t> file(3, 0xAA);
            const rt::Status status = network.downloadFile(file, 1, FILES[(choice >> 4) & 1]);
            expectStatus(status);
            expect(file.size() <= rt::EtherCATNetwork::FOE_MAX_DOWNLOAD_SIZE);
            break;
        }
    }
    w.slave().mailbox = nullptr;
    return 0;
}
