#pragma once

// An in-process bus with scripted drives for the framework's own tests, on a clock that only counts.
// Each drive answers object reads and writes from its tables while its firmware runs, and command
// blocks through 0x1F50:01 / 0x1F51:01 while its bootloader runs; reboots switch between the two as a
// drive does. Fault switches make it slow, silent or wrong at chosen points.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/callbacks.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv::test {

using Bytes = std::vector<uint8_t>;

// Virtual time: sleeping moves it on at once, and every bus access costs one millisecond.
class CountingClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return now; }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        slept += usec;
        ++sleeps;
        if (afterSleep) afterSleep(sleeps);
    }
    bool sleepUsecUnlessEnding(uint64_t usec) override {
        if (processEnd::begun()) ++waitsAfterTheEnd;
        return IFrameworkClock::sleepUsecUnlessEnding(usec);
    }
    uint64_t now = 1000000;
    int waitsAfterTheEnd = 0;  // waits begun once the end had begun (each refused at once)
    uint64_t slept = 0;
    int sleeps = 0;
    std::function<void(int sleeps)> afterSleep;  // a step of the test after each sleep
};

// Installs a counting clock for the length of a test.
struct ClockScope {
    ClockScope() { setFrameworkClock(&clock); }
    ~ClockScope() { setFrameworkClock(nullptr); }
    CountingClock clock;
};

struct FakeDrive {
    enum class Mode { Firmware, Bootloader };
    Mode mode = Mode::Firmware;

    // Firmware objects.
    std::map<OdIndex, int64_t> numbers;
    std::map<OdIndex, std::string> strings;
    std::map<OdIndex, Bytes> byteObjects;

    // Bootloader identity.
    uint32_t productCode = 0x00C0A5E1;
    uint32_t hardwareWord = (18u << 16) | 2u;
    uint32_t bootloaderVersion = 0x00040002;
    uint32_t hardwareGroup = 0x42;
    uint32_t bootloaderFieldbus = 4;
    std::string bootloaderBuildId = "BL-1.2";
    std::string serialNumber = "  SN-000123";
    Bytes uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    BootloaderCommandBlock::ProtocolVersion blockVersion = BootloaderCommandBlock::ProtocolVersion::V0200;

    // Fault switches.
    bool silent = false;                      // answers nothing at all
    int connectFailures = 0;                  // next connects that fail
    int downAfterReboot = 0;                  // connects that fail after each reboot
    bool neverComesBack = false;              // after a reboot it answers no more
    bool rebootIgnored = false;               // the reboot word does nothing
    bool bootloaderRebootIgnored = false;     // its bootloader's reboot command does nothing
    bool rebootWordUnanswered = false;        // it restarts on the reboot word before it answers it
    int64_t bootCmdAfterReboot = 0;           // what 0x1F51:01 reads after a restart
    bool bootloaderStartIgnored = false;      // 0x80 is forgotten: it restarts in its firmware
    std::set<uint16_t> failedCommands;        // answered with "FAILED"
    std::set<uint16_t> garbledCommands;       // answered "NOPE"
    int executionBusyReads = 0;               // 0x1F51:01 reads non-zero that often after each command
    bool executionStuck = false;              // 0x1F51:01 never returns to 0
    std::vector<int64_t> statusSequence;      // what 0x1F57:s reads before 0, one per read
    bool statusStuck = false;                 // 0x1F57:s never reaches 0
    int getVersionFailedAnswers = 0;          // Get Version answered FAILED that often
    std::map<uint16_t, uint16_t> answeredAs;  // command -> the command its answer block names instead
    bool bootloaderSilent = false;            // its bootloader answers nothing (its link still opens)
    int goneAfterReboot = 0;                  // after that reboot (counted from 1) it answers no more
    std::optional<uint16_t> linkClosesAtBlock;  // the link closes when that command block is sent
    bool linkClosesAtPortion = false;         // the link closes when a program portion is written
    bool bootloaderAfterFailedStatus = false;  // a failed program status restarts it in its bootloader
    bool blocksOnlyInBootloader = false;      // in its firmware a command block gets no answer (no 0x1F50:01)

    // What happened.
    std::vector<uint16_t> blocksExecuted;
    std::vector<std::string> writes;          // "0x1F51:0x01=5", ...
    std::map<std::string, Bytes> files;       // written through 0x1F50:01
    std::vector<size_t> portions;
    int reboots = 0;
    int connects = 0;
    int openLinks = 0;     // links opened and not closed
    int exchanges = 0;     // reads and writes that reached the bus
    int deviceTypeReads = 0;  // reads of 0x1000:00 that reached the bus
    int exchangesWithoutLink = 0;  // of them, those sent while no link was open
    bool linkClosed = false;  // the open link failed: every exchange fails until a new one opens

