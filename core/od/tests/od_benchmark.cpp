// Figures of the object-dictionary library: loading and assigning a large dictionary, and the folder
// search over a tree of a few hundred files. Run by hand for real figures:
//   build/tests/od_benchmark --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_library_core.hpp"
#include "od_test_support.hpp"

namespace {

using namespace crv;
using test::entryXml;
using test::subEntryXml;

// A dictionary of count entries: VARs, and every fourth one an ARRAY of eight elements, each sub-entry
// with default values for three device variants.
std::string largeDictionary(int count) {
    std::string const defaults = "<defaultValue variant='CVD4-A'>0x10</defaultValue>"
                                 "<defaultValue variant='CVD4-B'>17</defaultValue><defaultValue>0</defaultValue>";
    std::string entries;
    for (int i = 0; i < count; ++i) {
        char index[16];
        std::snprintf(index, sizeof index, "0x%04X", 0x2000 + i);
        if (i % 4 == 0) {
            std::vector<std::string> subEntries(9, subEntryXml("INTEGER32", defaults));
            subEntries[0] = subEntryXml("UNSIGNED8", "<defaultValue>8</defaultValue>", "Highest sub-index supported");
            entries += entryXml(index, "ARRAY", "INTEGER32", subEntries, "Array object");
        } else {
            entries += entryXml(index, "VARIABLE", "UNSIGNED16", {subEntryXml("UNSIGNED16", defaults)}, "Variable object");
        }
    }
    return test::odXml(entries);
}

void quiet() { cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->set_level(spdlog::level::off); }

void BM_LoadAndAssign(benchmark::State& state) {
    quiet();
    int const count = static_cast<int>(state.range(0));
    auto const data = test::bytes(largeDictionary(count));
    test::FakeDevice device;
    for (auto _ : state) {
        OdLibraryCore library(nullptr);
        auto const stored = library.addObjectDictionary(data, "large.xml");
        if (stored.hasError()) {
            state.SkipWithError(stored.getError().c_str());
            break;
        }
        ObjectDictionaryCore assigned(DeviceLink{DeviceHandle(0x10000), &device},
                                      dynamic_cast<ObjectDictionaryCore&>(stored.getResult()));
        benchmark::DoNotOptimize(assigned.findEntry(0x2000));
    }
    state.counters["bytes"] = static_cast<double>(data.size());
    state.counters["time_per_entry"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadAndAssign)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_FolderSearch(benchmark::State& state) {
    quiet();
    int const files = static_cast<int>(state.range(0));
    test::ScratchFolder folder;
    // Ten files per folder, folders three deep; only the last file visited names the firmware, and every
    // other file names the device with another firmware, so each one is parsed up to the text test.
    for (int i = 0; i < files; ++i) {
        int const group = i / 10;
        std::string const path = folder / ("g" + std::to_string(group % 5) + "/h" + std::to_string(group) + "/f" +
                                           std::to_string(1000 + i) + ".xml");
        test::writeFile(path, test::firmwareFile("CVD4-B", i == files - 1 ? "v2" : "v1",
                                                 entryXml("0x2000", "VARIABLE", "UNSIGNED8", {subEntryXml("UNSIGNED8")})));
    }
    for (auto _ : state) {
        OdLibraryCore library(nullptr);
        auto const found = library.findCompatibleObjectDictionary("CVD4-B", "v2", folder.path());
        if (found.hasError()) {
            state.SkipWithError(found.getError().c_str());
            break;
        }
    }
    state.counters["time_per_file"] =
        benchmark::Counter(files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FolderSearch)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
