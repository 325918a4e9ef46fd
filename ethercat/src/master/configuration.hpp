#pragma once

// Network configuration: the slaves found, addressed and described from their SII; their process data
// mapped into the caller's I/O map (outputs, then inputs) with one FMMU per contiguous stretch; a slave
// that lost its address or power brought back.

#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// The number of slaves found (1 to 199); 0 or a negative datagram result when they could not be
// counted; EC_SLAVECOUNTEXCEEDED for 200 or more.
EC_EXPORT int ecx_config_init(ecx_context* context);
// Bytes of the group's process image; 0 without slaves or for a group out of range; EC_FRAMEOVERFLOW
// when the image would need a segment longer than a frame carries or more segments than a group holds.
EC_EXPORT int ecx_config_map_group(ecx_context* context, void* ioMap, uint8_t group);
// The same with each slave's inputs laid over its outputs: output bytes + input bytes.
EC_EXPORT int ecx_config_overlap_map_group(ecx_context* context, void* ioMap, uint8_t group);
// 1 when the slave still answers with its station address; 0 when it cannot be brought back; else the
// working counter of the write that restored its address.
EC_EXPORT int ecx_recover_slave(ecx_context* context, uint16_t slave, int timeout);
// The AL state reached (SAFE-OP on success); 0 when the INIT request was not acknowledged.
EC_EXPORT int ecx_reconfig_slave(ecx_context* context, uint16_t slave, int timeout);
}

// What bringing a slave back writes again from the network's record: write(register, image, size) once
// for each sync manager it uses, and once for each FMMU it was given.
template <class Write>
void ec_forEachSmImage(const ec_slave_entry& s, Write&& write) {
    for (int n = 0; n < EC_MAXSM; ++n) {
        if (s.sm[n].startAddress == 0) continue;
        uint8_t image[8];
        ec_putsm(image, s.sm[n]);
        write(static_cast<uint16_t>(ECT_REG_SM0 + 8 * n), image, static_cast<uint16_t>(sizeof image));
    }
}
template <class Write>
void ec_forEachFmmuImage(const ec_slave_entry& s, Write&& write) {
    for (int n = 0; n < s.firstUnusedFmmu && n < EC_MAXFMMU; ++n) {
        uint8_t image[16];
        ec_putfmmu(image, s.fmmu[n]);
        write(static_cast<uint16_t>(ECT_REG_FMMU0 + 16 * n), image, static_cast<uint16_t>(sizeof image));
    }
}
