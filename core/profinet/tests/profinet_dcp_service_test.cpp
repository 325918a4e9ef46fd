// The Profinet service over an in-process stand-in for the raw Ethernet transport: what it sends, which
// answers it accepts, and how it reports failures. The real transport and a simulated device on a veth
// pair are tested in profinet_dcp_network_test.cpp.
#include "core/profinet/profinet_dcp_impl.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// kOwn becomes the transport's address once create succeeds, kDevice is the addressed device, and
// kOther stands for a station whose frames must be ignored.
const Mac kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kDevice = {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56};
const Mac kOther = {0x00, 0x0E, 0xCF, 0x99, 0x99, 0x99};
const crv::BusHardwareId kAdapter(crv::BUS_HARDWARE_ID_NETWORK, "Profinet", "eth7", "Ethernet 7");

// What the stand-in transport sees and answers. The responder turns each sent frame into the frames
// that come back.
struct Wire {
    // Frames in the order they were sent, kept for the tests to inspect after the service call has
    // returned.
    std::vector<Bytes> sent;
    // Adapter names passed to create, including attempts that were then refused; an empty list
    // shows that no connection was tried.
    std::vector<std::string> adapters;
    // May be left empty, which makes the network silent.
    std::function<std::vector<Bytes>(Bytes const&)> responder;
    // Tests put an error here to make opening the transport fail.
    crv::ResultVoid createResult;
    // Answers waiting to be received, oldest first.
    std::deque<Bytes> incoming;
};

// Replaces the network with queues in a Wire. Sending runs the responder at once and queues its
// answers, receiving takes them out one by one, so request and answer run on one thread in a fixed
// order.
class WireTransport : public crv::EthernetTransport {
public:
    explicit WireTransport(Wire& wire) : EthernetTransport(htons(0x8892)), wire(wire) {}

    crv::ResultVoid create(std::string const& adapterName) override {
        // Recorded before the error check, so that a refused attempt can be seen too.
        wire.adapters.push_back(adapterName);
        if (wire.createResult.hasError()) {
            return wire.createResult;
        }
        // The service takes the source address of its requests from here, which is why the
        // expected requests carry kOwn at offset 6.
        macAddress = kOwn;
        return crv::ResultVoid();
    }
    crv::ResultVoid sendData(std::vector<uint8_t> const& frame) override {
        wire.sent.push_back(frame);
        // Calling an empty std::function would throw, so a Wire without a responder is handled as
        // one that gets no answers.
        if (wire.responder) {
            for (auto& answer : wire.responder(frame)) {
                wire.incoming.push_back(answer);
            }
        }
        return crv::ResultVoid();
    }
    crv::ResultVoid recvData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) override {
        // No frame in time is reported as success with an empty buffer, not as an error; the
        // service has to notice the timeout itself.
        if (wire.incoming.empty()) {
            buffer.clear();
            // Waits no longer than 2 ms, so the service's clock moves on without a busy loop: a
            // timeout of 100 sleeps 2 ms, a timeout of 0 does not sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 2)));
            return crv::ResultVoid();
        }
        buffer = wire.incoming.front();
        wire.incoming.pop_front();
        return crv::ResultVoid();
    }

private:
    // Refers to the test's Wire because the service owns and discards the transport, while the
    // recorded frames must outlive it.
    Wire& wire;
};

// The real service with its ties to the system overridden: the transport, the adapter lookup and
// the reference to the Ethernet API. The scan, set and validation logic under test stays that of
// ProfinetDCPImpl.
class WiredService : public crv::ProfinetDCPImpl {
public:
    explicit WiredService(Wire& wire) : ProfinetDCPImpl(200, 100), wire(wire) {}

    // The public fields are set by the tests before a call and decide what the overridden
    // functions return; the defaults describe a system where everything succeeds.
    crv::NetworkAdapterAddress adapterAddress;
    crv::ResultVoid adapterResult;
    int32_t referenceStatus = 0;
    // Counts releases, so that a test can compare them with the successful references.
    int dereferences = 0;

protected:
    // Each call hands over a new transport, but all of them share one Wire, so the record covers
    // every connection of this service.
    std::unique_ptr<crv::EthernetTransport> makeTransport() const override {
        return std::make_unique<WireTransport>(wire);
    }
    crv::ResultVoid lookUpAdapter(std::string const&, uint32_t, crv::NetworkAdapterAddress& address) const override {
        // The address is filled in even if an error is returned, so the caller must go by the
        // result.
        address = adapterAddress;
        return adapterResult;
    }
    int32_t referenceEthernetApi() const override { return referenceStatus; }
    // The overridden function is const, so counting needs the cast; it is permitted because the
    // tests create their services as non-const objects.
    void dereferenceEthernetApi() const override { ++const_cast<WiredService*>(this)->dereferences; }

private:
    Wire& wire;
};

