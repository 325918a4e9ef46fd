#pragma once

// The master functions the network runtime calls, gathered in one table of function pointers. The
// runtime never calls the master directly: a network object calls through its table, which is the
// master's own functions unless a test installs a table of its own (to make a call fail the way a
// wire would: a retriable result, a time-out, an abort filed for one thread).

#include <cstddef>
#include <cstdint>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/foe.hpp"

namespace rt {

struct MasterApi {
    int (*allocContext)(ecx_context** out, const char* interfaceName, const char* secondInterfaceName,
                        char* errorText, size_t errorSize);
    int (*freeContext)(ecx_context** context);
    int (*configInit)(ecx_context* context);
    int (*configMapGroup)(ecx_context* context, void* ioMap, uint8_t group);
    bool (*configDc)(ecx_context* context);
    int (*readState)(ecx_context* context);
    int (*writeState)(ecx_context* context, uint16_t slave);
    uint16_t (*stateCheck)(ecx_context* context, uint16_t slave, uint16_t requested, int timeout);
    int (*recoverSlave)(ecx_context* context, uint16_t slave, int timeout);
    int (*sendProcessData)(ecx_context* context);
    int (*receiveProcessData)(ecx_context* context, int timeout);
    int (*brd)(ecx_nic_port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout);
    int (*aprd)(ecx_nic_port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout);
    int (*apwr)(ecx_nic_port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout);
    int (*fpwr)(ecx_nic_port* port, uint16_t adp, uint16_t ado, uint16_t length, void* data, int timeout);
    int (*sdoRead)(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                   int* size, void* buffer, int timeout);
    int (*sdoReadEx)(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                     int* size, void** result, int timeout);
    int (*sdoWrite)(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                    int size, const void* data, int timeout);
    void (*sdoError)(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t abortCode);
    int (*foeWrite)(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int size,
                    const void* data, int timeout);
    int (*foeRead)(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int* size,
                   void* buffer, int timeout);
    bool (*popError)(ecx_context* context, uint64_t key, ec_errort* out);
    bool (*isError)(ecx_context* context, uint64_t key);
    int (*eepromToMaster)(ecx_context* context, uint16_t slave);
    int (*eepromToPdi)(ecx_context* context, uint16_t slave);
    int (*readEepromAp)(ecx_context* context, uint16_t position, uint16_t word, int timeout, uint64_t* value);
    int (*writeEepromAp)(ecx_context* context, uint16_t position, uint16_t word, uint16_t data, int timeout);
    // The OS port's threads: the operational thread is started and ended through these.
    void* (*createAsyncEvent)(async_proc procedure, void* argument, unsigned stackSize, unsigned period, int oneShot,
                              int highPriority);
    int (*freeAsyncEvent)(void* handle);
};

// The master's own functions.
const MasterApi& defaultMasterApi();

}  // namespace rt
