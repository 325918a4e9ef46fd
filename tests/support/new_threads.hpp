#pragma once

// The threads that a test started, as /proc/self/task lists them. A joined thread may still be listed for a
// moment: the join returns once the thread's exit has cleared its id, and the kernel takes the thread's
// entry away only after that. So a test counts the threads started since a moment it chose (those listed
// then, ended or not, never count), and waits for the number it expects, with a bound, rather than reading
// it once.

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace crv::test {

class NewThreads {
public:
    // The threads listed now are the ones that never count.
    NewThreads() : before(listed()) {}

    // How many threads listed at this moment were not listed when the object was made.
    size_t now() const {
        size_t count = 0;
        for (long const id : listed()) count += before.count(id) == 0 ? 1 : 0;
        return count;
    }

    // Waits until `expected` such threads are listed, up to `bound` (a guard against a thread that stays,
    // far beyond the moment that an ended thread stays listed), and answers the last number read:
    // `expected` once it was seen.
    size_t onceAt(size_t expected, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        size_t count = now();
        for (int look = 0; look < 100000 && count != expected && std::chrono::steady_clock::now() < deadline;
             ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            count = now();
        }
        return count;
    }

private:
    static std::set<long> listed() {
        std::set<long> ids;
        for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            ids.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        }
        return ids;
    }

    std::set<long> before;
};

}  // namespace crv::test
