// The network runtime's process data, SII EEPROM and complete-access writes over a master replaced by a
// model of one slave: an object dictionary that answers SDO reads (the PDO assignment and mapping
// objects), a process-data image whose outputs are recorded at every exchange, the EEPROM interface
// registers, and the OS port's thread start. PDO mapping tables and their failures, the output counter,
// what goes out in SAFE-OP, in OP and with process data off, an operational thread that cannot start,
// the EEPROM's error paths, and the fall-back of a complete-access write to a plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace {

using rt::EtherCATNetwork;
using rt::StatusCode;

using ecat_test::le;
using ecat_test::VirtualClock;

// Runs the network runtime on a table of master functions that answer from one scripted slave: a
// test sets the slave's answers in fields, calls the network, and reads from other fields what was
// asked or sent. The functions find the slave through a static pointer, so one model at a time is
// in effect. Process data is exchanged on a thread the runtime starts, so the bytes a test shares
// with it are under a mutex and the exchange count is atomic. Tests that wait for this thread use
// the host's clock, the others a virtual one.
const bool lockFolderSet = !ecat_test::useOwnLockFolder("ecatpdo").empty();

// Object 1C12:01 gives 0x1C1201. The sub-index fills the low 8 bits and the index lies above them,
// so two objects never share a key.
uint32_t key(uint16_t index, uint8_t sub) { return static_cast<uint32_t>(index) << 8 | sub; }

// One slave with CoE in a network of one. Its outputs lie at the start of the I/O map, its inputs behind
// them; the mapped size the master reports may differ from their sum.
struct SlaveModel : ecat_test::ScriptedContext {
    // Set by the constructor and set to null by the destructor, not back to the model before. A
    // test that makes a model of its own therefore takes the fixture's model out of effect for
    // good.
    static SlaveModel* current;
    static SlaveModel& scripted() { return *current; }

    // The one state of the slave and of the whole network; the functions below copy it into
    // slaves[0] and slaves[1] when the runtime asks.
    uint16_t state = EC_STATE_INIT;

    // Object dictionary: index << 8 | sub-index to the object's bytes; an object that is missing is
    // aborted with 0x06020000.
    std::map<uint32_t, std::vector<uint8_t>> od;
    uint8_t coeDetails = 0;
    // Complete-access writes are aborted with this code (0: accepted); every write is recorded.
    int32_t completeAccessAbort = 0;
    struct Write {
        uint16_t index;
        uint8_t sub;
        bool completeAccess;
        std::vector<uint8_t> data;
    };
    // In the order of the calls, refused ones included, so a refused write and its repetition both
    // show.
    std::vector<Write> writes;

    // Process data.
    uint32_t outputBytes = 4;
    uint32_t inputBytes = 4;
    int mappedSize = -1;  // -1: outputs + inputs
    // Guards sentOutputs and inputs, which an exchange uses on the operational thread while a test
    // reads the one or replaces the other.
    std::mutex pdMutex;
    std::vector<std::vector<uint8_t>> sentOutputs;
    std::vector<uint8_t> inputs = {0x11, 0x22, 0x33, 0x44};
    // Raised after the outputs are recorded, so a test that sees the new count also finds the
    // entry.
    std::atomic<int> exchanges{0};
    bool threadRefused = false;

    // The EEPROM interface: 2 KiB of SII (0xFF behind it), status word reads from a script (then
    // `idleStatus`), writes to the control register recorded, the word address of every item read, the
    // word writes that fail (1-based count, with `wordFailure`).
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(2048, 0);
    std::vector<uint16_t> itemReads;
    // Taken from the front, one for each read of the status word; a test can so give a few
    // readings first and a lasting one after them.
    std::deque<uint16_t> statusReads;
    uint16_t idleStatus = 0;
    std::vector<uint16_t> controlWrites;
    // Counts the failing write too, so after a failure it is the number of the word that failed.
    int wordWrites = 0;
    int failWordWrite = 0;
    int wordFailure = -7;

    SlaveModel() {
        // Byte address 0x7C is word 0x3E, the size word. 16 x 128 = 2048 agrees with the length of
        // the vector, so the size the runtime works out ends where the model's bytes end.
        eeprom[0x7C] = 15;  // (15 + 1) x 128 bytes
        current = this;
    }
    ~SlaveModel() { current = nullptr; }

    // The usual assignment: 0x1600 to the outputs (sync manager 2), 0x1A00 to the inputs (3).
    void assignPdos(const std::vector<uint32_t>& outputEntries, const std::vector<uint32_t>& inputEntries) {
        // Sub-index 0 holds the number of sync managers, 1 to 4 the type of sync managers 0 to 3.
        // Types 3 and 4 mark outputs and inputs, which is why the assignments follow in 0x1C12 and
        // 0x1C13, the objects of sync managers 2 and 3.
        od[key(0x1C00, 0)] = {4};
        od[key(0x1C00, 1)] = {1};
        od[key(0x1C00, 2)] = {2};
        od[key(0x1C00, 3)] = {3};
        od[key(0x1C00, 4)] = {4};
        od[key(0x1C12, 0)] = {1};
        od[key(0x1C12, 1)] = le(0x1600, 2);
        od[key(0x1C13, 0)] = {1};
        od[key(0x1C13, 1)] = le(0x1A00, 2);
        // An entry packs index, sub-index and bit length: 0x70000110 is 0x7000:01 with 0x10 = 16
        // bits. Sub-index 0 of the mapping object gets the number of entries, and the entries
        // follow from sub-index 1 in the order given, which is also their order in the image.
        for (auto [pdo, entries] : {std::pair{0x1600, outputEntries}, std::pair{0x1A00, inputEntries}}) {
            od[key(static_cast<uint16_t>(pdo), 0)] = {static_cast<uint8_t>(entries.size())};
            for (std::size_t i = 0; i < entries.size(); ++i) {
                od[key(static_cast<uint16_t>(pdo), static_cast<uint8_t>(i + 1))] = le(entries[i], 4);
            }
        }
    }

