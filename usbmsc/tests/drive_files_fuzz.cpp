// Any bytes as the drive's files: INFO.BIN (either layout), INFO.TXT, an answer record of the interface
// file and a USB location text must each give a result or a clean failure, never a crash or an exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usbmsc/src/info_bin_parser.hpp"
#include "usbmsc/src/msc_device_id_utils.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    switch (selector % 4) {
    case 0: {
        // Lengths around the layout limits are the interesting ones: stretch short inputs to them.
        if ((selector & 0x80) != 0 && bytes.size() < 200) bytes.resize(88 + (selector & 0x7F));
        InfoBinData info;
        (void)InfoBinParser::parseInfoBinBytes(bytes, info);
        break;
    }
    case 1: {
        std::string text(bytes.begin(), bytes.end());
        if ((selector & 0x80) != 0) text = "Drive V" + text;
        InfoBinData info;
        try {
            InfoBinParser::parseInfoTxtText(text, "INFO.TXT", info);
        } catch (std::exception const&) {
            // a format error is the parser's clean failure
        }
        break;
    }
    case 2: {
        if ((selector & 0x80) != 0) {
            bytes.resize(OstrelUsbMsc::recordSize);
            bytes[0] = '<';
        }
        (void)OstrelUsbMsc::decodeAnswerRecord(bytes, "1018:01");
        break;
    }
    default: {
        std::string text(bytes.begin(), bytes.end());
        if ((selector & 0x80) != 0) text = "Port_#" + text;
        (void)MscDeviceIdUtils::decodeHubPortInfo(text);
        break;
    }
    }
    return 0;
}
