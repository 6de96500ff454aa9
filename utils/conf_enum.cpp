/*
 * Translates between a setting and its stored number by scanning a map's rows in order; without a
 * match the output stays unwritten.
 */
#include "utils/conf.h"

bool conf_enum_to_stored(const ConfEnumMap *map, int setting, int *stored)
{
    for (int i = 0; i < map->count; i++) {
        // Alias rows serve only loading, so saving never writes an alias's number.
        if (!map->rows[i].alias && map->rows[i].setting == setting) {
            *stored = map->rows[i].stored;
            return true;
        }
    }
    return false;
}

bool conf_enum_from_stored(const ConfEnumMap *map, int stored, int *setting)
{
    for (int i = 0; i < map->count; i++) {
        if (map->rows[i].stored == stored) {
            *setting = map->rows[i].setting;
            return true;
        }
    }
    return false;
}