    // The next exchange copies these bytes into the image. If there are fewer than the slave's
    // input bytes, the rest of the image keeps what it held.
    void setInputs(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(pdMutex);
        inputs = std::move(bytes);
    }

    // Hands out a copy made under the lock, so the caller can go through it while exchanges go on
    // adding entries.
    std::vector<std::vector<uint8_t>> outputsSent() {
        std::lock_guard<std::mutex> lock(pdMutex);
        return sentOutputs;
    }

    // Starts from the default table and replaces the functions the tests need scripted. The
    // lambdas capture nothing and look the model up at each call, so a table answers for whichever
    // model is in effect then, not for the one that was there when it was made.
    static rt::MasterApi api() {
        rt::MasterApi a = rt::defaultMasterApi();
        ecat_test::bindScriptedContext<&SlaveModel::scripted>(a);
        // Finds one slave, already in PRE-OP, with a CoE mailbox so that SDO access is possible.
        // The EEPROM starts out in the slave's hands, which lets the tests see that it is handed
        // back after an access.
        a.configInit = [](ecx_context*) {
            SlaveModel& m = *current;
            m.slaveCount = 1;
            ec_slave_entry& s = m.slaves[1];
            s.mbxWriteLength = 128;
            s.mbxProtocols = ECT_MBXPROT_COE;
            s.coeDetails = m.coeDetails;
            s.eepromAtPdi = 1;
            m.state = EC_STATE_PRE_OP;
            m.slaves[0].state = m.slaves[1].state = m.state;
            return 1;
        };
        a.readState = [](ecx_context*) {
            SlaveModel& m = *current;
            m.slaves[0].state = m.slaves[1].state = m.state;
            return static_cast<int>(m.state);
        };
        // A request takes effect at once. Only the low four bits, the state itself, are kept: a
        // request of 0x12, PRE-OP with the acknowledge bit, leaves 0x02.
        a.writeState = [](ecx_context*, uint16_t slave) {
            SlaveModel& m = *current;
            m.state = m.slaves[slave].state & 0x0F;
            return 1;
        };
        // Answers with the present state without waiting for the one asked for; since writeState
        // has already changed it, no state change times out here.
        a.stateCheck = [](ecx_context*, uint16_t slave, uint16_t, int) {
            SlaveModel& m = *current;
            m.slaves[slave].state = m.state;
            return m.state;
        };
        // Only a read of the AL status register, 0x0130, fills the buffer; a read of another
        // register leaves it as it was. The result is the working counter, one for each slave
        // reached.
        a.brd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* data, int) {
            SlaveModel& m = *current;
            if (ado == 0x0130 && length >= 2) std::memcpy(data, &m.state, sizeof m.state);
            return m.slaveCount;
        };
        // Only sets pointers and sizes and writes nothing into the map. With 3000 bytes each way
        // it reports 6000, and it is for the runtime to judge whether that fits.
        a.configMapGroup = [](ecx_context*, void* ioMap, uint8_t) {
            SlaveModel& m = *current;
            auto* map = static_cast<uint8_t*>(ioMap);
            m.slaves[1].outputBytes = m.outputBytes;
            m.slaves[1].outputs = map;
            m.slaves[1].inputBytes = m.inputBytes;
            m.slaves[1].inputs = map + m.outputBytes;
            m.groups[0].expectedOutputWkc = m.outputBytes > 0 ? 1 : 0;
            m.groups[0].expectedInputWkc = m.inputBytes > 0 ? 1 : 0;
            return m.mappedSize >= 0 ? m.mappedSize : static_cast<int>(m.outputBytes + m.inputBytes);
        };
        a.configDc = [](ecx_context*) { return false; };
        // Nothing to do here: the whole exchange is modelled in receiveProcessData.
        a.sendProcessData = [](ecx_context*) { return 0; };
        a.receiveProcessData = [](ecx_context*, int) {
            SlaveModel& m = *current;
            ec_slave_entry& s = m.slaves[1];
            {
                std::lock_guard<std::mutex> lock(m.pdMutex);
                // Records the outputs as they stand in the image at this exchange, whether or not
                // they changed, so each cycle adds one entry.
                m.sentOutputs.emplace_back(s.outputs, s.outputs + s.outputBytes);
                // The smaller of the two sizes bounds the copy, so neither the model's bytes nor
                // the slave's part of the image is overrun.
                std::memcpy(s.inputs, m.inputs.data(), std::min<std::size_t>(s.inputBytes, m.inputs.size()));
            }
            ++m.exchanges;
            // The working counter of a complete exchange: 2 for outputs taken and 1 for inputs
            // given, so 3 for a slave with both.
            return 2 * m.groups[0].expectedOutputWkc + m.groups[0].expectedInputWkc;
        };
        a.sdoRead = [](ecx_context*, uint16_t slave, uint16_t index, uint8_t sub, bool, int* size, void* buffer, int) {
            SlaveModel& m = *current;
            auto found = m.od.find(key(index, sub));
            if (found == m.od.end()) {
                // Both parts of the answer are needed: the 0 returned says that the read failed,
                // the filed abort says why.
                m.fileSdoAbort(slave, index, sub, 0x06020000);
                return 0;
            }
            // size comes in as the room in the buffer and goes out as the number of bytes copied;
            // a longer object is cut to the room.
            int const n = std::min<int>(*size, static_cast<int>(found->second.size()));
            std::memcpy(buffer, found->second.data(), static_cast<std::size_t>(n));
            *size = n;
            return 1;
        };
        a.sdoError = [](ecx_context*, uint16_t slave, uint16_t index, uint8_t sub, int32_t code) {
            current->fileSdoAbort(slave, index, sub, code);
        };
        a.sdoWrite = [](ecx_context*, uint16_t slave, uint16_t index, uint8_t sub, bool ca, int size, const void* data,
                        int) {
            SlaveModel& m = *current;
            auto const* bytes = static_cast<const uint8_t*>(data);
            // Recorded before the abort is decided, so a refused complete-access write is in the
            // list as well.
            m.writes.push_back({index, sub, ca, std::vector<uint8_t>(bytes, bytes + size)});
            if (ca && m.completeAccessAbort != 0) {
                m.fileSdoAbort(slave, index, sub, m.completeAccessAbort);
                return 0;
            }
            return 1;
        };
        // eepromAtPdi keeps track of who has the EEPROM: 0 for the master, 1 for the slave. The
        // tests expect 1 again after each access, failed ones included.
        a.eepromToMaster = [](ecx_context*, uint16_t slave) {
            current->slaves[slave].eepromAtPdi = 0;
            return 1;
        };
        a.eepromToPdi = [](ecx_context*, uint16_t slave) {
            current->slaves[slave].eepromAtPdi = 1;
            return 1;
        };
        a.aprd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* data, int) {
            SlaveModel& m = *current;
            // 0x0502 is the EEPROM control and status register. Only a read of exactly these two
            // bytes uses up a scripted reading.
            if (ado == 0x0502 && length == 2) {
                uint16_t status = m.idleStatus;
                if (!m.statusReads.empty()) {
                    status = m.statusReads.front();
                    m.statusReads.pop_front();
                }
                std::memcpy(data, &status, 2);
            } else if (ado == 0x0130 && length >= 2) {
                std::memcpy(data, &m.state, 2);
            }
            return 1;
        };
        a.apwr = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* data, int) {
            SlaveModel& m = *current;
            if (ado == 0x0502 && length == 2) {
                uint16_t value = 0;
                std::memcpy(&value, data, 2);
                // The value is recorded and changes nothing in the status, so error bits set in
                // idleStatus stay however often they are cleared.
                m.controlWrites.push_back(value);
            }
            return 1;
        };
        // Hands out 8 bytes whatever item size the status word announces; how many of them count
        // is for the caller to decide. The address counts words, so word 0x10 starts at byte 0x20.
        a.readEepromAp = [](ecx_context*, uint16_t, uint16_t word, int, uint64_t* value) {
            SlaveModel& m = *current;
            m.itemReads.push_back(word);
            *value = 0;
            // Goes from the last byte to the first, so the byte at the lowest address ends up in
            // the lowest 8 bits.
            for (int i = 7; i >= 0; --i) {
                std::size_t const at = 2u * word + static_cast<std::size_t>(i);
                *value = *value << 8 | (at < m.eeprom.size() ? m.eeprom[at] : 0xFF);
            }
            return 1;
        };
        a.writeEepromAp = [](ecx_context*, uint16_t, uint16_t word, uint16_t data, int) {
            SlaveModel& m = *current;
            // The count is raised before it is compared, so 3 fails the third write and 0 never
            // matches. A failing write returns before it touches the EEPROM.
            if (++m.wordWrites == m.failWordWrite) return m.wordFailure;
            m.eeprom[2u * word] = static_cast<uint8_t>(data);
            m.eeprom[2u * word + 1] = static_cast<uint8_t>(data >> 8);
            return 1;
        };
        a.createAsyncEvent = [](async_proc procedure, void* argument, unsigned stack, unsigned period, int oneShot,
                                int high) -> void* {
            // The refusal sets errno as a failed thread start does, and the runtime is expected to
            // report that value. Otherwise the call goes on to the OS port's own function and a
            // real thread starts.
            if (current->threadRefused) {
                errno = EAGAIN;
                return nullptr;
            }
            return createAsyncEvent(procedure, argument, stack, period, oneShot, high);
        };
        return a;
    }
};
SlaveModel* SlaveModel::current = nullptr;

