// Fuzz target of the runtime's PDO tables: a network of one or two slaves with CoE whose I/O map layout
// comes from the first bytes, and whose every SDO answer (the sync manager types, the PDO assignment and
// the mapping entries) is the next piece of the input, or an abort. The runtime reads them into its
// mapping tables while the network goes to SAFE-OP; whatever the answers say, every mapped value lies
// inside the image (reading each back must stay in bounds) and the change ends with a status. The
// operational thread is refused, so no thread is started per input.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace {

struct Model : ecat_test::ScriptedContext {
    uint16_t state = EC_STATE_INIT;
    int count = 1;
    uint8_t outputs[2] = {4, 4};
    uint8_t inputs[2] = {4, 4};
    int extra = 0;  // mapped bytes beyond the slaves' own
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

Model& model() {
    static Model* only = new Model();
    return *only;
}

rt::MasterApi makeApi() {
    rt::MasterApi a = rt::defaultMasterApi();
    ecat_test::bindScriptedContext<&model>(a);
    a.configInit = [](ecx_context*) {
        Model& m = model();
        m.slaveCount = m.count;
        for (int s = 1; s <= m.count; ++s) {
            m.slaves[s] = ec_slave_entry{};
            m.slaves[s].mbxWriteLength = 128;
            m.slaves[s].mbxProtocols = ECT_MBXPROT_COE;
        }
        m.state = EC_STATE_PRE_OP;
        m.slaves[0].state = m.state;
        for (int s = 1; s <= m.count; ++s) m.slaves[s].state = m.state;
        return m.count;
    };
    a.readState = [](ecx_context*) {
        Model& m = model();
        for (int s = 0; s <= m.count; ++s) m.slaves[s].state = m.state;
        return static_cast<int>(m.state);
    };
    a.writeState = [](ecx_context*, uint16_t slave) {
        model().state = model().slaves[slave].state & 0x0F;
        return 1;
    };
    a.stateCheck = [](ecx_context*, uint16_t slave, uint16_t, int) {
        model().slaves[slave].state = model().state;
        return model().state;
    };
    a.brd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* out, int) {
        if (ado == 0x0130 && length >= 2) std::memcpy(out, &model().state, 2);
        return model().slaveCount;
    };
    a.configMapGroup = [](ecx_context*, void* ioMap, uint8_t) {
        Model& m = model();
        auto* map = static_cast<uint8_t*>(ioMap);
        int used = 0;
        for (int s = 1; s <= m.count; ++s) {
            m.slaves[s].outputBytes = m.outputs[s - 1];
            m.slaves[s].outputs = m.outputs[s - 1] > 0 ? map + used : nullptr;
            used += m.outputs[s - 1];
        }
        for (int s = 1; s <= m.count; ++s) {
            m.slaves[s].inputBytes = m.inputs[s - 1];
            m.slaves[s].inputs = m.inputs[s - 1] > 0 ? map + used : nullptr;
            used += m.inputs[s - 1];
        }
        m.groups[0].expectedInputWkc = 1;
        return used + m.extra > 0 ? used + m.extra : 1;
    };
    a.configDc = [](ecx_context*) { return false; };
    a.sendProcessData = [](ecx_context*) { return 0; };
    a.receiveProcessData = [](ecx_context*, int) { return 3; };
    // Every read takes the next piece of the input: a length byte and its bytes; 0xFF (or the end of
    // the input) is an abort of the object.
    a.sdoRead = [](ecx_context*, uint16_t slave, uint16_t index, uint8_t sub, bool, int* size, void* buffer, int) {
        Model& m = model();
        if (m.at >= m.size || m.data[m.at] == 0xFF) {
            ++m.at;
            model().fileSdoAbort(slave, index, sub, 0x06020000);
            return 0;
        }
        const size_t length = std::min<size_t>(m.data[m.at], m.size - m.at - 1);
        const size_t copied = std::min<size_t>(length, static_cast<size_t>(*size));
        std::memcpy(buffer, m.data + m.at + 1, copied);
        *size = static_cast<int>(length);  // as much as the slave announced, which may be more than the buffer
        m.at += 1 + length;
        return 1;
    };
    a.sdoWrite = [](ecx_context*, uint16_t, uint16_t, uint8_t, bool, int, const void*, int) { return 1; };
    // A read of another size than asked for is filed as an abort of the calling thread.
    a.sdoError = [](ecx_context*, uint16_t slave, uint16_t index, uint8_t sub, int32_t code) {
        model().fileSdoAbort(slave, index, sub, code);
    };
    a.eepromToMaster = [](ecx_context*, uint16_t) { return 1; };
    a.eepromToPdi = [](ecx_context*, uint16_t) { return 1; };
    a.createAsyncEvent = [](async_proc, void*, unsigned, unsigned, int, int) -> void* {
        errno = EAGAIN;
        return nullptr;
    };
    return a;
}

const bool environmentSet = !ecat_test::useOwnLockFolder("fuzzpdo").empty();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static ecat_test::VirtualClock clock;
    static const rt::MasterApi api = makeApi();
    crv::setFrameworkClock(&clock);
    Model& m = model();
    m.count = 1 + (data[0] & 1);
    m.outputs[0] = data[1];
    m.inputs[0] = data[2];
    m.outputs[1] = data[3];
    m.inputs[1] = data[4];
    m.extra = (data[0] & 2) != 0 ? data[5] : 0;
    m.data = data + 6;
    m.size = size - 6;
    m.at = 0;
    m.ring.clear();
    {
        rt::EtherCATNetwork network("fuzzpdo0");
        network.setMasterApi(&api);
        if (network.connect().ok()) {
            (void)network.setNetworkToState(EC_STATE_SAFE_OP);
            // Whatever was mapped can be read back; the indices to try come from the answers themselves.
            for (size_t i = 0; i + 4 <= m.size && i < 64; i += 4) {
                uint64_t value = 0;
                const uint16_t index = static_cast<uint16_t>(m.data[i] | m.data[i + 1] << 8);
                (void)network.getInValue(value, static_cast<uint16_t>(1 + (m.data[i + 3] & 1)), index, m.data[i + 2]);
            }
            (void)network.disconnect();
        }
    }
    crv::setFrameworkClock(nullptr);
    return 0;
}