    // Internal.
    bool bootloaderRequested = false;
    int downLeft = 0;
    int busyLeft = 0;
    size_t statusIndex = 0;
    Bytes bootDataIn;
    Bytes bootDataOut;
    std::string openFile;
    Bytes transfer[3];

    static FakeDrive firmwareDrive() {
        FakeDrive d;
        d.numbers[OdIndex(0x1000, 0)] = 0x00020192;
        d.numbers[OdIndex(0x1018, 1)] = 985;
        d.numbers[OdIndex(0x1018, 2)] = 0x00C0A5E1;
        d.numbers[OdIndex(0x4042, 1)] = 0x00040002;
        d.numbers[OdIndex(0x4042, 2)] = 4;
        d.numbers[OdIndex(0x4042, 3)] = 0x42;
        d.numbers[OdIndex(0x1F51, 1)] = 0;
        d.numbers[OdIndex(0x1F51, 2)] = 0;
        d.strings[OdIndex(0x1008, 0)] = "Drive C5";
        d.strings[OdIndex(0x1009, 0)] = "W018b";
        d.strings[OdIndex(0x100A, 0)] = "FW-7.1";
        d.strings[OdIndex(0x4040, 0)] = "SN-000123";
        d.byteObjects[OdIndex(0x4041, 0)] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        return d;
    }
};

class FakeBusHardware : public IBusHardware {
public:
    explicit FakeBusHardware(BusHardwareId id, CountingClock* clock = nullptr) : clock(clock) {
        busHardwareId = std::move(id);
    }
    ~FakeBusHardware() override = default;

    std::map<uint32_t, FakeDrive> drives;
    CountingClock* clock;
    std::vector<std::string> calls;  // hooks and scan frame, in order
    std::vector<uint32_t> additionalTimeouts;
    std::optional<ResultVoid> openBusAnswer;
    std::optional<ResultVoid> closeBusAnswer;
    ResultVoid onDeviceConnectAnswer;
    std::optional<ResultVoid> onDeviceDisconnectAnswer;
    bool withObject = false;
    bool objectAccess = true;  // the device's link carries object access (else bootloader commands only)
    int scanRefuseProgressAt = -1;
    std::optional<ResultVoid> searchFailure;  // the search ends with it after the candidate at address 2
    std::function<void()> duringSamplerStop;  // the next sampler stop's notification, which may call back
    int operations = 0;                       // connections opened and closed, objects read and written
    // When set, a connected device is reached under an id on this bus hardware id, which replaces the
    // device's id while it is connected (as a network drive's on its bootloader link).
    std::optional<BusHardwareId> linkBus;

    // The end of the process as a bus meets it in its exchanges: once it has begun, an opening, a read or a
    // write answers the end's stop without reaching the drive. With endGated set, the end begins as the
    // exchange numbered endAtExchange (from 1, counted in `asked`) is asked for; every exchange asked for
    // from then on (that one too) is listed in askedAfterTheEnd ("open", "read 0x1000:0x00",
    // "write 0x1F51:0x01=16", "block 0x0002" for a command block written to 0x1F50:01).
    bool endGated = false;
    int endAtExchange = 0;
    int asked = 0;
    std::vector<std::string> askedAfterTheEnd;

    FakeDrive& drive(DeviceDescriptor const& d) { return drives[d.id.getDeviceId()]; }

    // --- the bus ---
    BusHardwareId getBusHardwareId() const override { return busHardwareId; }
    ResultVoid openBus(BusHardwareOptions const&) override {
        calls.push_back("openBus");
        return openBusAnswer.value_or(ResultVoid());
    }
    ResultVoid closeBus() override {
        calls.push_back("closeBus");
        return closeBusAnswer.value_or(ResultVoid());
    }
    ResultString getDeviceState(DeviceDescriptor&) override { return ResultString("OPERATIONAL", false); }
    ResultVoid setDeviceState(DeviceDescriptor&, std::string const& state) override {
        calls.push_back("setDeviceState " + state);
        return ResultVoid();
    }
    void setAdditionalTimeout(DeviceDescriptor const&, uint32_t ms) override { additionalTimeouts.push_back(ms); }
    bool bootloaderWithObject() const override { return withObject; }
    bool carriesObjectAccess(DeviceDescriptor const&) const override { return objectAccess; }
    // Preparing the bootloader's link is an exchange of its own on a network bus (pings, ARP entries).
    bool beginBootloaderCommunication(DeviceDescriptor& d) override {
        if (endMet("begin bootloader communication")) return false;
        return IBusHardware::beginBootloaderCommunication(d);
    }