// A network over the model; the framework clock is virtual unless a test runs the operational thread.
class NetworkOverModel : public ::testing::Test {
protected:
    void SetUp() override {
        crv::setFrameworkClock(&clock);
        api = SlaveModel::api();
        network.setMasterApi(&api);
    }
    // The network is disconnected while the model and the table are still there to answer its last
    // calls, and only then is the clock taken back.
    void TearDown() override {
        (void)network.disconnect();
        crv::setFrameworkClock(nullptr);
    }
    // Waits (bounded) until the operational thread has been through `cycles` more exchanges.
    bool waitForCycles(int cycles) {
        // Counts from the present value, not from the start of the test, so cycles that are
        // already over do not shorten the wait.
        int const from = model.exchanges.load();
        // 30000 pauses of 1 ms make at least 30 s before it gives up. The pauses are the host's,
        // whichever framework clock is set.
        for (int i = 0; i < 30000 && model.exchanges.load() < from + cycles; ++i) {  // only against a hang
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return model.exchanges.load() >= from + cycles;
    }

    VirtualClock clock;
    SlaveModel model;
    rt::MasterApi api{};
    // Declared last and so destroyed first: the table, the model and the clock outlive the network
    // that uses them.
    EtherCATNetwork network{"pdo0"};
};

// ---------------------------------------------------------------------------------------------------
// Mapping tables

TEST(PdoMappingTables, OutputCounterCountsOnlyChangesAndSentOnesAreSynchronized) {
    // Filled with 0xEE so that the zeroing done by addMapping shows.
    std::vector<uint8_t> image(16, 0xEE);
    rt::TxPdoMappingMap outputs;
    // The last byte of an entry is its length: 0x20 = 32 bits take bytes 0 to 3, and 0x10 = 16
    // bits take bytes 4 and 5, which gives the 4 + 2 = 6 bytes checked below.
    ASSERT_TRUE(outputs.addMapping(1, 0x70000120, image.data()));
    ASSERT_TRUE(outputs.addMapping(1, 0x70000210, image.data() + 4));
    EXPECT_FALSE(outputs.addMapping(1, 0x70000108, image.data() + 8)) << "one entry per object";
    EXPECT_EQ(image[0], 0) << "a new mapping starts at 0";
    EXPECT_EQ(outputs.getValueSize(1, 0x7000, 1), 4u) << "the first entry stays";
    EXPECT_EQ(outputs.getAllValuesSize(), 6u);
    EXPECT_TRUE(outputs.isPartOfMapping(1, 0x7000, 2));
    EXPECT_FALSE(outputs.isPartOfMapping(2, 0x7000, 2)) << "another slave's object";
    EXPECT_FALSE(outputs.isPartOfMapping(1, 0x7000, 3));

    struct Case {
        const char* what;
        uint16_t index;
        uint8_t sub;
        uint64_t value;
        uint32_t bits;
        int32_t result;
        bool changes;
    };
    // The cases run in this order on one map, each from the value the case before left. The 8-bit
    // 0x99 replaces the whole of 0x12345678, not just its low byte, as the check for 0x99 after
    // the loop shows. The 32-bit 1 for the 16-bit object is refused rather than cut: the object
    // holds 0, so a cut value would have counted as a change.
    const Case cases[] = {
        {"a new value", 0x7000, 1, 0x12345678, 32, 0, true},
        {"the value held", 0x7000, 1, 0x12345678, 32, 0, false},
        {"narrower than the mapping", 0x7000, 1, 0x99, 8, 0, true},
        {"the same after the cut to the mapping", 0x7000, 1, 0xFFFFFFFF00000099ull, 64, 7, false},
        {"wider than the mapping", 0x7000, 2, 0x1, 32, 7, false},
        {"a bit length without a size", 0x7000, 1, 0x1, 24, 11, false},
        {"a bit length above 255, even unmapped", 0x7777, 1, 0x1, 300, 11, false},
        {"an object not mapped", 0x7777, 1, 0x1, 32, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t const before = outputs.getUpdateCounter();
        // A value the call has to overwrite: without a change the counter comes back as 0, not
        // untouched.
        uint32_t counter = 0xDEAD;
        EXPECT_EQ(outputs.setOutValue(counter, 1, c.index, c.sub, c.value, c.bits), c.result);
        if (c.changes) {
            EXPECT_NE(counter, 0u);
            EXPECT_EQ(counter, outputs.getUpdateCounter());
            EXPECT_NE(counter, before);
        } else {
            EXPECT_EQ(counter, 0u);
            EXPECT_EQ(outputs.getUpdateCounter(), before);
        }
    }
    EXPECT_EQ(outputs.findPdoMapping(1, 0x7000, 1)->getValue(), 0x99u);

    // A cycle that took a counter which another change has passed leaves the newer change pending.
    uint32_t taken = outputs.getUpdateCounter();
    uint32_t newer = 0;
    ASSERT_EQ(outputs.setOutValue(newer, 1, 0x7000, 2, 0xABCD, 16), 0);
    // The counter has moved on since it was taken, so this leaves it alone. Only the call with the
    // present value sets it to 0, which stands for nothing pending.
    outputs.synchronizeUpdateCounter(taken);
    EXPECT_EQ(outputs.getUpdateCounter(), newer);
    outputs.synchronizeUpdateCounter(newer);
    EXPECT_EQ(outputs.getUpdateCounter(), 0u);

    // Makes a change first, so that clear() has a pending counter to reset.
    ASSERT_EQ(outputs.setOutValue(newer, 1, 0x7000, 2, 0x1, 16), 0);
    outputs.clear();
    EXPECT_EQ(outputs.getUpdateCounter(), 0u);
    EXPECT_TRUE(outputs.empty());
}

TEST_F(NetworkOverModel, MappingsArePreparedFromTheAssignmentOrRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::vector<uint32_t> outputs;
        std::vector<uint32_t> inputs;
        int mappedSize;
        uint8_t syncManagers;
        const char* missing;  // an object the slave does not have (index << 8 | sub as text), or none
        StatusCode code;
        const char* message;
    };
    // The last byte of an entry decides the first two cases: 0x01 is 1 bit and 0x18 is 24. In the
    // third, the inputs need 4 + 4 = 8 bytes where the slave has 4, so the second entry finds no
    // room. In the fourth, 4 + 4 = 8 bytes stand against a reported 12. The last two take one
    // object away after the dictionary is filled.
    const Case cases[] = {
        {"a 1-bit entry", {0x70000120}, {0x60000101}, -1, 4, nullptr, StatusCode::GeneralError,
         "1 is invalid or unsupported PDO mapping bit length."},
        {"a 24-bit entry", {0x70000118}, {0x60000120}, -1, 4, nullptr, StatusCode::GeneralError,
         "24 is invalid or unsupported PDO mapping bit length."},
        {"entries beyond the image", {0x70000120}, {0x60000120, 0x60000220}, -1, 4, nullptr,
         StatusCode::GeneralError, "Unexpected value size 4 for PDO mapping."},
        {"a mapped size other than the slaves' bytes", {0x70000120}, {0x60000120}, 12, 4, nullptr,
         StatusCode::ProtocolError,
         "Failed to configure PDO. The sum of input 4 byte(s) and output 4 byte(s) does not match to the "
         "mapping size of 12 byte(s)."},
        {"an assignment object missing", {0x70000120}, {0x60000120}, -1, 4, "1C13:00",
         StatusCode::ODDoesNotExist, "SDO read from slave 1, OD address 1C13:00 failed."},
        {"a mapping object missing", {0x70000120}, {0x60000120}, -1, 4, "1600:01",
         StatusCode::ODDoesNotExist, "SDO read from slave 1, OD address 1600:01 failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the place of the fixture's model for this case. It is declared before the network,
        // so it is still there when the network goes.
        SlaveModel local;
        local.assignPdos(c.outputs, c.inputs);
        local.mappedSize = c.mappedSize;
        local.od[key(0x1C00, 0)] = {c.syncManagers};
        if (c.missing != nullptr) {
            unsigned index = 0, sub = 0;
            // Both parts are read as hexadecimal: "1600:01" gives index 0x1600 and sub-index 1.
            ASSERT_EQ(std::sscanf(c.missing, "%x:%x", &index, &sub), 2);
            local.od.erase(key(static_cast<uint16_t>(index), static_cast<uint8_t>(sub)));
        }
        EtherCATNetwork net("pdo1");
        rt::MasterApi const localApi = SlaveModel::api();
        net.setMasterApi(&localApi);
        ASSERT_TRUE(net.connect().ok());
        rt::Status const status = net.setNetworkToState(EC_STATE_SAFE_OP);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
        EXPECT_EQ(net.getOperationalState(), EC_STATE_NONE);
        // Starts at 7 so that the check shows the failed read sets the value to 0.
        uint64_t value = 7;
        EXPECT_FALSE(net.getInValue(value, 1, 0x6000, 1)) << "a failed preparation leaves no mapping";
        EXPECT_EQ(value, 0u);
        // Asked again, the network prepares again and fails alike: it never runs without its mappings.
        rt::Status const again = net.setNetworkToState(EC_STATE_SAFE_OP);
        EXPECT_EQ(again.code, c.code) << again.message;
        EXPECT_NE(again.message.find(c.message), std::string::npos) << again.message;
        EXPECT_EQ(net.getOperationalState(), EC_STATE_NONE);
        // Disconnects while this round's table and model still exist.
        EXPECT_TRUE(net.disconnect().ok());
    }
}

// ---------------------------------------------------------------------------------------------------
// What goes out and what comes in: the operational thread on the host's clock

class ProcessDataOverModel : public NetworkOverModel {
protected:
    void SetUp() override {
        NetworkOverModel::SetUp();
        // The operational thread is to run in real time here, so the virtual clock set by the base
        // is taken away again.
        crv::setFrameworkClock(nullptr);
        // Outputs: 0x7000:01 (16 bit) then 0x7000:02 (16 bit); inputs 0x6000:01, :02 (8 bit), :03 (16 bit).
        model.assignPdos({0x70000110, 0x70000210}, {0x60000108, 0x60000208, 0x60000310});
    }
    // Every exchange from the next one on, after `cycles` of them.
    std::vector<std::vector<uint8_t>> outputsOfNextCycles(int cycles) {
        // Taken before the wait. The list only grows, so the position still marks the first new
        // exchange afterwards, and exchanges beyond the number asked for are returned as well.
        std::size_t const from = model.outputsSent().size();
        // EXPECT rather than ASSERT, because an ASSERT cannot leave a function that returns a
        // value.
        EXPECT_TRUE(waitForCycles(cycles));
        auto all = model.outputsSent();
        return {all.begin() + static_cast<long>(from), all.end()};
    }
};

TEST_F(ProcessDataOverModel, SafeOpSendsZerosAndPublishesInputsOpSendsTheOutputsEveryCycle) {
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_SAFE_OP).ok());
    ASSERT_EQ(network.getOperationalState(), EC_STATE_SAFE_OP);
    // Written while outputs are held at zero: the value has to be kept without being sent, and
    // goes out once the network is in OP.
    ASSERT_TRUE(network.writeNumber(1, 0x7000, 2, 0xBEEF, 16).ok());
    for (const auto& sent : outputsOfNextCycles(5)) {
        EXPECT_EQ(sent, std::vector<uint8_t>(4, 0)) << "SAFE-OP sends its outputs as zeros";
    }
    // The inputs are packed in assignment order from the slave's input offset.
    struct In {
        uint8_t sub;
        uint64_t value;
    };
    // The image holds 11 22 33 44. The two 8-bit inputs take the first two bytes, and the 16-bit
    // one reads 33 44 with the low byte first, as 0x4433.
    for (const In& in : {In{1, 0x11}, In{2, 0x22}, In{3, 0x4433}}) {
        uint64_t value = 0;
        EXPECT_TRUE(network.getInValue(value, 1, 0x6000, in.sub));
        EXPECT_EQ(value, in.value) << int(in.sub);
    }

