#pragma once

// The whole EtherCAT master: OS port, NIC port, datagrams, context and error list, states and mailbox,
// SII, process-data exchange, configuration, distributed clocks, the mailbox protocols (CoE transfer and
// dictionary, FoE, SoE, EoE) and error texts.

#include "ethercat/src/master/coe_dictionary.hpp"
#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/configuration.hpp"
#include "ethercat/src/master/context.hpp"
#include "ethercat/src/master/datagrams.hpp"
#include "ethercat/src/master/distributed_clocks.hpp"
#include "ethercat/src/master/eoe.hpp"
#include "ethercat/src/master/error_texts.hpp"
#include "ethercat/src/master/foe.hpp"
#include "ethercat/src/master/nic_port.hpp"
#include "ethercat/src/master/process_data_exchange.hpp"
#include "ethercat/src/master/sii.hpp"
#include "ethercat/src/master/soe.hpp"
#include "ethercat/src/master/states_mailbox.hpp"
#include "ethercat/src/master/types.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_ethernet.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/src/master/os/os_time.hpp"