// Builds one block as a device would send it, independently of addBlock, so that the service is
// not tested against its own encoder. The length covers BlockInfo and data: "odd" gives 5, and the
// block takes 4 + 5 + 1 = 10 bytes.
Bytes block(uint8_t option, uint8_t suboption, uint16_t info, Bytes const& data) {
    const size_t length = data.size() + 2;
    Bytes raw = {option, suboption, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                 static_cast<uint8_t>(info >> 8), static_cast<uint8_t>(info)};
    raw.insert(raw.end(), data.begin(), data.end());
    // The padding byte keeps the next block on an even offset and is not included in the length.
    if (data.size() % 2) {
        raw.push_back(0);
    }
    return raw;
}

// The characters go in without a terminating zero; the block length alone marks their end.
Bytes text(std::string const& s) {
    return Bytes(s.begin(), s.end());
}

// A DCP frame from `source` to `destination` answering the request's transaction id.
Bytes answer(Bytes const& request, Mac const& destination, Mac const& source, uint16_t frameId, uint8_t service,
             uint8_t type, Bytes const& blocks) {
    // The destination comes first on the wire, then the source.
    Bytes frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    const Bytes head = {0x88, 0x92, static_cast<uint8_t>(frameId >> 8), static_cast<uint8_t>(frameId), service, type};
    frame.insert(frame.end(), head.begin(), head.end());
    // Copied as raw bytes, so byte order plays no part. The request must hold at least 22 bytes.
    frame.insert(frame.end(), request.begin() + 18, request.begin() + 22);  // Xid
    // Two zero bytes, then DCPDataLength taken from the real size of the blocks; tests that need a
    // false length alter byte 25 afterwards.
    const Bytes tail = {0x00, 0x00, static_cast<uint8_t>(blocks.size() >> 8), static_cast<uint8_t>(blocks.size())};
    frame.insert(frame.end(), tail.begin(), tail.end());
    frame.insert(frame.end(), blocks.begin(), blocks.end());
    return frame;
}

// Puts vendor, name and IP blocks in that order. `ip` is passed on without a length check, which
// lets a test send one that is too short.
Bytes identifyBlocks(std::string const& vendor, std::string const& name, Bytes const& ip) {
    Bytes blocks = block(0x02, 0x01, 0, text(vendor));
    const Bytes nameBlock = block(0x02, 0x02, 0, text(name));
    blocks.insert(blocks.end(), nameBlock.begin(), nameBlock.end());
    const Bytes ipBlock = block(0x01, 0x02, 1, ip);
    blocks.insert(blocks.end(), ipBlock.begin(), ipBlock.end());
    return blocks;
}

const Bytes kIp = {192, 168, 0, 20, 255, 255, 255, 0, 192, 168, 0, 1};