    // In OP the value written in SAFE-OP goes out, packed behind 0x7000:01, and again in every cycle.
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    // An exchange under way during the change may still carry the old outputs, so two cycles pass
    // before each one is held to the expected bytes.
    ASSERT_TRUE(waitForCycles(2));
    // 0x7000:01 was not written and stays 0 in bytes 0 and 1; 0xBEEF follows in bytes 2 and 3 with
    // its low byte first.
    std::vector<uint8_t> const expected = {0x00, 0x00, 0xEF, 0xBE};
    for (const auto& sent : outputsOfNextCycles(10)) EXPECT_EQ(sent, expected);
    ASSERT_TRUE(network.writeNumber(1, 0x7000, 1, 0x1234, 16).ok());
    ASSERT_TRUE(waitForCycles(2));
    std::vector<uint8_t> const both = {0x34, 0x12, 0xEF, 0xBE};
    for (const auto& sent : outputsOfNextCycles(10)) EXPECT_EQ(sent, both);
    model.setInputs({0x55, 0x66, 0x77, 0x88});
    // The new bytes have to be exchanged first and then published, so the value is read only after
    // some cycles. Bytes 77 88 give 0x8877.
    ASSERT_TRUE(waitForCycles(3));
    uint64_t value = 0;
    EXPECT_TRUE(network.getInValue(value, 1, 0x6000, 3));
    EXPECT_EQ(value, 0x8877u);
}

