// Bootloader commands of the REST bus hardware over the UDP bootloader link, and file uploads (images and
// Strix programs) as HTTP file posts.

#include <spdlog/spdlog.h>

#include "common/ethernet_api_cli.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/kernel_arp_table.hpp"
#include "restful-api/src/hardware/rest_hardware.hpp"
#include "restful-api/src/network/arp_table.hpp"
#include "restful-api/src/network/network_device_id.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"

namespace crv {

namespace {
constexpr char kNoNetwork[] = "No network interface selected.";
constexpr uint32_t kLastOldBootloader = 0x4FFFF;
}  // namespace

ResultVoid RESTHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                          BootloaderCommandBlock const& command, uint32_t timeoutMs,
                                                          bool waitForExecution) {
    if (!checkSelectedNetwork("sendBootloaderCmdWithoutResponse"))
        return ResultVoid(CrvErrorCode::InvalidOperation, kNoNetwork);
    try {
        return exchangeBootloaderCmd(device, command, waitForExecution ? timeoutMs : 0, nullptr);
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
}

ResultBootloaderCommandBlock RESTHardware::sendBootloaderCmd(DeviceDescriptor const& device,
                                                             BootloaderCommandBlock const& command, uint32_t timeoutMs) {
    if (!checkSelectedNetwork("sendBootloaderCmd")) return ResultBootloaderCommandBlock(CrvErrorCode::InvalidOperation, kNoNetwork);
    try {
        std::vector<uint8_t> answer;
        ResultVoid exchanged = exchangeBootloaderCmd(device, command, timeoutMs, &answer);
        if (exchanged.hasError())
            return ResultBootloaderCommandBlock(exchanged.getErrorCode(), exchanged.getExErrorCode(), exchanged.getError());
        return ResultBootloaderCommandBlock(BootloaderCommandBlock(answer));
    } catch (std::exception const& e) {
        return ResultBootloaderCommandBlock(CrvErrorCode::GeneralError, e.what());
    }
}

// A bootloader reached by the drive's MAC through the neighbour table hears the link's datagrams only while a
// link binds an address to that MAC, and a drive named by its MAC alone keeps no address of the link's in its
// device id: a command sent while no link of the drive is open (the reboot that ends an upload, or one from
// the bootloader) goes through a link of its own, which its end lets go of again. A process that may not
// change the table could open no such link: its command goes to the device id's address, as it does where
// the bootloader answers at the drive's address, and answers there; the host sends it to the MAC that the
// table binds that address to, so for an id with a MAC it goes only where the table binds the address to no
// other device (a link of another program's may bind it to another drive's MAC), as a link would refuse.
ResultVoid RESTHardware::exchangeBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                               uint32_t timeoutMs, std::vector<uint8_t>* answer) {
    DeviceId id = device.id;
    NetworkDeviceId link(id);
    const bool direct = ethernetApiStatus == 0;
    Ipv4 open;
    const PhysicalAddress mac = link.getPhysicalAddress();
    const PhysicalAddress& adapterMac = selectedNetworkInterface->physicalAddress;
    const bool withoutLink = !direct && bootloaderReachedByMac(device) && !mac.empty() &&
                             !NetworkDeviceId::findIpv4FromPhysicalAddress(open, mac, adapterMac);
    const bool ownLink = withoutLink && KernelArpTable::mayChange();
    if (ownLink) {
        ResultVoid begun = link.beginBootloaderCommunication(true, false);
        if (begun.hasError()) return begun;
    } else if (withoutLink && link.getIp().getType() != Ipv4::TYPE_NONE) {
        ResultVoid const free = ArpTable::refuseOtherBinding(link.getIp(), mac, *selectedNetworkInterface);
        if (free.hasError()) {
            log().error("The bootloader command for the device {} is not sent: {}", device.id.toString(),
                        free.getError());
            return free;
        }
    }
    ResultVoid exchanged =
        link.transactUdpRequest(direct, *selectedNetworkInterface, BOOTLOADER_PORT, command.getContent(), timeoutMs, answer);
    if (ownLink) (void)link.endBootloaderCommunication();
    return exchanged;
}

bool RESTHardware::bootloaderReachedByMac(DeviceDescriptor const& device) {
    return !device.stateInfo.bootloaderVersion || *device.stateInfo.bootloaderVersion <= kLastOldBootloader;
}

bool RESTHardware::rawFramesPossible() {
    if (ethernetApiStatus == 1) ethernetApiStatus = referenceEthernetAPI();
    return ethernetApiStatus == 0;
}

