// Prints the cost of one trivial accessor call made in C++, in nanoseconds, for the binding's benchmark to
// compare with the same call made from Python.

#include <chrono>
#include <cstdio>

#include "core/corvane_accessor_core.hpp"

int main() {
    crv::CorvaneAccessorCore core;
    crv::CorvaneAccessor& accessor = core;
    const crv::BusHardwareId busId("bench", "bench", "bench", "bench");
    constexpr int calls = 200000;
    int errors = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int call = 0; call < calls; ++call) {
        errors += accessor.getProtocolSpecificAccessor(busId).hasError() ? 1 : 0;
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    std::printf("%.3f\n", elapsed.count() / calls);
    return errors == calls ? 0 : 1;
}