TEST_F(ProcessDataOverModel, WithProcessDataOffOutputsAreZerosInOpAndNothingIsPublished) {
    ASSERT_TRUE(network.setProcessDataEnabled(false).ok());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    ASSERT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
    ASSERT_TRUE(network.writeNumber(1, 0x7000, 1, 0x1234, 16).ok()) << "still written by SDO";
    for (const auto& sent : outputsOfNextCycles(10)) EXPECT_EQ(sent, std::vector<uint8_t>(4, 0));
    // Starts at 1 so that the 0 expected below can only come from the call.
    uint64_t value = 1;
    EXPECT_FALSE(network.getInValue(value, 1, 0x6000, 1));
    EXPECT_EQ(value, 0u);
}

TEST_F(NetworkOverModel, ProcessDataLargerThanTheIoMapIsRefusedBeforeAnyExchange) {
    // 3000 + 3000 = 6000 bytes in all. The size reported agrees with this sum, so it is the room
    // in the map that the request fails on.
    model.outputBytes = 3000;
    model.inputBytes = 3000;
    ASSERT_TRUE(network.connect().ok());
    // The second attempt shows that the first failure left nothing behind that would let the next
    // request pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        rt::Status const status = network.setNetworkToState(EC_STATE_SAFE_OP);
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.message.find("Failed to configure IO mapping"), std::string::npos) << status.message;
        EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
        EXPECT_EQ(model.exchanges.load(), 0) << "nothing is sent from a map the slaves do not fit in";
    }
}

