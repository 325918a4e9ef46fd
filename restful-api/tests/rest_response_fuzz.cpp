// The drive's answers as the client decodes them: the status line, the status and body table, and the
// value conversions of a successful read.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "restful-api/src/network/network_types.hpp"
#include "restful-api/src/rest-library/rest_response.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"
#include "restful-api/src/rest-library/str_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool hasBody = (data[0] & 1) != 0;
    std::string answer;
    // Most inputs get a well-formed status line, so that the body table is reached.
    if ((data[0] & 6) != 0) {
        static const char* const statuses[] = {"200", "400", "404", "200"};
        answer = std::string("HTTP/1.0 ") + statuses[data[1] & 3] + " X\r\n";
        if ((data[0] & 8) != 0) answer += "\"";
    }
    answer.append(reinterpret_cast<const char*>(data + 2), size - 2);
    std::istringstream stream(answer);
    crv::RESTResponse response(crv::CrvErrorCode::CommunicationError, "");
    unsigned status = 0;
    if (crv::RESTService::parseStatusLine(stream, status, response)) response.processResponse(hasBody, status, stream);
    if (response.isSuccess()) {
        try {
            (void)crv::StrUtils::castHexToInt<int64_t>(response.getString());
        } catch (std::exception const&) {
        }
        try {
            (void)response.getByteArray();
        } catch (std::exception const&) {
        }
    }
    // The address texts of the ARP table go through the same kind of parser.
    uint32_t address = 0;
    crv::Ipv4::convertStrToIpv4(address, answer.c_str());
    crv::PhysicalAddress mac(answer.c_str());
    (void)mac.asString();
    return 0;
}
