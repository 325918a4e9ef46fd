// What one object access costs in the codec: building the request, framing it, predicting the answer's
// length, checking the answer and decoding its value.

#include <benchmark/benchmark.h>

#include <vector>

#include "modbus/src/crc_helper.hpp"
#include "modbus/src/decoder.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/message_validator.hpp"

namespace {

using namespace crv;

void BM_NumberRead(benchmark::State& state) {
    const DeviceId device(BusHardwareId(), 1, "");
    // The length field 0x11 (17) counts the unit id and the 16 bytes after it, so the frame has 6
    // + 17 = 23 bytes. Those 16 are 12 bytes of header and 4 of data. The object bytes 0x60, 0x41,
    // 0 have to stay in step with the request built in the loop.
    const std::vector<uint8_t> answerFrame = {0, 0, 0, 0, 0, 0x11, 0, 0x2B, 0x0D, 0, 0, 1, 0x60, 0x41, 0,
                                              0, 0, 0, 4, 0x37, 0x06, 0, 0};
    const ModbusFramePredictor predictor(TransportType::TCP);
    for (auto _ : state) {
        const Message request = MessageBuilder::createReadMessage(OdIndex(0x6041, 0));
        auto frame = ModbusFrameAssembler::assembleFrameBytesFromMessage(request, device, TransportType::TCP);
        benchmark::DoNotOptimize(frame);
        auto length = predictor.predictFrameLength(answerFrame);
        benchmark::DoNotOptimize(length);
        // The message starts after the 7-byte TCP header, at function code 0x2B, whereas the
        // predictor above gets the whole frame. This copy is part of the measured time.
        const Message response(std::vector<uint8_t>(answerFrame.begin() + 7, answerFrame.end()));
        ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response);
        ResultVoid valid = MessageValidator::validateResponse(request, response);
        ResultInt value = Decoder::getSdoValue(response);
        // Keeps the compiler from dropping the calls as unused; the results themselves are not
        // checked.
        benchmark::DoNotOptimize(exception);
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_NumberRead);

void BM_ChunkedWriteRequests(benchmark::State& state) {
    const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        uint16_t offset = 0;
        uint8_t counter = 0;
        size_t sent = 0;
        do {
            Message m = MessageBuilder::createWriteMessageExtended(OdIndex(0x2501, 0), counter++, offset, data);
            // Counts object data only: the header takes 12 bytes, or 13 when bit 0x20 of the third
            // byte is set. The loop ends on this sum, so each message must carry data.
            sent += m.size() - ((m.getData()[2] & 0x20) ? 13 : 12);
            benchmark::DoNotOptimize(m);
        } while (sent < data.size());
    }
    // The rate covers object data, without the message headers.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkedWriteRequests)->Arg(241)->Arg(4096)->Arg(65535);

void BM_Crc16(benchmark::State& state) {
    const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(CrcHelper::calculateCrc16(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(16)->Arg(256);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main().
BENCHMARK_MAIN();
