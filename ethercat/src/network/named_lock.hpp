#pragma once

// Locks known by a name rather than by an address: one inside the process (threads compete), one
// between processes (a lock file in the lock folder), and one that is both. An EtherCAT network object
// holds the inter-process kind for its interface from connect to disconnect, so that no other process
// drives the same wire.
//
// Every operation answers a plain error number: 0 success, EBADF not held (or not the owner), EEXIST
// already held, EINVAL an empty or unusable name, ETIME the attempts were used up (or the in-process
// table was busy), ECANCELED the end of the process began while the lock was busy (no pause is taken, and
// no attempt follows, once it has begun), or the errno of a failing file operation. Nothing throws except
// the constructors on an empty name.
//
// The file kind takes its file through crv::InterProcessLock, the one lock-file implementation of the
// system (the USB drive lockers and crv::LockKeeper use it too): the file is opened without following a
// symbolic link and must be a regular file, and the name must be a plain file name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace crv {
class InterProcessLock;
}

namespace platform {
namespace any {

class NamedLockBase {
public:
    // An empty name throws std::invalid_argument("Missing lock name.").
    explicit NamedLockBase(std::string name);
    virtual ~NamedLockBase();
    NamedLockBase(const NamedLockBase&) = delete;
    NamedLockBase& operator=(const NamedLockBase&) = delete;

    // Takes the lock: one try, then up to `attempts` more 1 ms apart. 0 when held.
    virtual int createAndHold(unsigned attempts) = 0;
    // Gives the lock up; EBADF when this object does not hold it.
    virtual int releaseAndClose() = 0;

    const std::string& getName() const { return name; }
    bool isHeld() const { return heldHandle != 0; }

    // The calling thread's errno, or -1 when it is 0.
    static int getLastFail();
    // The pause between two attempts; runs on the plug-in's framework clock (frameworkPauseUsec).
    static void sleepMsec(unsigned ms);
    static uint64_t currentThreadId();

protected:
    std::string name;
    uintptr_t heldHandle = 0;  // 0 while not held
};

// A lock among the threads of this process: a table from name to the owning thread.
class LocalNamedLockBase : public NamedLockBase {
public:
    using NamedLockBase::NamedLockBase;
    ~LocalNamedLockBase() override;
    int createAndHold(unsigned attempts) override;
    // Only the thread that took the lock can give it back (EBADF for any other).
    int releaseAndClose() override;

    // 0 and the owner (the caller) when the name was free; EEXIST when taken; ETIME when the table is busy.
    static int mapNamedLock(uint64_t& owner, const std::string& name);
    static int unmapNamedLock(const std::string& name);

private:
    static std::map<std::string, uint64_t>& namedLocksMap();
    static std::mutex& namedLocksLock();
};

}  // namespace any

namespace posix {

// A lock between processes: an exclusive lock on the file named after the lock in the lock folder
// ("/tmp" unless a test redirects it). The file stays behind after release and is reused.
class FileBasedNamedLock : public any::NamedLockBase {
public:
    explicit FileBasedNamedLock(std::string name);
    ~FileBasedNamedLock() override;
    int createAndHold(unsigned attempts) override;
    int releaseAndClose() override;

private:
    std::unique_ptr<crv::InterProcessLock> fileLock;
};

// Both kinds at once: the in-process part first, then the file; both held or neither.
class AbsoluteFileBasedNamedLock : public FileBasedNamedLock {
public:
    explicit AbsoluteFileBasedNamedLock(std::string name);
    ~AbsoluteFileBasedNamedLock() override;
    int createAndHold(unsigned attempts) override;
    int releaseAndClose() override;

    class InternalLocalNamedLock : public any::LocalNamedLockBase {
    public:
        using any::LocalNamedLockBase::LocalNamedLockBase;
    };

private:
    InternalLocalNamedLock localLock;
};

}  // namespace posix

namespace any {

// A usable lock object of one kind.
template <class Kind>
class NamedLockT : public Kind {
public:
    explicit NamedLockT(std::string name) : Kind(std::move(name)) {}
};

using LocalNamedLock = NamedLockT<LocalNamedLockBase>;
using GlobalNamedLock = NamedLockT<posix::FileBasedNamedLock>;
using AbsoluteNamedLock = NamedLockT<posix::AbsoluteFileBasedNamedLock>;

}  // namespace any
}  // namespace platform
