// The client side of the component-object layer that works without a host: identifiers and their text,
// status texts, the reference-counting helpers, the factory address check and the binding rollback.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/ethernet_api_cli.hpp"
#include "common/function_binder.hpp"
#include "common/usec_timers_api_cli.hpp"

namespace {

// The last group joins all eight Data4 bytes into sixteen digits, without the dash that common
// GUID notation puts after the second byte. Text compared with these strings has to keep that form
// and the upper-case digits.
TEST(InterfaceIdentifiers, TextFormsOfTheSystemIdentifiers) {
    struct Case {
        const IID* iid;
        const char* text;
    };
    const Case cases[] = {
        {&IID_IUnknown, "{00000000-0000-0000-C000000000000046}"},
        {&IID_IFunctionBinder, "{51766B5A-7A68-7462-C0666E6269666446}"},
        {&IID_IMicrosecondTimers, "{51766B5A-7A68-7462-C07573746D000046}"},
        {&IID_IPosixMicrosecondTimers, "{51766B5A-7A68-7462-C07573746D6C7846}"},
        {&IID_INetworkAdapters, "{51766B5A-7A68-7462-C04E494353000046}"},
        {&IID_IEnumNetworkAdapters, "{51766B5A-7A68-7462-C04E4943535F5446}"},
        {&IID_ISocket, "{51766B5A-7A68-7462-C0736F636B657446}"},
        {&IID_IEthernetSocket, "{51766B5A-7A68-7462-C0657468736B7446}"},
    };
    for (const auto& c : cases) EXPECT_EQ(crv::castIIDToString(*c.iid), c.text);
    EXPECT_EQ(crv::castIntToHex(static_cast<uint8_t>(0x0A)), "0A");
    // uint8_t is a character type on common platforms, so a stream would print 65 as a letter. The
    // helper has to widen it first: 65 = 4 * 16 + 1 gives "41".
    EXPECT_EQ(crv::castIntToHex(static_cast<uint8_t>(65)), "41");  // a number, never the character 'A'
    // The width follows the argument's type, not its value: two bytes give four digits, so 0xBE is
    // padded to "00BE".
    EXPECT_EQ(crv::castIntToHex(static_cast<uint16_t>(0xBE)), "00BE");
}

TEST(InterfaceIdentifiers, SameGuidComparesAllBytesAndNulls) {
    IID other = IID_ISocket;
    EXPECT_TRUE(IsSameGUID(&IID_ISocket, &other));
    // Flipping the lowest bit of the second-last byte leaves the first fourteen bytes equal, so a
    // comparison that stops early would still call the two identical.
    other.Data4[6] ^= 1;  // one byte of the tag
    EXPECT_FALSE(IsSameGUID(&IID_ISocket, &other));
    // Two null pointers count as equal and one null as different, so the pointers have to be
    // tested before the bytes are read.
    EXPECT_TRUE(IsSameGUID(nullptr, nullptr));
    EXPECT_FALSE(IsSameGUID(&IID_ISocket, nullptr));
    EXPECT_FALSE(IsSameGUID(nullptr, &IID_ISocket));
}

TEST(StatusTable, ErrnoStatusesAndAccessDenied) {
    // The error number fills the low 16 bits under 0x80070000: EACCES is 13, so the result ends in
    // 0x000D, and 62 ends in 0x003E.
    EXPECT_EQ(static_cast<uint32_t>(cvStatusFromErrno(EACCES)), 0x8007000Du);
    EXPECT_EQ(static_cast<uint32_t>(cvStatusFromErrno(62)), 0x8007003Eu);
    EXPECT_EQ(cvStatusFromErrno(62), CV_E_TIMEOUT);
    // Zero still yields a failure status, so a failed call that left errno at 0 is not reported as
    // success.
    EXPECT_EQ(cvStatusFromErrno(0), CV_E_UNKNOWN_SYSTEM_ERROR);
    // EIO is 5, and the plain formula would give 0x80070005, which is E_ACCESSDENIED. It is mapped
    // to E_FAIL so that an I/O error is not taken for missing rights.
    EXPECT_EQ(cvStatusFromErrno(EIO), E_FAIL);  // never the value of E_ACCESSDENIED
    EXPECT_TRUE(cvIsAccessDenied(E_ACCESSDENIED));
    EXPECT_TRUE(cvIsAccessDenied(cvStatusFromErrno(EPERM)));
    EXPECT_TRUE(cvIsAccessDenied(cvStatusFromErrno(EACCES)));
    EXPECT_FALSE(cvIsAccessDenied(cvStatusFromErrno(98)));
    EXPECT_FALSE(cvIsAccessDenied(E_NOINTERFACE));
}

// Plain error numbers and status values share one parameter. Statuses that carry an error number
// yield the system's text for it, as 0x80080002 does for 2. Some fixed statuses are translated
// first: E_NOINTERFACE reads as ENOSYS. Whatever has no system text falls back to a numbered
// sentence, in hex for a status and in decimal for a plain number.
TEST(PlatformGetErrorText, TextsOfStatusesAndErrorNumbers) {
    char text[256];
    struct Case {
        int32_t value;
        std::string expected;
    };
    const Case cases[] = {
        {0, ""},
        {EACCES, strerrordesc_np(EACCES)},
        {cvStatusFromErrno(EPERM), strerrordesc_np(EPERM)},
        {E_NOINTERFACE, strerrordesc_np(ENOSYS)},
        {E_ACCESSDENIED, strerrordesc_np(EACCES)},
        {cvStatusValue(0x80080002u), strerrordesc_np(2)},   // facility 8
        {E_UNEXPECTED, "OS result 0x8000FFFF."},             // facility 0: no system text
        {cvStatusValue(0x80050002u), "OS result 0x80050002."},
        {40000, "OS error code 40000."},
    };
    for (const auto& c : cases) {
        // Filling the buffer with 'x' removes the previous row's text and its terminator, so the
        // comparison holds only if the call writes its own terminating zero, even for the empty
        // text of value 0.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(PlatformGetErrorText(c.value, text, sizeof text), S_OK) << c.value;
        EXPECT_EQ(std::string(text), c.expected) << c.value;
    }
}

TEST(PlatformGetErrorText, RefusesUnusableBuffers) {
    char text[64] = "old";
    EXPECT_EQ(PlatformGetErrorText(EACCES, nullptr, 64), E_POINTER);
    EXPECT_EQ(PlatformGetErrorText(EACCES, text, 0), E_INVALIDARG);
    // Both refusals come before any write, so the old content survives. The size refusals below
    // differ: they leave an empty string.
    EXPECT_STREQ(text, "old");
    // A non-empty text needs a buffer of at least 32 bytes whatever its length; 31 is refused
    // although the EIO text is shorter.
    EXPECT_EQ(PlatformGetErrorText(EIO, text, 31), CV_E_INSUFFICIENT_BUFFER);  // even for a short text
    EXPECT_STREQ(text, "");
    // Value 0 has an empty text, so one byte for the terminator is enough and the 32-byte minimum
    // does not apply.
    EXPECT_EQ(PlatformGetErrorText(0, text, 1), S_OK);
    // A text longer than the buffer.
    EXPECT_EQ(PlatformGetErrorText(ENOTCONN, text, 32), CV_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(text, "");
}

// A counted object that records its own destruction.
class Counted : public IUnknown {
public:
    // Holds a reference to the test's counter, which must outlive the object because the tests
    // read it after the deletion.
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    // Clears the output before the identifier check, so a refused query leaves null, and counts
    // the new reference before handing the pointer out.
    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsSameGUID(&iid, &IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *object = this;
        return S_OK;
    }
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        // The new count is kept in a local because count_ no longer exists after delete this.
        const uint32_t count = --count_;
        if (count == 0) {
            ++destroyed_;
            delete this;
        }
        return count;
    }
    uint32_t count() const { return count_; }

private:
    // Private, so that a test can't delete the object or put it on the stack; Release() is the one
    // way to end it.
    virtual ~Counted() = default;
    // Starts at 1 for the creator's own reference, which each test has to release itself.
    uint32_t count_ = 1;
    int& destroyed_;
};

TEST(ComPointers, AssignKeepsTheSameObjectAliveAndReleasesTheOld) {
    int destroyed = 0;
    auto* a = new Counted(destroyed);
    auto* b = new Counted(destroyed);
    Counted* target = nullptr;
    EXPECT_EQ(comPtrAssign(&target, a), S_OK);
    EXPECT_EQ(a->count(), 2u);
    // The count goes 2, 3, 2. Releasing first would destroy the object if the target held its last
    // reference.
    EXPECT_EQ(comPtrAssign(&target, a), S_OK);  // the same object: AddRef before Release
    EXPECT_EQ(a->count(), 2u);
    a->Release();
    EXPECT_EQ(comPtrAssign(&target, b), S_OK);  // releases a, the last reference
    EXPECT_EQ(destroyed, 1);
    // Assigning null releases b and answers S_FALSE, a success code, so callers that need an
    // object must compare with S_OK. The template argument is spelled out because nullptr gives
    // nothing to deduce it from.
    EXPECT_EQ(comPtrAssign<Counted>(&target, nullptr), S_FALSE);
    EXPECT_EQ(target, nullptr);
    b->Release();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(comPtrAssign<Counted>(nullptr, nullptr), E_POINTER);
}

TEST(ComPointers, QueryAssignWritesTheAnswerAndReleasesThePrevious) {
    int destroyed = 0;
    auto* a = new Counted(destroyed);
    auto* b = new Counted(destroyed);
    IUnknown* target = nullptr;
    EXPECT_EQ(comQIPtrAssign(&target, a, IID_IUnknown), S_OK);
    EXPECT_EQ(target, a);
    // A failed query still replaces the target: a drops from 2 to 1 and the target becomes null,
    // so the caller can't go on using the old object by mistake.
    EXPECT_EQ(comQIPtrAssign(&target, b, IID_ISocket), E_NOINTERFACE);  // fails: null, old released
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(comQIPtrAssign(&target, b, IID_IUnknown), S_OK);
    EXPECT_EQ(comQIPtrAssign<IUnknown>(&target, nullptr, IID_IUnknown), S_FALSE);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(b->count(), 1u);
    a->Release();
    b->Release();
    EXPECT_EQ(destroyed, 2);
}

// The rows with a prefix, a blank or a sign are sixteen characters long too, so a length check
// alone would pass them, and strtoull would accept them as numbers. Every character has to be a
// hex digit, and a seventeenth digit is refused while another character may follow.
TEST(FactoryAddress, OnlySixteenHexDigitsNeitherZeroNorAllOnes) {
    struct Case {
        const char* text;
        bool accepted;
        uint64_t value;
    };
    const Case cases[] = {
        {"00007F1234567890", true, 0x00007F1234567890ull},
        {"00007f1234567890", true, 0x00007F1234567890ull},
        {"00007F1234567890;", true, 0x00007F1234567890ull},  // anything but a digit may follow
        {"00007F123456789", false, 0},                       // 15 digits
        {"00007F12345678901", false, 0},                     // 17 digits
        {"0000000000000000", false, 0},
        {"FFFFFFFFFFFFFFFF", false, 0},
        {"0x007F1234567890", false, 0},
        {" 0007F1234567890", false, 0},
        {"-000000000000001", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 1;
        const int32_t status = crv::com::parseFactoryAddress(c.text, value, nullptr);
        EXPECT_EQ(status, c.accepted ? S_OK : E_UNEXPECTED) << c.text;
        // The value is compared for accepted text only; what a refusal leaves in it is not part of
        // the checked contract.
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(FactoryAddress, AnAddressThatIsNotTheHostsFactoryIsRefused) {
    // This program is no host: neither one of its functions nor an unmapped address passes.
    EXPECT_EQ(crv::com::verifyFactoryAddress(reinterpret_cast<uintptr_t>(&PlatformGetErrorText), nullptr), E_UNEXPECTED);
    // A low address like this is normally unmapped on Linux, so the check has to reach its answer
    // without reading through the pointer.
    EXPECT_EQ(crv::com::verifyFactoryAddress(0x1000, nullptr), E_UNEXPECTED);
}

// A binder whose answer for one name is a failure.
class FakeBinder : public IFunctionBinder {
public:
    std::string failing;
    int calls = 0;
    int32_t QueryInterface(const IID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The binder lives on the test's stack, so the counting calls return a constant and never
    // delete it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        ++calls;
        *function = nullptr;
        if (failing == name) return E_NOTIMPL;
        *function = reinterpret_cast<CV_PROC>(&fakeFunction);
        return S_OK;
    }
    static void fakeFunction() {}
};

// The first two rows are already bound when the third fails. Bind() has to clear them again and
// pass on the binder's own status, so that no caller finds a half-filled table.
TEST(FunctionBinding, AFailingRowLeavesNoPointerBound) {
    CV_PROC first = nullptr, second = nullptr, third = nullptr;
    BIND_FUNCTION table[] = {{&first, "first"}, {&second, "second"}, {&third, "third"}};
    FakeBinder binder;
    binder.failing = "third";
    EXPECT_EQ(FunctionBinder::Bind(&binder, table, 3), E_NOTIMPL);
    EXPECT_EQ(binder.calls, 3);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, nullptr);

    binder.failing.clear();
    EXPECT_EQ(FunctionBinder::Bind(&binder, table, 3), S_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(third, nullptr);
    FunctionBinder::Unbind(table, 3);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(third, nullptr);
}

TEST(FunctionBinding, WithoutAHostNothingBindsAndTheStubsAnswerNotDefined) {
    ::unsetenv(cszCvGetClassObject);
    EXPECT_EQ(referenceUsecTimers(), CV_E_NOT_DEFINED);
    EXPECT_EQ(dereferenceUsecTimers(), CV_E_NOT_DEFINED);
    EXPECT_EQ(referenceEthernetAPI(), CV_E_NOT_DEFINED);
    EXPECT_EQ(dereferenceEthernetAPI(), CV_E_NOT_DEFINED);
    USEC_TIME_POINT point{1, 2};
    EXPECT_EQ(startUsecTimer(&point, 10), CV_E_NOT_DEFINED);
    // The return value is a time and has no room for a status, so the unbound stub answers 0.
    EXPECT_EQ(getRelativeTimeAsUsec(), 0u);
    EXPECT_EQ(sleepUsec(10), CV_E_NOT_DEFINED);
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ethernetConnect(&handle, nullptr), CV_E_NOT_DEFINED);
    int32_t count = 7;
    EXPECT_EQ(ethernetRead(nullptr, &point, sizeof point, &count), CV_E_NOT_DEFINED);

    // Starts as a non-null junk pointer, to show that a failed creation overwrites it with null
    // and does not release what was there.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CvCreateInstance(object, IID_ISocket, nullptr), CV_E_NOT_DEFINED);
    EXPECT_EQ(object, nullptr);
}

// Covers the two stages in turn: fifteen digits fail the parsing, while a well-formed address of
// the wrong function passes it and fails the verification.
TEST(FunctionBinding, AnInvalidVariableIsRefused) {
    ::setenv(cszCvGetClassObject, "00007F123456789", 1);
    IUnknown* object = nullptr;
    EXPECT_EQ(CvCreateInstance(object, IID_ISocket, nullptr), E_UNEXPECTED);
    // The address of a function of this program that is not the host's factory.
    char text[32];
    // Zero padding to sixteen digits matters: a shorter text would already fail the parsing, and
    // the verification would not be reached.
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&PlatformGetErrorText)));
    ::setenv(cszCvGetClassObject, text, 1);
    EXPECT_EQ(CvCreateInstance(object, IID_ISocket, nullptr), E_UNEXPECTED);
    EXPECT_EQ(object, nullptr);
    ::unsetenv(cszCvGetClassObject);
}

}  // namespace
