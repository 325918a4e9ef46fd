/*
 * Builds the table of the master's own functions on the first call and returns a reference to that
 * same constant object from then on.
 */
#include "ethercat/src/network/master_api.hpp"

namespace rt {

const MasterApi& defaultMasterApi() {
    // Entries match the struct's fields by position alone, so both orders must change together:
    // swapping two of the same type, such as ecx_APRD and ecx_APWR, would still compile.
    static const MasterApi api{
        ect_alloc_context,
        ect_free_context,
        ecx_config_init,
        ecx_config_map_group,
        ecx_configdc,
        ecx_readstate,
        ecx_writestate,
        ecx_statecheck,
        ecx_recover_slave,
        ecx_send_processdata,
        ecx_receive_processdata,
        ecx_BRD,
        ecx_APRD,
        ecx_APWR,
        ecx_FPWR,
        ecx_SDOread,
        ect_SDOread_ex,
        ecx_SDOwrite,
        ecx_SDOerror,
        ecx_FOEwrite,
        ecx_FOEread,
        ecx_poperror,
        ecx_iserror,
        ect_eeprom2master_apwr,
        ect_eeprom2pdi_apwr,
        ect_readeepromAP,
        ect_writeeepromAP,
        createAsyncEvent,
        freeAsyncEvent,
    };
    return api;
}

}  // namespace rt