TEST_F(NetworkOverModel, AnOperationalThreadThatCannotStartFailsTheChangeWithTheOsError) {
    model.assignPdos({0x70000120}, {0x60000120});
    ASSERT_TRUE(network.connect().ok());
    // Set after connecting, so that it is the state change that meets the refusal.
    model.threadRefused = true;
    struct Case {
        ec_state state;
        const char* message;
    };
    for (const Case& c : {Case{EC_STATE_SAFE_OP, "Failed to start safe-operational thread."},
                          Case{EC_STATE_OPERATIONAL, "Failed to start operational thread."}}) {
        // The clock is virtual, so the difference is the time the runtime spent in pauses, not how
        // fast the host is. The limit is 1000000 microseconds, one second.
        uint64_t const start = clock.now.load();
        rt::Status const status = network.setNetworkToState(c.state);
        // The fall-back to INIT leaves nothing half prepared: the next change is not taken for a network
        // coming out of BOOT (which would wait for it to settle).
        EXPECT_LT(clock.now.load() - start, 1000000u);
        EXPECT_EQ(status.code, StatusCode::GeneralError);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.exErrorCode, EAGAIN);
        EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
    }
    // Once threads can start again, so does the network.
    model.threadRefused = false;
    // From here on a real thread runs, and it needs the host's clock.
    crv::setFrameworkClock(nullptr);
    rt::Status const status = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
    EXPECT_TRUE(waitForCycles(3));
}

// ---------------------------------------------------------------------------------------------------
// SII EEPROM error paths

class EepromOverModel : public NetworkOverModel {
protected:
    void SetUp() override {
        NetworkOverModel::SetUp();
        // A connection is enough for these tests: none of them asks for a further state before it
        // uses the EEPROM.
        ASSERT_TRUE(network.connect().ok());
    }
    // Looks for each part from where the one before begins, so a text that holds all parts in
    // another order does not pass. An empty list passes.
    static bool inOrder(const std::string& text, std::initializer_list<const char*> parts) {
        std::size_t at = 0;
        for (const char* part : parts) {
            at = text.find(part, at);
            if (at == std::string::npos) return false;
        }
        return true;
    }
};

TEST_F(EepromOverModel, AMissingSizeWordFailsReadsAndWritesWithEveryDescriptionInFront) {
    // The high byte at 0x7D is 0 already, so the whole size word becomes 0.
    model.eeprom[0x7C] = 0;
    // Four filled units, so that the check for an empty result shows the failed read clears what
    // the caller passed in.
    std::vector<uint32_t> words(4, 0xAAAAAAAA);
    rt::Status status = network.readEeprom(words, 1, 0);
    EXPECT_EQ(status.code, StatusCode::ProtocolError);
    EXPECT_TRUE(inOrder(status.message, {"read EEPROM address 007C", "Unable to determine size of EEPROM."}))
        << status.message;
    EXPECT_TRUE(words.empty());

    status = network.writeEeprom(1, 0x10, {0x01020304});
    EXPECT_EQ(status.code, StatusCode::ProtocolError);
    // A write has to learn the size first, so the failed read of the size word appears inside the
    // text of the write.
    EXPECT_TRUE(inOrder(status.message, {"write EEPROM address 0010", "read EEPROM address 007C",
                                         "Unable to determine size of EEPROM."}))
        << status.message;
    EXPECT_EQ(model.wordWrites, 0);
    EXPECT_EQ(model.slaves[1].eepromAtPdi, 1) << "handed back to the slave";
}