    ResultVoid openDeviceConnection(DeviceDescriptor& d) override {
        if (endMet("open")) return processEnd::stopped();
        calls.push_back("open");
        FakeDrive& drv = drive(d);
        ++drv.connects;
        ++drv.exchanges;  // an opening is sent, on no link yet
        if (clock != nullptr) clock->now += 1000;
        if (drv.silent) return ResultVoid(CrvErrorCode::CommunicationError, "No answer");
        if (drv.downLeft > 0) {
            --drv.downLeft;
            return ResultVoid(CrvErrorCode::TimeoutError, "No answer");
        }
        if (drv.connectFailures > 0) {
            --drv.connectFailures;
            return ResultVoid(CrvErrorCode::CommunicationError, "No answer");
        }
        ++drv.openLinks;
        drv.linkClosed = false;
        return ResultVoid();
    }
    void closeDeviceConnection(DeviceDescriptor& d) override {
        calls.push_back("close");
        ++operations;
        FakeDrive& drv = drive(d);
        if (drv.openLinks > 0) --drv.openLinks;
        if (linkBus && d.id.getBusHardwareId().equals(*linkBus)) {
            d.id = DeviceId(busHardwareId, d.id.getDeviceId(), d.id.getDescription(), d.id.getExtraId(),
                            d.id.getExtraStringId());
        }
    }
    ResultVoid onDeviceConnect(DeviceDescriptor& d) override {
        calls.push_back("onDeviceConnect");
        if (linkBus) {
            d.id = DeviceId(*linkBus, d.id.getDeviceId(), d.id.getDescription(), d.id.getExtraId(),
                            d.id.getExtraStringId());
        }
        return onDeviceConnectAnswer;
    }
    void onAfterDeviceDisconnection(DeviceDescriptor&) override { calls.push_back("onAfterDeviceDisconnection"); }
    ResultVoid onDeviceDisconnect(DeviceDescriptor& d) override {
        if (onDeviceDisconnectAnswer) return *onDeviceDisconnectAnswer;
        return IBusHardware::onDeviceDisconnect(d);
    }
    void prepareForScanBus() override { calls.push_back("prepareForScanBus"); }
    void stopDeviceSampler(DeviceDescriptor const& d) override {
        calls.push_back("stopDeviceSampler");
        IBusHardware::stopDeviceSampler(d);
        if (duringSamplerStop) {
            // Runs once, as the notification in delivery that the stop waits for.
            std::function<void()> const step = std::move(duringSamplerStop);
            duringSamplerStop = nullptr;
            step();
        }
    }
    void finishScanBus() override { calls.push_back("finishScanBus"); }

    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override {
        int step = 0;
        for (uint32_t address = 1; address <= 8; ++address) {
            ++step;
            ResultVoid const progress = reportScanProgress(callback, found, step * 100 / 8);
            if (progress.hasError()) return progress;
            if (drives.count(address) == 0) continue;
            DeviceDescriptor candidate(DeviceId(busHardwareId, address, ""));
            ResultVoid const tested = testDeviceConnection(known, found, callback, candidate);
            if (tested.getErrorCode() == CrvErrorCode::OperationAborted) return tested;
            if (address == 2 && searchFailure) return *searchFailure;
        }
        return ResultVoid();
    }

