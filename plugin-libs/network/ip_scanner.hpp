#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v4_range.hpp>
#include <boost/asio/ip/network_v4.hpp>

namespace spdlog {
class logger;
}

namespace crv {

// Sweeps an IPv4 network for hosts that answer ICMP echo: sub-ranges of up to 256 addresses, one task
// (thread) each, at most 64 at a time, one pinger per address.
class IpScanner {
public:
    // Called on the scanning thread under the list's lock with the responders so far, the addresses done
    // and the total; true aborts the sweep. The end of the process aborts it too, without a further call:
    // the caller asks processEnd::begun() when the sweep returns.
    using Callback = std::function<bool(std::list<boost::asio::ip::address_v4> const&, unsigned long, unsigned long)>;

    explicit IpScanner(std::shared_ptr<spdlog::logger> logger);
    virtual ~IpScanner();
    IpScanner(IpScanner const&) = delete;
    IpScanner& operator=(IpScanner const&) = delete;

    std::list<boost::asio::ip::address_v4> ipScan(boost::asio::ip::network_v4 const& network, Callback const& callback);

    // The host addresses of a network: the address itself for /32, none for /31, otherwise from the network
    // address + 1 up to the broadcast address (excluded).
    static boost::asio::ip::address_v4_range hostRange(boost::asio::ip::network_v4 const& network);

    static constexpr unsigned long SUB_RANGE_SIZE = 256;
    static constexpr size_t MAX_TASKS = 64;

protected:
    // One address of a sub-range: one pinger on an I/O context of its own, run until its exchange has
    // ended. Raises what the pinger raises.
    virtual void pingAddress(boost::asio::ip::address_v4 address);

private:
    // Whether the sweep is to stop: the callback asked for it, or the process is ending.
    bool stopping() const;
    void scanSubRange(boost::asio::ip::address_v4_iterator first, boost::asio::ip::address_v4_iterator last);

    std::shared_ptr<spdlog::logger> logger;
    std::list<boost::asio::ip::address_v4> foundAddresses;
    std::mutex foundAddressesMutex;
    std::atomic<bool> abortScan{false};
};

}  // namespace crv
