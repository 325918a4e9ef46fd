// Runs a fuzz target without libFuzzer: every seed file of the seed folder and its subfolders (as
// libFuzzer reads a corpus folder), when one is given (a folder without a file is refused), then a bounded
// number of inputs, each either a seed with a few bytes flipped, cut or inserted, or random bytes of a
// random length, from a fixed random seed so that a failure repeats. Build with CORVANE_LIBFUZZER for
// coverage-guided runs.
//   <driver> [runs] [seed folder]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// As libFuzzer does, an empty input is still handed over at a valid address: a target may pass it on to
// memcpy or memcmp with a length of zero, which a null pointer would make undefined.
int runOne(const std::vector<uint8_t>& input) {
    static const uint8_t none = 0;
    return LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
}

std::vector<std::vector<uint8_t>> readSeeds(const char* folder) {
    std::vector<std::vector<uint8_t>> seeds;
    if (folder == nullptr) return seeds;
    std::vector<std::filesystem::path> files;
    std::error_code error;  // a missing folder holds no file
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file()) files.push_back(entry->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

void mutate(std::vector<uint8_t>& input, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 4) {
        case 0: if (!input.empty()) input[at] = static_cast<uint8_t>(byte(rng)); break;
        case 1: if (!input.empty()) input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: input.resize(at); break;
        default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(byte(rng))); break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    const auto seeds = readSeeds(argc > 2 ? argv[2] : nullptr);
    if (argc > 2 && seeds.empty()) {
        // A target run on nothing but random bytes rarely gets past its input's first checks.
        std::fprintf(stderr, "the seed folder %s holds no file (or is missing)\n", argv[2]);
        return 1;
    }
    for (const auto& seed : seeds) runOne(seed);
    std::mt19937 rng(0xC0FFEE);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1024);
    std::vector<uint8_t> input;
    for (long i = 0; i < runs; ++i) {
        if (!seeds.empty() && i % 4 != 3) {
            input = seeds[static_cast<size_t>(rng() % seeds.size())];
            mutate(input, rng);
        } else {
            input.resize(static_cast<size_t>(length(rng)));
            for (auto& b : input) b = static_cast<uint8_t>(byte(rng));
        }
        runOne(input);
    }
    std::printf("%zu seeds and %ld inputs run\n", seeds.size(), runs);
    return 0;
}
