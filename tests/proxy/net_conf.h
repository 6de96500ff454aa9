// A configuration with the table default of every plain key, for the network tests.
#pragma once

#include "utils/conf.h"
#include "utils/conf_keys.h"

inline Conf *net_test_conf()
{
    Conf *c = conf_new();
    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfKeyInfo &info = conf_key_info[k];
        if (info.subkey_type != CONF_TYPE_NONE)
            continue;
        switch (info.value_type) {
        case CONF_TYPE_BOOL: conf_set_bool(c, k, info.default_int != 0); break;
        case CONF_TYPE_INT: conf_set_int(c, k, info.default_int); break;
        case CONF_TYPE_STR:
        case CONF_TYPE_STR_AMBI: conf_set_str(c, k, info.default_str ? info.default_str : ""); break;
        default: break;
        }
    }
    return c;
}