    // --- object access ---
    ResultInt readNumber(DeviceDescriptor const& d, OdIndex at) override {
        if (endMet("read " + at.toString())) return ResultInt(processEnd::stopped());
        FakeDrive& drv = drive(d);
        tick(drv);
        if (at == deviceTypeOdIndex) ++drv.deviceTypeReads;
        if (!reachable(drv)) return ResultInt(unreachable(drv));
        if (drv.mode == FakeDrive::Mode::Bootloader) {
            if (at == bootCmd) return ResultInt(executionState(drv));
            if (at == deviceTypeOdIndex && withObject) return ResultInt(protocol::BOOTLOADER_DEVICE_TYPE);
            return ResultInt(CrvErrorCode::TimeoutError, "No answer");
        }
        if (at == bootCmd || at == vmmCmd) {
            int64_t const value = executionState(drv);
            if (value != 0) return ResultInt(value);
        }
        if (at == bootState || at == vmmState) {
            if (drv.statusStuck) return ResultInt(3);
            if (drv.statusIndex < drv.statusSequence.size()) {
                int64_t const status = drv.statusSequence[drv.statusIndex++];
                if ((status == 1 || status == 2) && drv.bootloaderAfterFailedStatus) restart(drv, true);
                return ResultInt(status);
            }
            return ResultInt(0);
        }
        auto const found = drv.numbers.find(at);
        if (found == drv.numbers.end()) return ResultInt(CrvErrorCode::ODDoesNotExist, "No such object");
        return ResultInt(found->second);
    }
    ResultString readString(DeviceDescriptor const& d, OdIndex at) override {
        if (endMet("read " + at.toString())) return ResultString(processEnd::stopped());
        FakeDrive& drv = drive(d);
        tick(drv);
        if (!reachable(drv)) return ResultString(unreachable(drv));
        if (drv.mode == FakeDrive::Mode::Bootloader) return ResultString(CrvErrorCode::TimeoutError, "No answer");
        auto const found = drv.strings.find(at);
        if (found == drv.strings.end()) return ResultString(CrvErrorCode::ODDoesNotExist, "No such object");
        return ResultString(found->second, false);
    }
    ResultArrayByte readBytes(DeviceDescriptor const& d, OdIndex at) override {
        if (endMet("read " + at.toString())) return ResultArrayByte(processEnd::stopped());
        FakeDrive& drv = drive(d);
        tick(drv);
        if (!reachable(drv)) return ResultArrayByte(unreachable(drv));
        if (at == bootData) return ResultArrayByte(drv.bootDataOut);
        if (drv.mode == FakeDrive::Mode::Bootloader) return ResultArrayByte(CrvErrorCode::TimeoutError, "No answer");
        auto const found = drv.byteObjects.find(at);
        if (found == drv.byteObjects.end()) return ResultArrayByte(CrvErrorCode::ODDoesNotExist, "No such object");
        return ResultArrayByte(found->second);
    }
    ResultVoid writeNumber(DeviceDescriptor const& d, int64_t value, OdIndex at, uint32_t bits) override {
        if (endMet("write " + at.toString() + "=" + std::to_string(value))) return processEnd::stopped();
        FakeDrive& drv = drive(d);
        tick(drv);
        if (!reachable(drv)) return unreachable(drv);
        drv.writes.push_back(at.toString() + "=" + std::to_string(value));
        if (drv.mode == FakeDrive::Mode::Bootloader) {
            if (at == bootCmd && value == protocol::PROGRAM_CMD_EXECUTE_BLOCK) return executeBlock(drv);
            return ResultVoid(CrvErrorCode::TimeoutError, "No answer");
        }
        if (at == rebootCmdOd) {
            if (value == protocol::REBOOT_COMMAND_WORD && !drv.rebootIgnored) {
                bool const toBootloader = drv.bootloaderRequested && !drv.bootloaderStartIgnored;
                restart(drv, toBootloader);
                if (drv.rebootWordUnanswered) return ResultVoid(CrvErrorCode::TimeoutError, "No answer");
            }
            return ResultVoid();
        }
        if (at == bootCmd || at == vmmCmd) {
            drv.bootloaderRequested = at == bootCmd && value == protocol::PROGRAM_CMD_START_BOOTLOADER;
            programCommand(drv, at.getSubIndex(), static_cast<uint8_t>(value));
            return ResultVoid();
        }
        drv.numbers[at] = value;
        return ResultVoid();
    }
    ResultVoid writeBytes(DeviceDescriptor const& d, Bytes const& data, OdIndex at) override {
        if (endMet(at == bootData ? blockName(data) : "write " + at.toString())) return processEnd::stopped();
        FakeDrive& drv = drive(d);
        tick(drv);
        if (!reachable(drv)) return unreachable(drv);
        if (at.getIndex() == 0x1F50) {
            if (drv.mode == FakeDrive::Mode::Firmware && drv.linkClosesAtPortion) return closeLink(drv);
            if (drv.mode == FakeDrive::Mode::Firmware && drv.blocksOnlyInBootloader && at == bootData) {
                return ResultVoid(CrvErrorCode::TimeoutError, "No answer");
            }
            if (drv.mode == FakeDrive::Mode::Bootloader) {
                drv.bootDataIn = data;
            } else {
                drv.transfer[at.getSubIndex() % 3] = data;
            }
            return ResultVoid();
        }
        drv.byteObjects[at] = data;
        return ResultVoid();
    }

private:
    bool endMet(std::string const& exchange) {
        if (!endGated) return false;
        if (++asked == endAtExchange) processEnd::begin();
        if (!processEnd::begun()) return false;
        askedAfterTheEnd.push_back(exchange);
        return true;
    }
    static std::string blockName(Bytes const& data) {
        char text[16];
        std::snprintf(text, sizeof text, "block 0x%04X", BootloaderCommandBlock(data).getCommand());
        return text;
    }

