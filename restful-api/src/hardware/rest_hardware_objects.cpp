// Object access of the REST bus hardware: one HTTP request per access (two for a number write that is
// read back and compared).

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/canopen_errorcode_util.hpp"
#include "restful-api/src/hardware/rest_hardware.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"
#include "restful-api/src/rest-library/str_utils.hpp"

namespace crv {

namespace {
// Compared with the extended code of a failed read-back in writeNumber, where it turns the failure
// into success.
constexpr uint32_t kWriteOnlyAbort = 0x06010001;
// Reported by writeNumber itself when the value read back differs from the one written, in the
// same extended-code field that carries codes from a response.
constexpr uint32_t kIncompatibleAbort = 0x06040043;

// A drive's number text is the object's bits: 16 digits whose first one is 8 or above are a 64-bit object
// with its top bit set (an unsigned value above the signed range, or a negative signed one), which the
// caller gets as the same 64 bits rather than as a conversion failure.
int64_t objectBits(std::string const& text) {
    // The text is not sign-extended: "FFFFFFFFFFFFFFFE" comes back as -2, but the four digits
    // "FFFF" as 65535, since the width of the object is not known here.
    return static_cast<int64_t>(StrUtils::castHexToInt<uint64_t>(text));
}
}  // namespace

// Tells writeNumber whether to read an object back after writing it. The index alone decides,
// whatever the subindex, and an index that is not listed is verified.
bool RESTHardware::doWorkaroundAndVerify(OdIndex const& index) {
    switch (index.getIndex()) {
        case 0x1003:
        case 0x1010:
        case 0x1011:
        case 0x1F50:
        case 0x1F51:
        case 0x2800:
        case 0x6040:
        case 0x607A: return false;
        default: return true;
    }
}

// A failed request keeps the error code of the response, while an answer that does not parse as a
// number becomes ODTypeMismatch. Narrow negative values arrive as their unsigned bits, so the
// caller has to apply the object's width.
ResultInt RESTHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readNumber() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    const std::string address = addressText(device);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    // The null value makes this request a read; writeBytes passes its text in the same place.
    if (!RESTService::Execute(response, address, odIndex, busOptions, nullptr))
        return ResultInt(response.getErrorCode(), 0, response.getErrorMessage());
    try {
        return ResultInt(objectBits(response.getString()));
    } catch (std::exception const& e) {
        return ResultInt(CrvErrorCode::ODTypeMismatch, 0, e.what());
    }
}

// The answer's text is handed on without a number or byte conversion, so there is no
// ODTypeMismatch path as in the other two reads.
ResultString RESTHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    const std::string address = addressText(device);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    if (!RESTService::Execute(response, address, odIndex, busOptions, nullptr))
        return ResultString(response.getErrorCode(), 0, response.getErrorMessage());
    return ResultString(response.getString(), false);
}

ResultArrayByte RESTHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    const std::string address = addressText(device);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    if (!RESTService::Execute(response, address, odIndex, busOptions, nullptr))
        return ResultArrayByte(response.getErrorCode(), 0, response.getErrorMessage());
    // Only the conversion is guarded here: an exception means that the answer came but does not
    // hold bytes.
    try {
        return ResultArrayByte(response.getByteArray());
    } catch (std::exception const& e) {
        return ResultArrayByte(CrvErrorCode::ODTypeMismatch, 0, e.what());
    }
}

ResultVoid RESTHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                     uint32_t bitLength) {
    log().debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                odIndex.toString(), value);
    // Unsigned arithmetic makes the narrowing below well defined for negative values: -2 written
    // with 16 bits keeps its low bits, 0xFFFE.
    const auto raw = static_cast<uint64_t>(value);
    std::string text;
    uint64_t mask = 0;
    // The width selects both the type the text is made from and the mask for the later comparison;
    // the two must stay in step when a width is added.
    switch (bitLength) {
        case 8: text = StrUtils::castIntToHex<uint8_t>(static_cast<uint8_t>(raw)); mask = 0xFF; break;
        case 16: text = StrUtils::castIntToHex<uint16_t>(static_cast<uint16_t>(raw)); mask = 0xFFFF; break;
        case 32: text = StrUtils::castIntToHex<uint32_t>(static_cast<uint32_t>(raw)); mask = 0xFFFFFFFFu; break;
        case 64: text = StrUtils::castIntToHex<uint64_t>(raw); mask = ~uint64_t{0}; break;
        // An unsupported width ends here, before any request is sent.
        default: {
            const std::string message = fmt::format("{} is not valid bit length.", bitLength);
            log().error(message);
            return ResultVoid(CrvErrorCode::InvalidArguments, message);
        }
    }
    const std::string address = addressText(device);
    try {
        // One service object carries both the write and the read-back.
        RESTService service(address, busOptions);
        RESTResponse response(CrvErrorCode::CommunicationError, "");
        if (!service.Transact(response, odIndex, text.c_str()))
            return ResultVoid(response.getErrorCode(), response.getExErrorCode(), response.getErrorMessage());
        if (!doWorkaroundAndVerify(odIndex)) return ResultVoid();
        if (!service.Transact(response, odIndex, nullptr)) {
            // The write has already succeeded at this point; an object that cannot be read leaves
            // nothing to compare, so the result is success.
            if (response.getErrorCode() == CrvErrorCode::ODInvalidAccess && response.getExErrorCode() == kWriteOnlyAbort)
                return ResultVoid();
            // An error from here on concerns the check, not the write: the drive had accepted the
            // value, so the caller cannot take the object as unchanged.
            return ResultVoid(response.getErrorCode(), response.getExErrorCode(), response.getErrorMessage());
        }
        int64_t readBack = 0;
        try {
            readBack = objectBits(response.getString());
        } catch (std::runtime_error const& e) {
            return ResultVoid(CrvErrorCode::ODTypeMismatch, 0, e.what());
        }
        // Both sides are cut to the written width. For -1 with 16 bits, raw has all 64 bits set
        // while the answer "FFFF" reads as 65535; without the mask they would differ.
        if ((static_cast<uint64_t>(readBack) & mask) == (raw & mask)) return ResultVoid();
        const auto description =
            ErrorCodeUtil::getDesciptionFromErrorCode(static_cast<ErrorCode>(kIncompatibleAbort));
        return ResultVoid(CrvErrorCode::InvalidArguments, kIncompatibleAbort, description.value_or(""));
    } catch (std::exception const& e) {
        log().error(e.what());
        return ResultVoid(CrvErrorCode::GeneralError, 0, e.what());
    }
}

ResultVoid RESTHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) {
    log().debug("calling writeBytes() on device id: {} at index {} with size {}", device.id.toString(),
                odIndex.toString(), data.size());
    if (data.empty()) {
        log().error("No data passed.");
        return ResultVoid(CrvErrorCode::InvalidArguments, "No data passed.");
    }
    // The limit counts the raw bytes, before base64 turns every 3 of them into 4 characters.
    if (data.size() > MAX_WRITE_BYTES) {
        const std::string message = fmt::format("Not more than {} data bytes allowed.", MAX_WRITE_BYTES);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    }
    const std::string address = addressText(device);
    // Kept in a named variable because the request takes a plain pointer into it, which must stay
    // valid until Execute returns.
    const std::string value = StrUtils::encodeBase64(data.data(), data.size());
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    // Unlike writeNumber, nothing is read back: success means only that the request was accepted.
    if (!RESTService::Execute(response, address, odIndex, busOptions, value.c_str()))
        return ResultVoid(response.getErrorCode(), 0, response.getErrorMessage());
    return ResultVoid();
}

}  // namespace crv