TEST(ProfinetDCPService, ScanSendsIdentifyAllAndKeepsOnlyFittingAnswers) {
    Wire wire;
    // Answers with eight frames, of which four must be kept. Each rejected frame has one fault: a
    // foreign Xid, service type 5 instead of 1, another station as destination, or a length beyond
    // the frame.
    wire.responder = [](Bytes const& request) {
        const Mac second = {0x00, 0x0E, 0xCF, 0x00, 0x00, 0x02};
        const Mac third = {0x00, 0x0E, 0xCF, 0x00, 0x00, 0x03};
        Bytes wrongXid = answer(request, kOwn, kOther, 0xFEFF, 5, 1, identifyBlocks("x", "wrong-xid", kIp));
        // Changes the last byte of the transaction id, so the frame looks like the answer to
        // another request.
        wrongXid[21] ^= 0xFF;
        Bytes broken = answer(request, kOwn, kOther, 0xFEFF, 5, 1, identifyBlocks("x", "broken", kIp));
        // Offset 25 is the low byte of DCPDataLength. The blocks take 8 + 12 + 18 = 38 bytes, so
        // 40 are announced but 38 are there.
        broken[23 + 2] += 2;  // DCPDataLength beyond the frame
        // Doubly unusual but acceptable: the device has an empty name, and the frame arrives with
        // a VLAN tag that must be removed before its header is read.
        Bytes tagged = answer(request, kOwn, second, 0xFEFF, 5, 1, identifyBlocks("Corvane", "", kIp));
        const Bytes tag = {0x81, 0x00, 0x00, 0x07};
        tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());
        const Bytes good = answer(request, kOwn, kDevice, 0xFEFF, 5, 1, identifyBlocks("Corvane", "drive-1", kIp));
        return std::vector<Bytes>{
            good,
            wrongXid,
            answer(request, kOwn, kOther, 0xFEFF, 5, 5, identifyBlocks("x", "not-supported", kIp)),
            answer(request, kOther, kOther, 0xFEFF, 5, 1, identifyBlocks("x", "elsewhere", kIp)),
            broken,
            tagged,
            // A two-byte vendor, an odd name with its padding byte, and an IP block too short to read.
            answer(request, kOwn, third, 0xFEFF, 5, 1,
                   identifyBlocks("ab", "odd", Bytes(kIp.begin(), kIp.begin() + 10))),
            good,  // the same device twice is listed twice
        };
    };
    WiredService service(wire);
    const crv::ResultProfinetDevices result = service.scanProfinetDevices(kAdapter);
    ASSERT_FALSE(result.hasError()) << result.getError();

    ASSERT_EQ(wire.adapters, std::vector<std::string>{"eth7"});
    ASSERT_EQ(wire.sent.size(), 1u);
    const Bytes& request = wire.sent[0];
    // 26 header bytes and the 6 bytes of the All selector.
    ASSERT_EQ(request.size(), 32u);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 18),
              (Bytes{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x92, 0xFE, 0xFE, 0x05, 0x00}));
    // The comparison resumes behind the transaction id, which differs from run to run of the
    // counter.
    EXPECT_EQ(Bytes(request.begin() + 22, request.end()), (Bytes{0x00, 0x01, 0x00, 0x06, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00}));

    const auto& devices = result.getResult();
    // The list follows the order of arrival, so the indexes below correspond to the kept frames as
    // the responder lists them.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].deviceName, "drive-1");
    EXPECT_EQ(devices[0].deviceVendor, "Corvane");
    EXPECT_EQ(devices[0].macAddress, kDevice);
    // The four bytes are turned into a host-order number: 192, 168, 0, 20 becomes 0xC0A80014 on
    // any machine.
    EXPECT_EQ(devices[0].ipAddress, 0xC0A80014u);
    EXPECT_EQ(devices[0].netMask, 0xFFFFFF00u);
    EXPECT_EQ(devices[0].defaultGateway, 0xC0A80001u);
    EXPECT_EQ(devices[1].deviceName, "");
    EXPECT_EQ(devices[1].ipAddress, 0xC0A80014u);
    EXPECT_EQ(devices[2].deviceVendor, "ab");
    EXPECT_EQ(devices[2].deviceName, "odd");
    // The shortened block still contains a complete address and mask, yet none of it is used: 10
    // bytes are less than the 12 that an IP block needs, and the device is listed without IP data.
    EXPECT_EQ(devices[2].ipAddress, 0u);
    EXPECT_EQ(devices[2].defaultGateway, 0u);
    EXPECT_EQ(devices[3].macAddress, kDevice);
}