    void tick(FakeDrive& drv) {
        ++operations;
        ++drv.exchanges;
        if (drv.openLinks == 0) ++drv.exchangesWithoutLink;
        if (clock != nullptr) clock->now += 1000;
    }
    static bool reachable(FakeDrive const& drv) {
        return !drv.silent && drv.downLeft == 0 && !drv.linkClosed &&
               !(drv.bootloaderSilent && drv.mode == FakeDrive::Mode::Bootloader);
    }
    static ResultVoid unreachable(FakeDrive const& drv) {
        if (drv.linkClosed) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
        return ResultVoid(CrvErrorCode::TimeoutError, "No answer");
    }
    static ResultVoid closeLink(FakeDrive& drv) {
        drv.linkClosed = true;
        return unreachable(drv);
    }

    static int64_t executionState(FakeDrive& drv) {
        if (drv.executionStuck) return 5;
        if (drv.busyLeft > 0) {
            --drv.busyLeft;
            return 5;
        }
        return drv.mode == FakeDrive::Mode::Firmware ? drv.numbers[OdIndex(0x1F51, 1)] : 0;
    }

    void restart(FakeDrive& drv, bool toBootloader) {
        ++drv.reboots;
        drv.mode = toBootloader ? FakeDrive::Mode::Bootloader : FakeDrive::Mode::Firmware;
        drv.bootloaderRequested = false;
        drv.downLeft = drv.neverComesBack || drv.reboots == drv.goneAfterReboot ? 1 << 30 : drv.downAfterReboot;
        drv.numbers[OdIndex(0x1F51, 1)] = drv.bootCmdAfterReboot;
        drv.bootDataOut.clear();
    }

    void programCommand(FakeDrive& drv, uint8_t sub, uint8_t value) {
        drv.busyLeft = drv.executionBusyReads;
        if (value == protocol::PROGRAM_CMD_BEGIN_TRANSFER && sub == 1) {
            drv.openFile = std::string(drv.transfer[1].begin(), drv.transfer[1].end());
            drv.files[drv.openFile].clear();
        } else if (value == protocol::PROGRAM_CMD_BEGIN_TRANSFER && sub == 2) {
            drv.files["program"].clear();
        } else if (value == protocol::PROGRAM_CMD_TAKE_PORTION) {
            Bytes& file = drv.files[sub == 1 ? drv.openFile : std::string("program")];
            file.insert(file.end(), drv.transfer[sub % 3].begin(), drv.transfer[sub % 3].end());
            drv.portions.push_back(drv.transfer[sub % 3].size());
        }
        // Every other command (prepare reboot 0xFF, start bootloader 0x80, close 0x13, 0x10) is taken.
        if (value != protocol::PROGRAM_CMD_PREPARE_REBOOT && value != protocol::PROGRAM_CMD_START_BOOTLOADER) {
            drv.numbers[OdIndex(0x1F51, sub)] = 0;
        } else {
            drv.numbers[OdIndex(0x1F51, sub)] = value;
        }
    }

