// Runs a fuzz target without libFuzzer: a bounded number of pseudo-random inputs of random lengths,
// from a fixed seed so that a failure repeats. Build with CORVANE_LIBFUZZER for coverage-guided runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    std::mt19937 rng(0xC0FFEE);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1024);
    std::vector<uint8_t> input;
    for (long i = 0; i < runs; ++i) {
        input.resize(static_cast<size_t>(length(rng)));
        for (auto& b : input) b = static_cast<uint8_t>(byte(rng));
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld inputs run\n", runs);
    return 0;
}
