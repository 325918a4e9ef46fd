// The REST wire format's own cost: composing a file portion (512 bytes in Base64) and an object write,
// and decoding a number answer and a large byte-array answer. Run by hand for figures.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "restful-api/src/rest-library/rest_command.hpp"
#include "restful-api/src/rest-library/rest_response.hpp"
#include "restful-api/src/rest-library/str_utils.hpp"

namespace {

// The command is built anew in each iteration, so the figure covers its construction as well as
// the first portion's text. In Base64 the 512 bytes are 170 full triples and 2 bytes over, which
// makes 171 groups of 4, or 684 characters.
void BM_FilePortion(benchmark::State& state) {
    const std::vector<uint8_t> data(512, 0xA5);
    for (auto _ : state) {
        crv::RESTCommand command("vmmcode.usr", data, nullptr);
        benchmark::DoNotOptimize(command.makeNextFilePortionCommandText());
    }
}
BENCHMARK(BM_FilePortion);

void BM_ObjectWrite(benchmark::State& state) {
    for (auto _ : state) {
        // The number is turned into its hex text inside the loop, so that conversion is part of
        // the measured cost.
        const std::string value = crv::StrUtils::castIntToHex<uint32_t>(0xCAFEBABE);
        crv::RESTCommand command(crv::OdIndex(0x2500, 4), value.c_str());
        benchmark::DoNotOptimize(command.makeCommandText());
    }
}
BENCHMARK(BM_ObjectWrite);

void BM_NumberAnswer(benchmark::State& state) {
    // The text starts behind the status code, which processResponse gets as its own argument
    // (200).
    const std::string answer = " OK\r\nContent-Type: text/plain\r\n\r\n\"CAFEBABE\"";
    for (auto _ : state) {
        std::istringstream stream(answer);
        crv::RESTResponse response(crv::CrvErrorCode::CommunicationError, "");
        response.processResponse(false, 200, stream);
        benchmark::DoNotOptimize(crv::StrUtils::castHexToInt<int64_t>(response.getString()));
    }
}
BENCHMARK(BM_NumberAnswer);

void BM_ByteAnswer(benchmark::State& state) {
    // Each byte takes two hex digits, so the largest argument, 65535, gives 131070 digits between
    // the quotes.
    const std::string answer = " OK\r\n\r\n\"" + std::string(2 * static_cast<size_t>(state.range(0)), 'A') + "\"";
    for (auto _ : state) {
        std::istringstream stream(answer);
        crv::RESTResponse response(crv::CrvErrorCode::CommunicationError, "");
        response.processResponse(false, 200, stream);
        benchmark::DoNotOptimize(response.getByteArray());
    }
    // The rate counts decoded bytes, not characters of the answer, which has more than twice as
    // many.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ByteAnswer)->Arg(16)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