    Bytes answerData(FakeDrive& drv, uint16_t command) {
        auto put32 = [&](Bytes& out, uint32_t v) {
            bool const le = BootloaderCommandBlock::isLittleEndianProtocol(drv.blockVersion);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (le ? 8 * i : 8 * (3 - i))));
        };
        Bytes out;
        switch (command) {
            case protocol::BL_CMD_GET_VERSION:
                put32(out, drv.productCode);
                put32(out, drv.hardwareWord);
                put32(out, drv.bootloaderVersion);
                out.insert(out.end(), drv.bootloaderBuildId.begin(), drv.bootloaderBuildId.end());
                return out;
            case protocol::BL_CMD_GET_VERSION_2:
                put32(out, drv.hardwareGroup);
                put32(out, drv.bootloaderFieldbus);
                return out;
            case protocol::BL_CMD_SERIAL_NUMBER: {
                out.assign(192, 0xFF);
                Bytes field(28, 0);
                std::copy(drv.serialNumber.begin(), drv.serialNumber.end(), field.begin());
                std::copy(field.begin(), field.end(), out.begin() + 44);
                return out;
            }
            case protocol::BL_CMD_UID:
                return drv.uid;
            default:
                return Bytes{'O', 'K', 'A', 'Y'};
        }
    }

    ResultVoid executeBlock(FakeDrive& drv) {
        BootloaderCommandBlock const request(drv.bootDataIn);
        uint16_t const command = request.getCommand();
        if (drv.linkClosesAtBlock == command) return closeLink(drv);
        drv.blocksExecuted.push_back(command);
        drv.busyLeft = drv.executionBusyReads;
        if (command == protocol::BL_CMD_REBOOT) {
            if (!drv.bootloaderRebootIgnored) restart(drv, false);
            return ResultVoid();
        }
        Bytes data = answerData(drv, command);
        if (drv.failedCommands.count(command) != 0 ||
            (command == protocol::BL_CMD_GET_VERSION && drv.getVersionFailedAnswers > 0)) {
            if (command == protocol::BL_CMD_GET_VERSION) --drv.getVersionFailedAnswers;
            data = Bytes{'F', 'A', 'I', 'L', 'E', 'D'};
        } else if (drv.garbledCommands.count(command) != 0) {
            data = Bytes{'N', 'O', 'P', 'E'};
        }
        auto const as = drv.answeredAs.find(command);
        uint16_t const answered = as == drv.answeredAs.end() ? command : as->second;
        uint16_t const answer = static_cast<uint16_t>(answered ^ protocol::BOOTLOADER_ANSWER_MASK);
        drv.bootDataOut = BootloaderCommandBlock(answer, drv.blockVersion, data).getContent();
        return ResultVoid();
    }
};

// An image for the fake drive: one information block (the product code for a firmware, the hardware group
// for a bootloader), then an erase block and data blocks.
inline Bytes fakeImage(uint16_t infoCommand, uint32_t infoValue, int dataBlocks) {
    using Version = BootloaderCommandBlock::ProtocolVersion;
    Bytes out = BootloaderCommandBlock(infoCommand, Version::V0200,
                                       Bytes{static_cast<uint8_t>(infoValue >> 24), static_cast<uint8_t>(infoValue >> 16),
                                             static_cast<uint8_t>(infoValue >> 8), static_cast<uint8_t>(infoValue)})
                    .getContent();
    for (int i = 0; i < dataBlocks; ++i) {
        Bytes const block = BootloaderCommandBlock(i == 0 ? protocol::BL_CMD_ERASE_SECTOR : 0x1234, Version::V0200,
                                                   Bytes(16, static_cast<uint8_t>(i)))
                                .getContent();
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}
inline Bytes fakeFirmwareImage(int dataBlocks) {
    return fakeImage(protocol::BL_CMD_IMAGE_PRODUCT_CODE, FakeDrive().productCode, dataBlocks);
}
inline Bytes fakeBootloaderImage(int dataBlocks) {
    return fakeImage(protocol::BL_CMD_IMAGE_HARDWARE_GROUP, FakeDrive().hardwareGroup, dataBlocks);
}

// Records every report; refuses the reports named.
class RecordingTransferCallback : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        reports.emplace_back(info, data);
        ++seen[info];
        if (refuse.count(info) != 0 && seen[info] >= refuseAt) {
            return ResultVoid(CrvErrorCode::GeneralError, "stop it");
        }
        return ResultVoid();
    }
    std::vector<int32_t> values(DataTransferInfo info) const {
        std::vector<int32_t> out;
        for (auto const& [i, d] : reports) {
            if (i == info) out.push_back(d);
        }
        return out;
    }
    std::vector<std::pair<DataTransferInfo, int32_t>> reports;
    std::map<DataTransferInfo, int> seen;
    std::set<DataTransferInfo> refuse;
    int refuseAt = 1;
};

class RecordingScanCallback : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
        reports.emplace_back(info, found.size());
        if (info == refuse && ++refused >= refuseAt) return ResultVoid(CrvErrorCode::GeneralError, "enough");
        return ResultVoid();
    }
    std::vector<std::pair<BusScanInfo, size_t>> reports;
    std::optional<BusScanInfo> refuse;
    int refuseAt = 1;
    int refused = 0;
};

}  // namespace crv::test
