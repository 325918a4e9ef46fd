// The SDO frame codec: command bytes, fields, expedited values, segment lengths and the bounds checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "canopen/src/canopen_coder.hpp"
#include "canopen/src/canopen_decoder.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

// Checks the encoder and decoder against literal bytes, so a mistake made alike in both cannot
// cancel out. Encoder tests mostly start from a default CanMessage, whose data already holds zero
// bytes, and call setters that change their own bits or bytes in place. Decoder tests mostly build
// frames with sdoFrame, which replaces the data outright and so can make frames shorter than eight
// bytes. Several decoder results also depend on the COB-ID, so a frame needs a fitting identifier
// as well as fitting bytes. Unfit input ends in an exception, an empty optional or a fallback
// value, depending on the method.
CanMessage sdoFrame(uint32_t cobId, std::vector<uint8_t> data) {
    CanMessage message;
    message.cobId = cobId;
    message.data = std::move(data);
    return message;
}

TEST(SdoCoder, ExpeditedWriteFrameFromZeroBytes) {
    CanMessage message;
    Coder::setCommandSpecifier(message, CommandSpecifier::InitiateDownload, true);
    Coder::setSdoNormalTransfer(message, false);
    Coder::setSdoSizeIndicated(message, true);
    Coder::setSdoIndex(message, 0x6040);
    Coder::setSdoSubindex(message, 0);
    Coder::setSdoLength(message, MessageLength::TwoBytes);
    Coder::setSdoData(message, MessageLength::TwoBytes, 0x000F);
    // 0x2B is 0x20 for the download request, 0x08 for two unused data bytes, 0x02 for expedited
    // and 0x01 for size indicated. Four setters share byte 0, so they must keep one another's
    // bits. Index and value go low byte first.
    EXPECT_EQ(message.data, (std::vector<uint8_t>{0x2B, 0x40, 0x60, 0x00, 0x0F, 0x00, 0x00, 0x00}));
}

TEST(SdoCoder, CommandSpecifierCodesByDirection) {
    struct Case {
        CommandSpecifier specifier;
        bool request;
        uint8_t byte;
    };
    // The code sits in the top three bits and its meaning depends on the direction: 0x60 is code
    // 3, which answers a download but requests an upload segment.
    const Case cases[] = {
        {CommandSpecifier::InitiateDownload, false, 0x60}, {CommandSpecifier::UploadSegment, true, 0x60},
        {CommandSpecifier::Abort, true, 0x80},             {CommandSpecifier::Abort, false, 0x80},
        {CommandSpecifier::InitiateUpload, true, 0x40},    {CommandSpecifier::DownloadSegment, true, 0x00},
        {CommandSpecifier::InitiateDownload, true, 0x20},  {CommandSpecifier::BlockDownload, true, 0xC0},
        {CommandSpecifier::BlockUpload, false, 0xC0},      {CommandSpecifier::UploadSegment, false, 0x00},
    };
    for (const auto& c : cases) {
        CanMessage message;
        Coder::setCommandSpecifier(message, c.specifier, c.request);
        EXPECT_EQ(message.data[0], c.byte) << static_cast<int>(c.specifier) << " " << c.request;
        // Read back in the same direction it was written.
        message.cobId = 0x585;
        const auto back = c.request ? Decoder::getCommandSpecifierRequest(message)
                                    : Decoder::getCommandSpecifierResponse(message);
        EXPECT_EQ(back, c.specifier);
    }
    for (int bad : {0, 8, -1}) {
        CanMessage message;
        try {
            Coder::setCommandSpecifier(message, static_cast<CommandSpecifier>(bad), true);
            FAIL() << bad;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "The command specifier " + std::to_string(bad) + " is not implemented or allowed.");
        }
        // Still zero, because a refused specifier must not leave a half-written command byte.
        EXPECT_EQ(message.data[0], 0);
    }
}