TEST(ProfinetDCPService, ScanFailures) {
    Wire wire;
    WiredService service(wire);
    // With no time to wait the scan still sends its request once, as the count at the end of this
    // test confirms.
    service.setScanTimeout(0);
    crv::ResultProfinetDevices none = service.scanProfinetDevices(kAdapter);
    EXPECT_EQ(none.getErrorCode(), crv::CrvErrorCode::TimeoutError);
    EXPECT_EQ(none.getError(), "No devices were found within the specified time interval.");
    // The result list can be read after an error and is then empty.
    EXPECT_TRUE(none.getResult().empty());

    // A default-constructed id is refused before any transport is opened.
    const crv::ResultProfinetDevices noAdapter = service.scanProfinetDevices(crv::BusHardwareId());
    EXPECT_EQ(noAdapter.getErrorCode(), crv::CrvErrorCode::InvalidArguments);
    EXPECT_EQ(noAdapter.getError(), "Invalid bus hardware.");

    // The error from create must reach the caller unchanged, with both its code and its text.
    wire.createResult = crv::ResultVoid(crv::CrvErrorCode::BusUnavailable, 0, "Invalid physical address.");
    const crv::ResultProfinetDevices refused = service.scanProfinetDevices(kAdapter);
    EXPECT_EQ(refused.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(refused.getError(), "Invalid physical address.");
    EXPECT_EQ(wire.sent.size(), 1u);  // only the first scan sent a request
}

crv::ProfinetDevice configuredDevice() {
    crv::ProfinetDevice device;
    device.macAddress = kDevice;
    device.deviceName = "drive-7";
    device.ipAddress = 0xC0A80101;
    device.netMask = 0xFFFFFF00;
    device.defaultGateway = 0xC0A801FE;
    return device;
}

// The Set answer of a device: a Control/Response block per request block, with the given block error.
std::vector<Bytes> acknowledge(Bytes const& request, uint8_t error) {
    Bytes blocks;
    // Visits the request's blocks from the end of the header; a remainder of fewer than 4 bytes
    // ends the walk. A reset request has blocks at 26 and 32, so its answer holds two responses.
    for (size_t offset = 26; offset + 4 <= request.size();) {
        const size_t length = (request[offset + 2] << 8) | request[offset + 3];
        // The response length 3 covers the option and suboption being answered and the error code;
        // the eighth byte is padding.
        const Bytes response = {0x05, 0x04, 0x00, 0x03, request[offset], request[offset + 1], error, 0x00};
        blocks.insert(blocks.end(), response.begin(), response.end());
        // Steps over the padding as well: the name "drive-7" has length 9, so from 26 the next
        // block is at 26 + 4 + 9 + 1 = 40.
        offset += 4 + length + (length & 1u);
    }
    return {answer(request, kOwn, kDevice, 0xFEFD, 4, 1, blocks)};
}

TEST(ProfinetDCPService, SetRequestsCarryTheirBlocks) {
    // `run` takes the ProfinetDCP interface, so the calls are made as a user of the service would
    // make them; `blocks` is everything expected behind the 26-byte header.
    struct Case {
        const char* name;
        std::function<crv::ResultVoid(crv::ProfinetDCP&)> run;
        Bytes blocks;
    };
    const crv::ProfinetDevice device = configuredDevice();
    // Permanent and temporary setup differ solely in BlockInfo, 1 against 0, in both blocks. The
    // name length 9 is 2 + 7 letters with a padding byte after it; the IP length 14 is 2 + 12.
    // Reset sends two blocks in one request.
    const std::vector<Case> cases = {
        {"blink", [&](crv::ProfinetDCP& s) { return s.blinkProfinetDevice(kAdapter, device); },
         {0x05, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}},
        {"reset", [&](crv::ProfinetDCP& s) { return s.resetProfinetDevice(kAdapter, device); },
         {0x05, 0x02, 0x00, 0x02, 0x00, 0x00, 0x05, 0x05, 0x00, 0x02, 0x00, 0x00}},
        {"setup permanent", [&](crv::ProfinetDCP& s) { return s.setupProfinetDevice(kAdapter, device, true); },
         {0x02, 0x02, 0x00, 0x09, 0x00, 0x01, 'd', 'r', 'i', 'v', 'e', '-', '7', 0x00,
          0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 0xC0, 0xA8, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0xFE}},
        {"setup temporary", [&](crv::ProfinetDCP& s) { return s.setupProfinetDevice(kAdapter, device, false); },
         {0x02, 0x02, 0x00, 0x09, 0x00, 0x00, 'd', 'r', 'i', 'v', 'e', '-', '7', 0x00,
          0x01, 0x02, 0x00, 0x0E, 0x00, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0xFE}},
    };
    for (const auto& c : cases) {
        // A new Wire for each case keeps the sent frames apart. It is declared before the service,
        // which refers to it, and is therefore destroyed after it.
        Wire wire;
        wire.responder = [](Bytes const& request) { return acknowledge(request, 0); };
        WiredService service(wire);
        const crv::ResultVoid result = c.run(service);
        EXPECT_FALSE(result.hasError()) << c.name << ": " << result.getError();
        // Must stop the test on failure, because the next lines index into the first sent frame.
        ASSERT_EQ(wire.sent.size(), 1u) << c.name;
        const Bytes& request = wire.sent[0];
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 18),
                  (Bytes{0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x92, 0xFE, 0xFD, 0x04, 0x00}))
            << c.name;
        EXPECT_EQ(Bytes(request.begin() + 22, request.begin() + 24), (Bytes{0x00, 0x01})) << c.name;
        EXPECT_EQ(Bytes(request.begin() + 26, request.end()), c.blocks) << c.name;
        // Compares the announced length with the blocks expected, so a request whose bytes are
        // right but whose DCPDataLength is not would still fail.
        EXPECT_EQ((request[24] << 8) | request[25], static_cast<int>(c.blocks.size())) << c.name;
    }
}