// A read hands back exactly the units asked for, whatever the controller's item size: with 8-byte items
// an odd count ends inside an item, which is read whole and cut (its last unit was once dropped while the
// read succeeded, and a single unit failed for want of room for a whole item). Writes go word by word, so
// the item size changes nothing in what they write.
TEST_F(EepromOverModel, ReadsAndWritesCoverExactlyTheUnitsGivenWithEitherItemSize) {
    for (std::size_t i = 0; i < model.eeprom.size(); ++i) {
        // The two bytes of the size word are left out, so the EEPROM keeps its size of 2048 bytes
        // under the pattern.
        if (i != 0x7C && i != 0x7D) model.eeprom[i] = static_cast<uint8_t>(i);
    }
    // Works the expected units out from the model's bytes, low byte first: with the pattern above,
    // address 0x20 gives 0x23222120.
    auto unitsAt = [this](std::size_t first, std::size_t count) {
        std::vector<uint32_t> units(count, 0);
        for (std::size_t u = 0; u < count; ++u) {
            for (std::size_t b = 0; b < 4; ++b) {
                std::size_t const at = first + 4 * u + b;
                uint32_t const byte = at < model.eeprom.size() ? model.eeprom[at] : 0xFF;
                units[u] |= byte << (8 * b);
            }
        }
        return units;
    };
    struct Case {
        const char* what;
        uint16_t status;  // 0x0040: 8-byte items
        uint16_t address;
        std::size_t asked;  // 0: up to the end of the EEPROM
        std::size_t units;
        std::vector<uint16_t> items;  // word addresses read after the size word
    };
    // Three units from 0x20 are 12 bytes, words 0x10 to 0x15. An 8-byte item holds four words, so
    // items 0x10 and 0x14 are read and half of the second is dropped; 4-byte items need three
    // reads. From 0x7F4 to the end at 0x800 there are 12 bytes, so three units come back even when
    // five are asked for, and the item at word 0x3FE reaches past the end.
    const Case cases[] = {
        {"8-byte items, one unit", 0x0040, 0x20, 1, 1, {0x10}},
        {"8-byte items, two units", 0x0040, 0x20, 2, 2, {0x10}},
        {"8-byte items, three units", 0x0040, 0x20, 3, 3, {0x10, 0x14}},
        {"8-byte items, an odd address", 0x0040, 0x21, 3, 3, {0x10, 0x14}},
        {"8-byte items, three units up to the end", 0x0040, 0x7F4, 0, 3, {0x3FA, 0x3FE}},
        {"8-byte items, more than the end leaves", 0x0040, 0x7F4, 5, 3, {0x3FA, 0x3FE}},
        {"4-byte items, three units", 0x0000, 0x20, 3, 3, {0x10, 0x12, 0x14}},
        {"4-byte items, one unit", 0x0000, 0x7FC, 0, 1, {0x3FE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.idleStatus = c.status;
        model.itemReads.clear();
        std::vector<uint32_t> words(c.asked, 0xA5A5A5A5);
        rt::Status const status = network.readEeprom(words, 1, c.address);
        EXPECT_TRUE(status.ok()) << status.message;
        // An odd byte address is taken down to the start of its word, so 0x21 reads the same units
        // as 0x20.
        EXPECT_EQ(words, unitsAt(c.address & ~1u, c.units));
        // The size word's 8 bytes come first, in one item or two.
        std::size_t const sizeItems = c.status != 0 ? 1 : 2;
        // An ASSERT, because the range built below would start beyond the end of a shorter list.
        ASSERT_GE(model.itemReads.size(), sizeItems);
        EXPECT_EQ(std::vector<uint16_t>(model.itemReads.begin() + static_cast<std::ptrdiff_t>(sizeItems),
                                        model.itemReads.end()),
                  c.items)
            << "the items that hold the units, no more";
        EXPECT_EQ(model.slaves[1].eepromAtPdi, 1);
    }

    // Writes of an odd and an even count with 8-byte items: two words a unit, nothing around them touched.
    model.idleStatus = 0x0040;
    for (std::size_t count : {1u, 2u, 3u}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> const before = model.eeprom;
        // Four different bytes in each unit, stored as C0 C1 C2 C3, so a wrong byte or word order
        // would show.
        std::vector<uint32_t> const units(count, 0xC3C2C1C0);
        model.wordWrites = 0;
        rt::Status const status = network.writeEeprom(1, 0x40, units);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(model.wordWrites, static_cast<int>(2 * count));
        std::vector<uint8_t> expected = before;
        for (std::size_t b = 0; b < 4 * count; ++b) expected[0x40 + b] = static_cast<uint8_t>(0xC0 + b % 4);
        EXPECT_EQ(model.eeprom, expected);
        // Puts the old bytes back, so that each count is written over the same contents.
        model.eeprom = before;
    }
}

// An EEPROM larger than a byte address reaches is read and written up to 0xFFFF, whatever its size word
// says beyond 64 KiB (a size that is no multiple of 64 KiB once cut the EEPROM short at its remainder).
TEST_F(EepromOverModel, AnEepromBeyond64KiBReachesUpTo0xFFFF) {
    model.eeprom.resize(0x10000);
    // Starts at 0x100 to stay clear of the size word at 0x7C. The high byte of the address goes
    // into the pattern, so neighbouring 256-byte blocks differ and a read from the wrong block
    // shows.
    for (std::size_t i = 0x100; i < model.eeprom.size(); ++i) model.eeprom[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // The size is (word + 1) x 128 bytes. 0x01FF gives 512 x 128 = 65536, exactly 64 KiB; 0x0280
    // gives 641 x 128 = 82048, whose low 16 bits are only 16512; 0x0FFF gives 524288, whose low 16
    // bits are 0.
    for (uint16_t const sizeWord : {0x01FF, 0x0280, 0x0F00, 0x0FFF}) {
        model.eeprom[0x7C] = static_cast<uint8_t>(sizeWord);
        model.eeprom[0x7D] = static_cast<uint8_t>(sizeWord >> 8);
        std::vector<uint32_t> words(2, 0);
        rt::Status status = network.readEeprom(words, 1, 0xFFF8);
        ASSERT_TRUE(status.ok()) << sizeWord << ": " << status.message;
        // At 0xFFF8 the pattern is 0xF8 ^ 0xFF = 0x07 and falls by one with each byte, so the
        // first unit holds 07 06 05 04 and reads as 0x04050607.
        EXPECT_EQ(words, (std::vector<uint32_t>{0x04050607, 0x00010203})) << sizeWord;

        // The last unit a 16-bit byte address reaches, bytes 0xFFFC to 0xFFFF.
        status = network.writeEeprom(1, 0xFFFC, {0xCAFEBEEF});
        ASSERT_TRUE(status.ok()) << sizeWord << ": " << status.message;
        EXPECT_EQ(model.eeprom[0xFFFC], 0xEF) << sizeWord;
        EXPECT_EQ(model.eeprom[0xFFFF], 0xCA) << sizeWord;
        // Restores the pattern for the next size word: 0xFC ^ 0xFF = 0x03, and so on down to 0x00.
        model.eeprom[0xFFFC] = 0x03;
        model.eeprom[0xFFFD] = 0x02;
        model.eeprom[0xFFFE] = 0x01;
        model.eeprom[0xFFFF] = 0x00;
    }
}

TEST_F(EepromOverModel, ErrorBitsAreClearedAndPolledAgainUntilTheAttemptsRunOut) {
    // One reading with the acknowledge error: cleared by writing 0, and the access goes on.
    model.statusReads = {0x2000};
    std::vector<uint32_t> words(1, 0);
    rt::Status status = network.readEeprom(words, 1, 0);
    ASSERT_TRUE(status.ok()) << status.message;
    // One error reading leads to exactly one clearing write; the readings after it come from
    // idleStatus, which is 0.
    EXPECT_EQ(model.controlWrites, (std::vector<uint16_t>{0}));

    // Error bits that stay: one clear after each of the first four readings, then the fifth ends it.
    model.controlWrites.clear();
    model.idleStatus = 0x0800;
    status = network.readEeprom(words, 1, 0);
    EXPECT_EQ(status.code, StatusCode::TimeoutError);
    // The time-out is the runtime's own finding, so no further error code goes with it.
    EXPECT_EQ(status.exErrorCode, 0);
    EXPECT_NE(status.message.find("EEPROM item size"), std::string::npos)
        << status.message;
    EXPECT_EQ(model.controlWrites, (std::vector<uint16_t>{0, 0, 0, 0}));
    EXPECT_EQ(model.slaves[1].eepromAtPdi, 1);
}

TEST_F(EepromOverModel, AWriteThatFailsOnTheWayNamesTheWordAndSaysWhetherSomeWasWritten) {
    struct Case {
        int failingWord;  // 1-based
        const char* address;
        bool partial;
    };
    // A word is two bytes, so the third word of a write from 0x10 lies at 0x10 + 2 x 2 = 0x14.
    // When the first word fails nothing has been written yet, and the text must not speak of a
    // partial write.
    for (const Case& c : {Case{3, "EEPROM address 0014", true}, Case{1, "EEPROM address 0010", false}}) {
        SCOPED_TRACE(c.failingWord);
        // Clears what the round before managed to write, so that the bytes found below come from
        // this round.
        std::fill(model.eeprom.begin() + 0x10, model.eeprom.begin() + 0x18, 0);
        model.wordWrites = 0;
        model.failWordWrite = c.failingWord;
        rt::Status const status = network.writeEeprom(1, 0x10, {0x22221111, 0x44443333});
        EXPECT_EQ(status.code, StatusCode::CommunicationError) << status.message;
        EXPECT_NE(status.message.find(c.address), std::string::npos) << status.message;
        EXPECT_EQ(status.message.find("Not all content was written.") != std::string::npos, c.partial)
            << status.message;
        EXPECT_EQ(model.wordWrites, c.failingWord) << "the write ends at the failing word";
        std::vector<uint8_t> const written(model.eeprom.begin() + 0x10, model.eeprom.begin() + 0x18);
        std::vector<uint8_t> expected(8, 0);
        std::vector<uint8_t> const all = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44};
        // Two bytes for each word before the failing one: with the third failing, 2 x 2 = 4 bytes,
        // 11 11 22 22, are expected and the rest stays 0.
        std::copy(all.begin(), all.begin() + 2 * (c.failingWord - 1), expected.begin());
        EXPECT_EQ(written, expected) << "the words before the failing one stay written";
        EXPECT_EQ(model.slaves[1].eepromAtPdi, 1);
    }
}

// ---------------------------------------------------------------------------------------------------
// Complete access

TEST_F(NetworkOverModel, CompleteAccessWritesFallBackToPlainWritesOnlyForTheAbortsThatSaySo) {
    struct Case {
        const char* what;
        uint8_t coeDetails;
        uint8_t sub;
        int32_t abort;
        std::vector<bool> calls;  // complete access of each write made
        StatusCode code;
        int32_t exErrorCode;
    };
    // In the first two cases the refused write is followed by a plain one that succeeds, and the
    // call reports success. In the third the abort code comes back to the caller and no second
    // write is made. In the last two no complete-access write is made at all, so the abort code
    // set for them never comes up.
    const Case cases[] = {
        {"access not supported", ECT_COEDET_SDOCA, 1, 0x06010000, {true, false}, StatusCode::Success, 0},
        {"sub-index does not exist", ECT_COEDET_SDOCA, 0, 0x06090011, {true, false}, StatusCode::Success, 0},
        {"another abort is the answer", ECT_COEDET_SDOCA, 1, 0x06020000, {true}, StatusCode::ODDoesNotExist,
         0x06020000},
        {"sub-index 2 is written plainly", ECT_COEDET_SDOCA, 2, 0x06090011, {false}, StatusCode::Success, 0},
        {"a slave without complete access", 0, 0, 0x06090011, {false}, StatusCode::Success, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A model and a network for each case, so that nothing one case brings about reaches the
        // next.
        SlaveModel local;
        local.coeDetails = c.coeDetails;
        local.completeAccessAbort = c.abort;
        EtherCATNetwork net("ca0");
        rt::MasterApi const localApi = SlaveModel::api();
        net.setMasterApi(&localApi);
        ASSERT_TRUE(net.connect().ok());
        ASSERT_TRUE(net.setNetworkToState(EC_STATE_PRE_OP).ok());
        // Drops the writes made on the way to PRE-OP, so that the list holds only those of the
        // call under test.
        local.writes.clear();
        std::vector<uint8_t> const data = {1, 2, 3, 4, 5};
        rt::Status const status = net.writeBytes(1, 0x2100, c.sub, data);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(status.exErrorCode, c.exErrorCode);
        // An ASSERT, because the loop below reads the recorded writes by position.
        ASSERT_EQ(local.writes.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(local.writes[i].completeAccess, c.calls[i]) << i;
            EXPECT_EQ(local.writes[i].index, 0x2100);
            EXPECT_EQ(local.writes[i].sub, c.sub);
            // The plain write repeats the same object, sub-index and bytes as the refused one;
            // only the kind of access differs.
            EXPECT_EQ(local.writes[i].data, data);
        }
        EXPECT_TRUE(local.ring.empty()) << "the abort that led to the plain write is not left behind";
        EXPECT_TRUE(net.disconnect().ok());
    }
}

}  // namespace
