#include "plugin-libs/network/kernel_arp_table.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "common/os_error.hpp"
#include "common/platform_paths.hpp"
#include "common/process_end.hpp"
#include "common/socket_object.hpp"

namespace crv {

namespace {

constexpr char kArpTable[] = "net/arp";

// Closes the table on every path, also when a visitor throws.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

int KernelArpTable::parseLine(const char* text, Line& line) {
    const int fields = std::sscanf(text, "%31s 0x%x 0x%x %31s %31s %255s\n", line.address, &line.hardwareType,
                                   &line.flags, line.hardwareAddress, line.mask, line.device);
    return fields < 0 ? 0 : fields;
}

int KernelArpTable::read(std::function<bool(Line const&)> const& visit) {
    const std::string path = paths::path(paths::Location::Proc, kArpTable);
    FileCloser table{std::fopen(path.c_str(), "re")};
    if (table.file == nullptr) return errno != 0 ? errno : EIO;
    char text[LINE_SIZE];
    if (std::fgets(text, sizeof text, table.file) == nullptr) return 0;  // the column headings
    while (std::fgets(text, sizeof text, table.file) != nullptr) {
        Line line;
        const int fields = parseLine(text, line);
        if (fields < 4) break;
        if (fields < 6) continue;
        if (!visit(line)) break;
    }
    return 0;
}

int KernelArpTable::change(unsigned long command, arpreq& request, std::shared_ptr<spdlog::logger> const& logger,
                           bool* socketFailed) {
    if (socketFailed != nullptr) *socketFailed = false;
    SocketObject socket(logger);
    ResultVoid step = socket.createObject();
    if (!step.hasError()) step = socket.create(AF_INET, SOCK_DGRAM, 0);
    if (step.hasError()) {
        if (socketFailed != nullptr) *socketFailed = true;
    } else {
        step = socket.control(command, &request);
    }
    if (!step.hasError()) return 0;
    const int error = static_cast<int>(step.getExErrorCode() & 0xFFFF);
    return error != 0 ? error : EIO;
}

// A delete request whose address is of no family the table knows: the kernel looks at the right to
// administer the network before anything else of a change request (EPERM without it), and refuses such an
// address after it (EPFNOSUPPORT) without touching the table. No logger: the refusal that answers the
// question is no fault, and what it means is the caller's to say.
bool KernelArpTable::mayChange() {
    arpreq request{};
    request.arp_pa.sa_family = AF_UNSPEC;
    const int error = change(SIOCDARP, request, nullptr);
    return error != EPERM && error != EACCES;
}

ResultVoid KernelArpTable::lock(InterProcessLock& lock) {
    // tryAcquire answers the end of the process's stop of the attempts (ECANCELED) as the end's stop.
    return lock.tryAcquire(LOCK_NAME, LOCK_ATTEMPTS);
}

ResultVoid KernelArpTable::lockAtTheEnd(InterProcessLock& lock) {
    // A deadline on the end's clock, END_LOCK_WAIT past the end's beginning: a busy machine that stretches
    // the pauses gets fewer attempts, not a longer wait.
    const auto timeIsLeft = [] { return processEnd::leftOfTheEnd(END_LOCK_WAIT).count() > 0; };
    const bool waits = timeIsLeft();
    const ResultVoid locked = lock.tryAcquireWhile(LOCK_NAME, timeIsLeft, InterProcessLock::AtTheEnd::Persist);
    if (locked.hasError() && waits && lock.getLastError() == ETIMEDOUT) {
        processEnd::traceWaitGaveUp("the neighbour table's lock", END_LOCK_WAIT);
    }
    return locked;
}

}  // namespace crv