TEST(ProfinetDCPService, SetAnswersDecideTheOutcome) {
    // `responder` decides what the network returns for a blink request, and `code` is how the
    // service must report it.
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(Bytes const&)> responder;
        crv::CrvErrorCode code;
    };
    // Frames that do not belong to the request are skipped and the wait goes on: "other frames
    // first" succeeds on its fourth frame. If nothing fitting comes, the outcome is a timeout,
    // even though frames did arrive. Only a fitting answer that carries a block error is a
    // protocol error.
    const std::vector<Case> cases = {
        {"acknowledged", [](Bytes const& r) { return acknowledge(r, 0); }, crv::CrvErrorCode::Success},
        {"block error", [](Bytes const& r) { return acknowledge(r, 5); }, crv::CrvErrorCode::ProtocolError},
        {"silent", [](Bytes const&) { return std::vector<Bytes>{}; }, crv::CrvErrorCode::TimeoutError},
        {"other frames first",
         [](Bytes const& r) {
             auto answers = acknowledge(r, 0);
             Bytes wrongXid = answers[0];
             wrongXid[21] ^= 0x01;
             Bytes fromOther = answer(r, kOwn, kOther, 0xFEFD, 4, 1, {});
             // Has the right Xid, sender and receiver; just the FrameID and the service tell it
             // apart from a Set answer.
             Bytes identify = answer(r, kOwn, kDevice, 0xFEFF, 5, 1, {});
             return std::vector<Bytes>{wrongXid, fromOther, identify, answers[0]};
         },
         crv::CrvErrorCode::Success},
        {"only invalid answers",
         [](Bytes const& r) {
             Bytes broken = acknowledge(r, 0)[0];
             // A blink is answered with 8 bytes of blocks, so the frame now announces 16. It is
             // dropped as malformed and not reported as a failure of the device.
             broken[25] += 8;  // DCPDataLength beyond the frame
             return std::vector<Bytes>{broken};
         },
         crv::CrvErrorCode::TimeoutError},
        {"wrong service type", [](Bytes const& r) { return std::vector<Bytes>{answer(r, kOwn, kDevice, 0xFEFD, 4, 5, {})}; },
         crv::CrvErrorCode::TimeoutError},
    };
    for (const auto& c : cases) {
        Wire wire;
        wire.responder = c.responder;
        WiredService service(wire);
        const crv::ResultVoid result = service.blinkProfinetDevice(kAdapter, configuredDevice());
        EXPECT_EQ(result.getErrorCode(), c.code) << c.name << ": " << result.getError();
        if (c.code == crv::CrvErrorCode::TimeoutError) {
            EXPECT_EQ(result.getError(), "There is no response from the device within the specified time interval.");
        }
        if (c.code == crv::CrvErrorCode::ProtocolError) {
            // The device's error number is available both as the extended code and in the message
            // text.
            EXPECT_EQ(result.getExErrorCode(), 5u);
            EXPECT_NE(result.getError().find("block error 5"), std::string::npos) << result.getError();
        }
    }
}

