// The handler factory's registrations and the service container's records, keyed by device id number.
#include <gtest/gtest.h>

#include <memory>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/can_service_container.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "common/bus_hardware_id.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;

// Runs the handler factory and the service container against a CanMessageDistributor on a fake
// adapter. The factory creates a handler and registers it with the distributor; the container then
// stores an NMT and SDO handler pair under a device id. Removing a record also unregisters its
// handlers, so it needs the same distributor, and the tests follow both sides through the
// distributor's listener count.
class ServiceContainerTest : public ::testing::Test {
protected:
    // Handler and type must name the same kind: static_pointer_cast checks nothing at run time, so
    // a mismatched pair would give a pointer to the wrong class.
    template <class Handler>
    std::shared_ptr<Handler> make(HandlerType type, int32_t node) {
        return std::static_pointer_cast<Handler>(
            CanOpenHandlerFactory::createAndSetDistributor(type, NodeId(node), distributor));
    }

    std::shared_ptr<FakeCanAdapter> adapter = std::make_shared<FakeCanAdapter>();
    std::shared_ptr<CanMessageDistributor> distributor = std::make_shared<CanMessageDistributor>(adapter);
    CanServiceContainer container;
    BusHardwareId busA{"PEAK", "CANopen", "81", "", "PEAK 1"};
    BusHardwareId busB{"IXXAT", "CANopen", "0", "", "Ixxat"};
};

TEST_F(ServiceContainerTest, FactoryRegistersEachKindAtItsCobId) {
    auto nmt = make<NmtHandler>(HandlerType::NmtHandlerType, 5);
    auto sdo = make<SdoHandler>(HandlerType::SdoHandlerType, 5);
    EXPECT_EQ(distributor->getNumberOfListeners(), 2u);
    adapter->setObserver(distributor);
    // 0x705 is 0x700 plus node 5, and the state byte 0x7F reads as pre-operational.
    adapter->receive(test::frame(0x705, {0x7F}));
    adapter->receive(test::frame(0x605, {0x05}));  // a request, not for the handlers
    ASSERT_TRUE(adapter->drain());
    EXPECT_EQ(nmt->getLastReportedState(), NmtState::PreOperational);

    try {
        CanOpenHandlerFactory::createAndSetDistributor(HandlerType::PdoHandlerType, NodeId(5), distributor);
        FAIL();
    } catch (const OstrelException& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidOperation);
        EXPECT_STREQ(e.what(), "CanOpenHandlerFactory: HandlerType::PdoHandlerType not supported");
    }
    // The value 3 gives a null pointer where the PDO kind throws, so a caller has to expect both
    // outcomes.
    EXPECT_EQ(CanOpenHandlerFactory::createAndSetDistributor(static_cast<HandlerType>(3), NodeId(5), distributor),
              nullptr);
    // Neither failed creation left a registration behind.
    EXPECT_EQ(distributor->getNumberOfListeners(), 2u);
}

TEST_F(ServiceContainerTest, RecordsAreFoundByNumberAndRemovedFirstFirst) {
    EXPECT_FALSE(container.getNmthandlerbyDeviceId(DeviceId(busA, 7, "")));
    EXPECT_FALSE(container.getSdoHandlerbyDeviceId(DeviceId(busA, 7, "")));
    // Removing an unknown device does nothing, unlike removing an unknown observer from the
    // distributor, which throws.
    container.removeDevice(DeviceId(busA, 7, ""), distributor);

    auto nmtFirst = make<NmtHandler>(HandlerType::NmtHandlerType, 7);
    auto sdoFirst = make<SdoHandler>(HandlerType::SdoHandlerType, 7);
    // A second pair for the same node is registered beside the first, making four listeners.
    auto nmtSecond = make<NmtHandler>(HandlerType::NmtHandlerType, 7);
    auto sdoSecond = make<SdoHandler>(HandlerType::SdoHandlerType, 7);
    container.addDevice(DeviceId(busA, 7, "first"), nmtFirst, sdoFirst);
    container.addDevice(DeviceId(busB, 7, "second"), nmtSecond, sdoSecond);

    // Another bus and description, the same number: the first record.
    EXPECT_EQ(*container.getSdoHandlerbyDeviceId(DeviceId(busB, 7, "other")), sdoFirst);
    EXPECT_EQ(*container.getNmthandlerbyDeviceId(DeviceId(busA, 7, "")), nmtFirst);
    const auto ids = container.getListOfAllDeviceIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].getDescription(), "first");
    EXPECT_EQ(ids[1].getDescription(), "second");

    container.removeDevice(DeviceId(busA, 7, ""), distributor);
    // Only the first record's two handlers were unregistered, although both records carry the
    // number 7.
    EXPECT_EQ(distributor->getNumberOfListeners(), 2u);
    EXPECT_EQ(*container.getSdoHandlerbyDeviceId(DeviceId(busA, 7, "")), sdoSecond);
    EXPECT_EQ(sdoFirst.use_count(), 1);  // neither the container nor the distributor holds it any more

    // A record whose handlers are no longer registered: the refusal leaves the record in place.
    distributor->removeObserver(nmtSecond);
    // The refusal comes from the distributor, which no longer knows the NMT handler, and passes
    // through the container to the caller.
    EXPECT_THROW(container.removeDevice(DeviceId(busA, 7, ""), distributor), InvalidArgumentException);
    EXPECT_EQ(container.getListOfAllDeviceIds().size(), 1u);
    // The remaining listener is the SDO handler: the removal stopped at the NMT handler before
    // reaching it.
    EXPECT_EQ(distributor->getNumberOfListeners(), 1u);
}

}  // namespace
}  // namespace crv