// A bootloader reached by the drive's MAC takes the link's requests as raw frames, or else at an address
// that a static ARP entry binds to the MAC.
bool RESTHardware::beginBootloaderCommunication(DeviceDescriptor& device) {
    if ((device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE) != 0) {
        log().warn("Bootloader communication already started for the device {}.", device.id.toString());
        return false;
    }
    bool prepare = false;
    bool raw = false;
    if (bootloaderReachedByMac(device)) {
        prepare = true;
        raw = rawFramesPossible();
    }
    ResultVoid begun;
    try {
        begun = NetworkDeviceId(device.id).beginBootloaderCommunication(prepare, raw);
    } catch (std::exception const& e) {
        begun = ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
    if (begun.hasError()) {
        if (!processEnd::isStop(begun) && !(begun.getErrorCode() == CrvErrorCode::BusUnavailable &&
                                            begun.getError() == "The network interface does not exist.")) {
            log().error("Failed to prepare bootloader communication for device {}. Error code: {}, error message: "
                        "\"{}\", extended error code: {}.",
                        device.id.toString(), static_cast<int32_t>(begun.getErrorCode()), begun.getError(),
                        begun.getExErrorCode());
        }
        return false;
    }
    return IBusHardware::beginBootloaderCommunication(device);
}

bool RESTHardware::endBootloaderCommunication(DeviceDescriptor& device) {
    if ((device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE) == 0) {
        log().warn("Bootloader communication has not started for the device {}.", device.id.toString());
        return false;
    }
    ResultVoid ended;
    try {
        ended = NetworkDeviceId(device.id).endBootloaderCommunication();
    } catch (std::exception const& e) {
        ended = ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
    if (ended.hasError()) {
        log().warn("Failed to finalize bootloader communication for device {}. Error code: {}, error message: "
                   "\"{}\", extended error code: {}.",
                   device.id.toString(), static_cast<int32_t>(ended.getErrorCode()), ended.getError(),
                   ended.getExErrorCode());
    }
    return IBusHardware::endBootloaderCommunication(device);
}

// A firmware or bootloader upload to a drive whose bootloader is reached by its MAC reboots the drive into
// that bootloader before the link is set up. A process that can neither send raw frames nor set the ARP
// entry would find that out only then, and leave the drive in its bootloader, which it could not bring back:
// such an upload is refused before anything is sent, and the drive stays in its firmware. That holds for a
// bootloader that would have answered at the drive's address too, which is not known before the reboot.
ResultVoid RESTHardware::btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                    std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                                    bool uploadBootloader, bool uploadFirmware) {
    if (bootloaderReachedByMac(device) && !rawFramesPossible()) {
        if (ResultVoid const allowed = ArpHelper::mayChangeTable(); allowed.hasError()) {
            log().error("The upload to the device {} is refused before anything is sent: reaching its bootloader "
                        "needs raw frames or a change of the neighbour table, and this process may do neither ({})",
                        device.id.toString(), allowed.getError());
            return TransferCallback::refusedBeforeSending(callback, allowed);
        }
    }
    return IBusHardware::btFwUpload(device, bootloader, firmware, callback, uploadBootloader, uploadFirmware);
}

ResultVoid RESTHardware::uploadFwData(DeviceDescriptor const& device, std::string const& fileName,
                                      std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) {
    log().debug("calling uploadFwData({},  {}, dataSize = {})", device.id.toString(), fileName, data.size());
    const std::string address = addressText(device);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    if (!RESTService::Execute(response, address, fileName, data, callback, busOptions))
        return ResultVoid(response.getErrorCode(), 0, response.getErrorMessage());
    return ResultVoid();
}

ResultVoid RESTHardware::strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                                     CrvDataTransferCallback* callback) {
    log().debug("RESTHardware({})::strixUpload({}, {} byte(s))", busHardwareId.toString(), device.id.getDeviceId(),
                program.size());
    if (callback != nullptr) {
        ResultVoid init = callback->callback(DataTransferInfo::Init, 0);
        if (init.hasError()) return init;
    }
    if (program.empty()) {
        log().error("No data passed.");
        return TransferCallback::refusedBeforeSending(callback,
                                                      ResultVoid(CrvErrorCode::InvalidArguments, "No data passed."));
    }
    ResultVoid step = writeNumber(device, 0, strixControlOd, 32);
    if (step.hasError()) return step;
    step = writeNumber(device, 0, stopMotorCmd, 16);
    if (step.hasError()) return step;
    step = doReboot(device, callback);
    if (step.hasError()) return step;
    const std::string address = addressText(device);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    if (!RESTService::Execute(response, address, STRIX_FILE_NAME, program, callback, busOptions))
        return ResultVoid(response.getErrorCode(), 0, response.getErrorMessage());
    log().debug("finished");
    if (callback != nullptr) callback->callback(DataTransferInfo::Finished, 0);
    return ResultVoid();
}

}  // namespace crv