TEST(ProfinetDCPService, DeviceRecordsAreCheckedBeforeAnythingIsSent) {
    // `change` is applied to a valid record, so the expected error can be traced to one field.
    struct Case {
        const char* name;
        std::function<void(crv::ProfinetDevice&)> change;
        const char* error;  // null: the check passes
    };
    // The limits are tested on both sides: 240 letters pass and 241 do not. Dashes are accepted
    // inside a name but not at either end. An empty name and a gateway of 0 are accepted, whereas
    // an address or mask of 0 is not.
    const std::vector<Case> cases = {
        {"as configured", [](crv::ProfinetDevice&) {}, nullptr},
        {"240 letters", [](crv::ProfinetDevice& d) { d.deviceName = std::string(240, 'a'); }, nullptr},
        {"empty name", [](crv::ProfinetDevice& d) { d.deviceName.clear(); }, nullptr},
        {"dots and dashes inside", [](crv::ProfinetDevice& d) { d.deviceName = "line-2.drive-7"; }, nullptr},
        {"gateway 0", [](crv::ProfinetDevice& d) { d.defaultGateway = 0; }, nullptr},
        {"241 letters", [](crv::ProfinetDevice& d) { d.deviceName = std::string(241, 'a'); }, "Invalid device name."},
        {"ends in dash", [](crv::ProfinetDevice& d) { d.deviceName = "drive-"; }, "Invalid device name."},
        {"begins with dash", [](crv::ProfinetDevice& d) { d.deviceName = "-drive"; }, "Invalid device name."},
        {"blank inside", [](crv::ProfinetDevice& d) { d.deviceName = "drive 7"; }, "Invalid device name."},
        {"zero MAC", [](crv::ProfinetDevice& d) { d.macAddress = {}; }, "Invalid physical address."},
        {"broadcast MAC", [](crv::ProfinetDevice& d) { d.macAddress.fill(0xFF); }, "Invalid physical address."},
        {"IP 0", [](crv::ProfinetDevice& d) { d.ipAddress = 0; }, "Invalid IP address."},
        {"IP all ones", [](crv::ProfinetDevice& d) { d.ipAddress = 0xFFFFFFFF; }, "Invalid IP address."},
        {"mask 0", [](crv::ProfinetDevice& d) { d.netMask = 0; }, "Invalid network mask."},
        {"mask all ones", [](crv::ProfinetDevice& d) { d.netMask = 0xFFFFFFFF; }, "Invalid network mask."},
        {"gateway all ones", [](crv::ProfinetDevice& d) { d.defaultGateway = 0xFFFFFFFF; }, "Invalid gateway."},
    };
    for (const auto& c : cases) {
        Wire wire;
        // Acknowledges every request, so an error in these cases can come from the record check
        // alone.
        wire.responder = [](Bytes const& request) { return acknowledge(request, 0); };
        WiredService service(wire);
        crv::ProfinetDevice device = configuredDevice();
        c.change(device);
        const crv::ResultVoid result = service.setupProfinetDevice(kAdapter, device, true);
        if (c.error == nullptr) {
            EXPECT_FALSE(result.hasError()) << c.name << ": " << result.getError();
            EXPECT_EQ(wire.sent.size(), 1u) << c.name;
        } else {
            EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::InvalidArguments) << c.name;
            EXPECT_EQ(result.getError(), c.error) << c.name;
            EXPECT_TRUE(wire.sent.empty()) << c.name;
            // The check comes before the transport is created, so a bad record does not even open
            // the adapter.
            EXPECT_TRUE(wire.adapters.empty()) << c.name;
        }
    }
    // Blink and reset look at the MAC alone.
    Wire wire;
    wire.responder = [](Bytes const& request) { return acknowledge(request, 0); };
    WiredService service(wire);
    // Nothing but the MAC is set, so these calls would fail if they ran the full check used by
    // setup.
    crv::ProfinetDevice macOnly;
    macOnly.macAddress = kDevice;
    EXPECT_FALSE(service.blinkProfinetDevice(kAdapter, macOnly).hasError());
    EXPECT_FALSE(service.resetProfinetDevice(kAdapter, macOnly).hasError());
    macOnly.macAddress = {};
    EXPECT_EQ(service.resetProfinetDevice(kAdapter, macOnly).getError(), "Invalid physical address.");
}

