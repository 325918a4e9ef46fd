/*
 * Pings the hosts of a network from many tasks at once and collects those that answer. ipScan, on
 * the caller's thread, cuts the range into sub-ranges, starts a task for each, counts finished
 * ones and reports progress; the tasks run scanSubRange, which pings one address after another.
 * Pingers and callback share foundAddresses under its mutex, and both sides poll stopping to end
 * early.
 */
#include "plugin-libs/network/ip_scanner.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "common/library_thread.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/pinger.hpp"

namespace crv {

using boost::asio::ip::address_v4;

IpScanner::IpScanner(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

IpScanner::~IpScanner() = default;

boost::asio::ip::address_v4_range IpScanner::hostRange(boost::asio::ip::network_v4 const& network) {
    const uint32_t address = network.address().to_uint();
    const unsigned prefix = network.prefix_length();
    using Range = boost::asio::ip::address_v4_range;
    if (prefix == 32) return Range(address_v4(address), address_v4(address + 1));
    if (prefix == 31) return Range(address_v4(address), address_v4(address));
    // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    const uint32_t base = address & mask;
    const uint32_t broadcast = base | ~mask;
    return Range(address_v4(base + 1), address_v4(broadcast));
}

std::list<address_v4> IpScanner::ipScan(boost::asio::ip::network_v4 const& network, Callback const& callback) {
    abortScan.store(false);
    const auto range = hostRange(network);
    const unsigned long total = range.end()->to_uint() - range.begin()->to_uint();
    unsigned long done = 0;
    auto current = range.begin();
    const auto end = range.end();
    std::list<std::pair<std::future<void>, unsigned long>> tasks;

    // The callback runs with the mutex held, so a slow one holds up pingers that have a responder
    // to add.
    auto report = [&] {
        if (stopping()) return;
        std::lock_guard<std::mutex> lock(foundAddressesMutex);
        if (callback(foundAddresses, done, total)) {
            abortScan.store(true);
            logger->info("Abort scanning");
        }
    };

    if (current != end) {
        while (true) {
            // Launch.
            while (tasks.size() < MAX_TASKS && !stopping() && current != end) {
                auto subEnd = current;
                unsigned long n = 0;
                // The last sub-range may be shorter: a /22 has 1022 hosts, cut into 256, 256, 256
                // and 254.
                while (subEnd != end && n < SUB_RANGE_SIZE) {
                    ++subEnd;
                    ++n;
                }
                tasks.emplace_back(startLibraryTask(&IpScanner::scanSubRange, this, current, subEnd), n);
                report();
                current = subEnd;
            }
            if (stopping() || current == end) break;
            // Collect.
            bool removed = false;
            for (auto it = tasks.begin(); it != tasks.end();) {
                if (it->first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                    done += it->second;
                    it = tasks.erase(it);
                    removed = true;
                } else {
                    ++it;
                }
            }
            report();
            // Keeps the loop from spinning while all tasks are busy; a task other than the oldest
            // is noticed after 50 ms at the latest.
            if (!removed && !tasks.empty()) tasks.front().first.wait_for(std::chrono::milliseconds(50));
        }
    }
    // Drain.
    while (!tasks.empty()) {
        // Waited for even after an abort, because the tasks use this object's members.
        tasks.front().first.wait();
        done += tasks.front().second;
        report();
        tasks.pop_front();
    }
    std::lock_guard<std::mutex> lock(foundAddressesMutex);
    return foundAddresses;
}

void IpScanner::scanSubRange(boost::asio::ip::address_v4_iterator first, boost::asio::ip::address_v4_iterator last) {
    for (auto it = first; it != last; ++it) {
        if (stopping()) {
            logger->trace("Abort scanning on IP: {}", it->to_string());
            return;
        }
        // Caught per address, so one failing ping does not cost the rest of the sub-range.
        try {
            pingAddress(*it);
        } catch (const std::exception& e) {
            logger->error("Exception during pinging {}: {}", it->to_string(), e.what());
        }
    }
}

bool IpScanner::stopping() const { return abortScan.load() || processEnd::begun(); }

void IpScanner::pingAddress(address_v4 address) {
    boost::asio::io_context ioContext;
    Pinger pinger(ioContext, address, foundAddresses, foundAddressesMutex);
    // Blocks until the context has no work left, so a stop takes effect between two addresses.
    ioContext.run();
}

}  // namespace crv