TEST(SdoCoder, ToggleLastSegmentAndIndexBounds) {
    CanMessage message;
    Coder::setToggleBit(message, true);
    EXPECT_EQ(message.data[0], 0x10);
    Coder::alternateToggleBit(message);
    EXPECT_EQ(message.data[0], 0x00);
    Coder::alternateToggleBit(message);
    Coder::setLastSegment(message, true);
    // Toggle is bit 4 (0x10) and last segment is bit 0 (0x01); clearing the latter must leave the
    // toggle standing.
    EXPECT_EQ(message.data[0], 0x11);
    Coder::setLastSegment(message, false);
    EXPECT_EQ(message.data[0], 0x10);

    Coder::setSdoIndex(message, 0xFFFF);
    EXPECT_EQ(message.data[1], 0xFF);
    EXPECT_EQ(message.data[2], 0xFF);
    // The parameter is wider than 16 bits, so -1 arrives as such and is refused instead of
    // wrapping to the valid index 0xFFFF.
    for (int32_t bad : {0x10000, -1}) {
        try {
            Coder::setSdoIndex(message, bad);
            FAIL() << bad;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
            EXPECT_EQ(std::string(e.what()),
                      "The index " + std::to_string(bad) + " is outside of the scope from 0x0000 to 0xFFFF");
        }
    }
    EXPECT_EQ(message.data[1], 0xFF);
}

TEST(SdoCoder, ShortFramesAreRefusedUnchanged) {
    CanMessage message;
    message.data = {0x00, 0x11};
    // Byte 1 exists but byte 2 does not, so the length has to be checked before the low byte 0x34
    // is stored, or half an index would remain.
    EXPECT_THROW(Coder::setSdoIndex(message, 0x1234), std::out_of_range);
    EXPECT_EQ(message.data, (std::vector<uint8_t>{0x00, 0x11}));
    message.data = {0x00, 0x11, 0x22};
    EXPECT_THROW(Coder::setSdoSubindex(message, 1), std::out_of_range);
    EXPECT_THROW(Coder::setSdoData(message, MessageLength::OneByte, 1), std::out_of_range);
    EXPECT_EQ(message.data, (std::vector<uint8_t>{0x00, 0x11, 0x22}));
    message.data.clear();
    EXPECT_THROW(Coder::setToggleBit(message, true), std::out_of_range);
    EXPECT_THROW(Decoder::getCommandSpecifierResponse(message), std::out_of_range);
    message.cobId = 0x585;
    message.data = {0x43, 0, 0, 0, 1};
    // 0x43 announces a four-byte value in bytes 4 to 7, but this frame ends after byte 4.
    EXPECT_THROW(Decoder::getSdoValue(message), std::out_of_range);
}

TEST(SdoDecoder, LengthsValuesAndTheSdoWindow) {
    // Bits 2 and 3 count the unused data bytes: 0x4F has 3 there, and 4 - 3 leaves one byte.
    EXPECT_EQ(Decoder::getDataLengthFromMessageInfo(sdoFrame(0x581, {0x4F, 0, 0, 0, 0, 0, 0, 0})), MessageLength::OneByte);
    EXPECT_FALSE(Decoder::getDataLengthFromMessageInfo(sdoFrame(0x701, {0x4F, 0, 0, 0, 0, 0, 0, 0})));
    // 0x42 is expedited but lacks the size bit 0x01, so no length can be given.
    EXPECT_FALSE(Decoder::getDataLengthFromMessageInfo(sdoFrame(0x581, {0x42, 0, 0, 0, 0, 0, 0, 0})));
    // Two bytes are valid, so 0xAA and 0xBB must not leak into the value.
    EXPECT_EQ(Decoder::getSdoValue(sdoFrame(0x585, {0x4B, 0x00, 0x10, 0x00, 0x34, 0x12, 0xAA, 0xBB})), 0x1234);
    // Values are read as unsigned and returned in a wider type, so four 0xFF bytes do not become
    // -1.
    EXPECT_EQ(Decoder::getSdoValue(sdoFrame(0x585, {0x43, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})), 4294967295LL);
    EXPECT_EQ(Decoder::getSdoValue(sdoFrame(0x585, {0x4F, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})), 255);
    try {
        // The missing length that gave an empty optional above is an exception here; 1413 in the
        // text is 0x585 in decimal.
        Decoder::getSdoValue(sdoFrame(0x585, {0x42, 0, 0, 0, 1, 0, 0, 0}));
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(std::string(e.what()).rfind("Message has not data length info: Message[cobId=1413", 0), 0u);
    }
    // Segments count unused bytes in bits 1 to 3: 0x0B holds 5, and 7 - 5 = 2.
    EXPECT_EQ(Decoder::getSdoSegmentedLength(sdoFrame(0x585, {0x0B})), 2);
    EXPECT_EQ(Decoder::getSdoSegmentedLength(sdoFrame(0x585, {0x01})), 7);
    EXPECT_EQ(Decoder::getSdoSegmentedValue(sdoFrame(0x585, {0x0B, 7, 8, 9, 0, 0, 0, 0})), (std::vector<uint8_t>{7, 8}));
    EXPECT_FALSE(Decoder::getIndex(sdoFrame(0x700, {0x40, 1, 2, 3, 0, 0, 0, 0})));
    EXPECT_FALSE(Decoder::getSubindex(sdoFrame(0x700, {0x40, 1, 2, 3, 0, 0, 0, 0})));
    // 0x67F and 0x580 are identifiers at the edges of the accepted window, while 0x700 above lies
    // outside.
    EXPECT_EQ(Decoder::getIndex(sdoFrame(0x67F, {0x40, 0x08, 0x10, 3, 0, 0, 0, 0})), 0x1008);
    EXPECT_EQ(Decoder::getSubindex(sdoFrame(0x580, {0x40, 0x08, 0x10, 3, 0, 0, 0, 0})), 3);
    EXPECT_EQ(Decoder::getCommandSpecifierResponse(sdoFrame(0x585, {0xE0})), CommandSpecifier::None);
    EXPECT_EQ(Decoder::getCommandSpecifierResponse(sdoFrame(0x585, {0x00})), CommandSpecifier::UploadSegment);
}

