#pragma once

// The whole EtherCAT master: OS port, NIC port, datagrams, context, states, mailbox, SII, the mailbox
// protocols (CoE, FoE, SoE, EoE) and error texts.

#include "ethercat/src/master/ethercatbase.hpp"
#include "ethercat/src/master/ethercatcoe.hpp"
#include "ethercat/src/master/ethercatconfig.hpp"
#include "ethercat/src/master/ethercatdc.hpp"
#include "ethercat/src/master/ethercateoe.hpp"
#include "ethercat/src/master/ethercatfoe.hpp"
#include "ethercat/src/master/ethercatmain.hpp"
#include "ethercat/src/master/ethercatport.hpp"
#include "ethercat/src/master/ethercatprint.hpp"
#include "ethercat/src/master/ethercatsoe.hpp"
#include "ethercat/src/master/ethercattype.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_ethernet.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/src/master/os/os_time.hpp"