TEST(ProfinetDCPService, IpAddressesAreCheckedAgainstTheAdaptersNetwork) {
    // Address and mask of the device in host order, and the expected message, or null if the
    // address is acceptable.
    struct Case {
        uint32_t ip;
        uint32_t mask;
        const char* error;
    };
    // The network comparison uses the adapter's mask: 0xC0A800FF & 0xFFFFFF00 is 0xC0A80000, not
    // 0xC0A80100, so it is outside. The row with address and mask both 0 expects the mask error,
    // which fixes the order of the two checks.
    const std::vector<Case> cases = {
        {0xC0A80114, 0xFFFFFF00, nullptr},
        {0xC0A80100, 0xFFFFFF00, nullptr},  // the network address itself
        {0xC0A801FF, 0xFFFFFF00, nullptr},  // the broadcast address itself
        {0xC0A80114, 0xFFFF0000, nullptr},  // the device's own mask only has to be a mask
        {0xC0A8010A, 0xFFFFFF00, "The IP address matches the address of the network adapter."},
        {0xC0A80201, 0xFFFFFF00, "The IP address is outside the network bounds."},
        {0xC0A800FF, 0xFFFFFF00, "The IP address is outside the network bounds."},
        {0, 0, "Invalid network mask."},
        {0xC0A80114, 0xFFFFFFFF, "Invalid network mask."},
        {0, 0xFFFFFF00, "Invalid IP address."},
        {0xFFFFFFFF, 0xFFFFFF00, "Invalid IP address."},
    };
    Wire wire;
    WiredService service(wire);
    service.adapterAddress.ipAddress = 0xC0A8010A;
    service.adapterAddress.netMask = 0xFFFFFF00;
    for (const auto& c : cases) {
        crv::ProfinetDevice device;
        device.ipAddress = c.ip;
        device.netMask = c.mask;
        const crv::ResultVoid result = service.validateProfinetDeviceIp(kAdapter, device);
        if (c.error == nullptr) {
            EXPECT_FALSE(result.hasError()) << std::hex << c.ip << ": " << result.getError();
        } else {
            EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::InvalidArguments) << std::hex << c.ip;
            EXPECT_EQ(result.getError(), c.error) << std::hex << c.ip;
        }
    }
    // Validation works from the adapter's data alone and sends nothing to the network.
    EXPECT_TRUE(wire.sent.empty());

    // If the adapter's address cannot be determined, the lookup error is passed on instead of a
    // verdict on the address.
    service.adapterResult = crv::ResultVoid(crv::CrvErrorCode::BusUnavailable, 0, "no adapter");
    crv::ProfinetDevice device;
    device.ipAddress = 0xC0A80114;
    device.netMask = 0xFFFFFF00;
    EXPECT_EQ(service.validateProfinetDeviceIp(kAdapter, device).getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    // The lookup is still set to fail, yet the invalid id is what gets reported, so the id is
    // checked first.
    EXPECT_EQ(service.validateProfinetDeviceIp(crv::BusHardwareId(), device).getError(), "Invalid bus hardware.");
}

TEST(ProfinetDCPService, ServiceAvailability) {
    Wire wire;
    WiredService service(wire);
    EXPECT_FALSE(service.isServiceAvailable(kAdapter).hasError());
    // The reference taken for the test must be given back at once, so one successful call leaves
    // one release.
    EXPECT_EQ(service.dereferences, 1);

    // The status is an HRESULT, negative for failures; 0x80070005 is access denied and has its own
    // error code, while the failure below becomes ResourceUnavailable.
    service.referenceStatus = static_cast<int32_t>(0x80070005u);
    const crv::ResultVoid denied = service.isServiceAvailable(kAdapter);
    EXPECT_EQ(denied.getErrorCode(), crv::CrvErrorCode::AccessDenied);
    // The extended code keeps the original bits as an unsigned number, so the cause can still be
    // looked up.
    EXPECT_EQ(denied.getExErrorCode(), 0x80070005u);

    service.referenceStatus = static_cast<int32_t>(0x8007007Eu);
    const crv::ResultVoid missing = service.isServiceAvailable(kAdapter);
    EXPECT_EQ(missing.getErrorCode(), crv::CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(missing.getExErrorCode(), 0x8007007Eu);
    // Still 1 after two failed references: a reference that was not obtained must not be released.
    EXPECT_EQ(service.dereferences, 1);

    // The reference status is still a failure from above, but the adapter error is the one
    // returned; an invalid id in turn takes precedence over both.
    service.adapterResult = crv::ResultVoid(crv::CrvErrorCode::BusUnavailable, 0, "no adapter");
    EXPECT_EQ(service.isServiceAvailable(kAdapter).getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(service.isServiceAvailable(crv::BusHardwareId()).getErrorCode(), crv::CrvErrorCode::InvalidArguments);
    EXPECT_TRUE(wire.adapters.empty());  // availability opens no connection
}

}  // namespace