TEST(SdoDecoder, MessageTypesStatesAndAbortTexts) {
    // 0x41 has the size bit without the expedited bit and 0x22 the reverse; neither gets a type.
    const std::pair<uint8_t, std::optional<SdoMessageType>> types[] = {
        {0x23, SdoMessageType::ExpeditedDownloadRequest}, {0x2F, SdoMessageType::ExpeditedDownloadRequest},
        {0x60, SdoMessageType::DownloadResponse},         {0x80, SdoMessageType::Abort},
        {0x40, SdoMessageType::UploadRequest},            {0x4B, SdoMessageType::ExpeditedUploadResponse},
        {0x41, std::nullopt},                             {0x22, std::nullopt},
    };
    for (const auto& [byte, type] : types) {
        // Requests and responses share 0x605 here, so the type follows from the command byte, not
        // from the identifier's direction.
        EXPECT_EQ(Decoder::getSdoMessageType(sdoFrame(0x605, {byte, 0, 0, 0, 0, 0, 0, 0})), type) << int(byte);
    }
    EXPECT_FALSE(Decoder::getSdoMessageType(sdoFrame(0x57F, {0x60, 0, 0, 0, 0, 0, 0, 0})));

    // The top bit is masked off: 0x85 becomes 0x05, Operational.
    EXPECT_EQ(Decoder::getNmtState(sdoFrame(0x705, {0x85})), NmtState::Operational);
    EXPECT_EQ(Decoder::getNmtState(sdoFrame(0x705, {0x00})), NmtState::Bootup);
    EXPECT_FALSE(Decoder::getNmtState(sdoFrame(0x705, {0x01})));
    // A state frame must be exactly one byte long, even if its first byte is a valid state.
    EXPECT_FALSE(Decoder::getNmtState(sdoFrame(0x705, {0x05, 0x00})));
    EXPECT_FALSE(Decoder::getNmtState(sdoFrame(0x585, {0x05})));

    // The abort code is read low byte first from bytes 4 to 7, here 0x06020000.
    EXPECT_EQ(Decoder::getSdoErrorDescription(sdoFrame(0x585, {0x80, 0, 0, 0, 0x00, 0x00, 0x02, 0x06})),
              "Object does not exist");
    EXPECT_EQ(Decoder::getSdoErrorDescription(sdoFrame(0x585, {0x80, 0, 0, 0, 0x00, 0x00, 0x00, 0x06})),
              "Unkown Error");
    // Low byte first again: 0x7F + 0x01 * 256 = 0x17F.
    EXPECT_EQ(Decoder::getBlockSize(sdoFrame(0x585, {0, 0, 0, 0, 0x7F, 0x01, 0, 0})), 0x17Fu);
    // The top bit is not part of the sequence number, so 0xFF yields 127.
    EXPECT_EQ(Decoder::getBlockSequenceNumber(sdoFrame(0x585, {0xFF})), 0x7F);
}

}  // namespace
}  // namespace crv
