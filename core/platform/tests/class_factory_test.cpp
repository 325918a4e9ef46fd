// The host's registry and class factory: publication, look-up, the objects' reference counting and
// interface queries, and the function look-up by name.

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/ethernet_socket.hpp"
#include "common/network_adapters.hpp"
#include "common/socket_interface.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"

namespace {

using crv::ComPtr;

class ClassFactory : public ::testing::Test {
protected:
    // Runs before each test, so registerHostServices has to bear being called repeatedly in one
    // process.
    void SetUp() override { crv::platform::registerHostServices(); }
};

TEST_F(ClassFactory, PublishesItsAddressAsSixteenUpperCaseDigits) {
    const char* text = std::getenv("CvGetClassObject");
    ASSERT_NE(text, nullptr);
    // Sixteen digits hold a 64-bit address with its leading zeros: 0x7F00 would read
    // 0000000000007F00.
    ASSERT_EQ(std::strlen(text), 16u);
    // strtoull would also take lower-case digits, a sign or a 0x prefix, so the characters are
    // checked on their own.
    for (const char* c = text; *c; ++c) EXPECT_TRUE((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F')) << text;
    EXPECT_EQ(std::strtoull(text, nullptr, 16), reinterpret_cast<uintptr_t>(&CvGetClassObject));
    // The published address is the one a plug-in accepts.
    EXPECT_EQ(crv::com::verifyFactoryAddress(std::strtoull(text, nullptr, 16), nullptr), S_OK);
    // An address off by one must fail, which shows that more than a non-null value is asked for.
    EXPECT_EQ(crv::com::verifyFactoryAddress(std::strtoull(text, nullptr, 16) + 1, nullptr), E_UNEXPECTED);
}

TEST_F(ClassFactory, CreatesEveryRegisteredServiceAndRefusesOthers) {
    const IID* services[] = {&IID_IPosixMicrosecondTimers, &IID_INetworkAdapters, &IID_ISocket, &IID_IEthernetSocket};
    for (const IID* iid : services) {
        IUnknown* object = nullptr;
        EXPECT_EQ(CvGetClassObject(object, *iid, nullptr), S_OK) << crv::castIIDToString(*iid);
        ASSERT_NE(object, nullptr);
        // Release answers 0 only if the factory handed over exactly one reference and kept none
        // for itself.
        EXPECT_EQ(object->Release(), 0u);
    }
    // A near miss of a registered identifier: a look-up that compared only part of it would still
    // find the socket.
    IID almost = IID_ISocket;
    almost.Data4[3] ^= 0x20;  // one byte of the tag
    // The timer object answers IID_IFunctionBinder and IID_IMicrosecondTimers in QueryInterface,
    // yet neither can be created directly: the factory goes by the registered identifier, not by
    // what an object could answer.
    const IID* refused[] = {&almost, &IID_IEnumNetworkAdapters, &IID_IFunctionBinder, &IID_IUnknown,
                            &IID_IMicrosecondTimers};
    for (const IID* iid : refused) {
        // A non-null marker, never dereferenced; it proves that a refusal clears the pointer.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CvGetClassObject(object, *iid, nullptr), E_NOINTERFACE) << crv::castIIDToString(*iid);
        EXPECT_EQ(object, nullptr);
    }
}

// Stand-in creators under identifiers of their own.
const IID IID_TestFailing = {0x51766B5Au, 0x7A68u, 0x7462u, {0xC0, 't', 's', 't', 'f', 'l', 0x00, 0x46}};
const IID IID_TestThrowing = {0x51766B5Au, 0x7A68u, 0x7462u, {0xC0, 't', 's', 't', 't', 'h', 0x00, 0x46}};
const IID IID_TestNoMemory = {0x51766B5Au, 0x7A68u, 0x7462u, {0xC0, 't', 's', 't', 'm', 'm', 0x00, 0x46}};

int32_t failingCreator(IUnknown*& object) {
    object = nullptr;
    // The test expects this very status back from the factory, which shows that a creator's own
    // failure is not replaced by a general one.
    return cvStatusFromErrno(16);
}
int32_t throwingCreator(IUnknown*&) { throw std::runtime_error("broken service"); }
int32_t noMemoryCreator(IUnknown*&) { throw std::bad_alloc(); }
// If this ever took the place of the real socket creator, asking for IID_ISocket would give
// E_FAIL.
int32_t shadowingCreator(IUnknown*& object) {
    object = nullptr;
    return E_FAIL;
}

TEST_F(ClassFactory, CreatorFailuresPassThroughAndExceptionsBecomeStatuses) {
    // Static, so the registrations are made once even if the test is repeated, and outlive the
    // test body.
    static const crv::platform::ClassObjectRegistration failing(IID_TestFailing, &failingCreator);
    static const crv::platform::ClassObjectRegistration throwing(IID_TestThrowing, &throwingCreator);
    static const crv::platform::ClassObjectRegistration noMemory(IID_TestNoMemory, &noMemoryCreator);
    // A second registration of a known identifier is ignored: the first creator stays.
    static const crv::platform::ClassObjectRegistration shadow(IID_ISocket, &shadowingCreator);

    IUnknown* object = nullptr;
    EXPECT_EQ(CvGetClassObject(object, IID_TestFailing, nullptr), cvStatusFromErrno(16));
    // Exceptions must not leave the factory: bad_alloc has a status of its own, and the
    // runtime_error thrown here ends as E_UNEXPECTED.
    EXPECT_EQ(CvGetClassObject(object, IID_TestThrowing, nullptr), E_UNEXPECTED);
    EXPECT_EQ(CvGetClassObject(object, IID_TestNoMemory, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(object, nullptr);
    // SetUp registered the real creator before shadow was constructed, so S_OK shows that the
    // first one was used.
    ASSERT_EQ(CvGetClassObject(object, IID_ISocket, nullptr), S_OK);
    object->Release();
}

TEST_F(ClassFactory, QueryInterfaceAnswersTheObjectsInterfacesWithOneMoreReference) {
    ComPtr<ISocket> socket;
    ASSERT_EQ(CvGetClassObject(socket.out(), IID_ISocket, nullptr), S_OK);
    void* asked = nullptr;
    // asked is a plain pointer, so overwriting it releases nothing: the references from both
    // queries stay counted until the releases below.
    EXPECT_EQ(socket->QueryInterface(IID_IUnknown, &asked), S_OK);
    EXPECT_EQ(asked, socket.get());
    EXPECT_EQ(socket->QueryInterface(IID_ISocket, &asked), S_OK);
    EXPECT_EQ(asked, socket.get());
    EXPECT_EQ(socket->AddRef(), 4u);  // the factory's reference and the two queries
    EXPECT_EQ(socket->Release(), 3u);
    EXPECT_EQ(socket->Release(), 2u);
    // The one reference left belongs to the ComPtr, so the object is still alive for the queries
    // that follow.
    EXPECT_EQ(socket->Release(), 1u);
    asked = reinterpret_cast<void*>(1);
    EXPECT_EQ(socket->QueryInterface(IID_IEnumNetworkAdapters, &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);
    EXPECT_EQ(socket->QueryInterface(IID_ISocket, nullptr), E_POINTER);

    // The timer and raw Ethernet objects are also their function binders.
    ComPtr<IUnknown> timers;
    ASSERT_EQ(CvGetClassObject(timers.out(), IID_IPosixMicrosecondTimers, nullptr), S_OK);
    for (const IID* iid : {&IID_IFunctionBinder, &IID_IMicrosecondTimers, &IID_IPosixMicrosecondTimers}) {
        EXPECT_EQ(timers->QueryInterface(*iid, &asked), S_OK);
        // A successful query adds a reference, which is given back at once so that the loop leaves
        // the count unchanged.
        static_cast<IUnknown*>(asked)->Release();
    }
    ComPtr<IUnknown> ethernet;
    ASSERT_EQ(CvGetClassObject(ethernet.out(), IID_IEthernetSocket, nullptr), S_OK);
    EXPECT_EQ(ethernet->QueryInterface(IID_IFunctionBinder, &asked), S_OK);
    static_cast<IUnknown*>(asked)->Release();
    // The extra interfaces belong to the single class: being a function binder does not make the
    // Ethernet object a timer.
    EXPECT_EQ(ethernet->QueryInterface(IID_IMicrosecondTimers, &asked), E_NOINTERFACE);
}

TEST_F(ClassFactory, GetFunctionMatchesNamesExactly) {
    // The binder has no creator of its own, so the object is requested by its registered
    // identifier and held as IFunctionBinder.
    ComPtr<IFunctionBinder> timers;
    ASSERT_EQ(CvGetClassObject(timers.out(), IID_IPosixMicrosecondTimers, nullptr), S_OK);
    CV_PROC function = nullptr;
    struct Case {
        const char* name;
        int32_t status;
    };
    // The refused names differ from a real one by one capital or a missing last letter, or belong
    // to the other service. An empty and a null name have statuses apart from that of an unknown
    // name.
    const Case cases[] = {
        {"startUsecTimer", S_OK},  {"posixNanoSleep", S_OK}, {"castTimePointToUsec", S_OK},
        {"StartUsecTimer", E_NOTIMPL}, {"startUsecTime", E_NOTIMPL}, {"", E_INVALIDARG}, {nullptr, E_POINTER},
        {"ethernetRead", E_NOTIMPL},
    };
    for (const auto& c : cases) {
        // Reset to a marker for each case; otherwise a null left by an earlier failure could hide
        // a look-up that never writes its result.
        function = reinterpret_cast<CV_PROC>(1);
        EXPECT_EQ(timers->GetFunction(&function, c.name), c.status) << (c.name ? c.name : "(null)");
        // The pointer must be set exactly when the status is S_OK, so a failed look-up has to
        // clear it.
        EXPECT_EQ(function != nullptr, c.status == S_OK) << (c.name ? c.name : "(null)");
    }
    EXPECT_EQ(timers->GetFunction(nullptr, "startUsecTimer"), E_POINTER);

    ComPtr<IFunctionBinder> ethernet;
    ASSERT_EQ(CvGetClassObject(ethernet.out(), IID_IEthernetSocket, nullptr), S_OK);
    for (const char* name : {"ethernetGetLastErrorDesc", "ethernetConnect", "ethernetDisconnect", "ethernetRead",
                             "ethernetWrite"})
        EXPECT_EQ(ethernet->GetFunction(&function, name), S_OK) << name;
}

TEST_F(ClassFactory, ReferenceCountNeverWraps) {
    // A new count stands at 1, its creator's reference, so the first release already brings it to
    // 0.
    crv::platform::IUnknownImpl count;
    bool reachedZero = false;
    EXPECT_EQ(count.releaseReference(reachedZero), 0u);
    EXPECT_TRUE(reachedZero);
    EXPECT_EQ(count.releaseReference(reachedZero), 0u);  // already 0: nothing happens
    // False the second time: an owner that deletes itself on this flag would do so only once.
    EXPECT_FALSE(reachedZero);
    // Counting up from 0 gives 1, so the extra release did not take the count below zero.
    EXPECT_EQ(count.addReference(), 1u);
}

}  // namespace
