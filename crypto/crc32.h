// CRC-32 over the reflected polynomial 0xEDB88320, starting from 0, without final inversion,
// computed without a table.
#pragma once

#include <cstdint>

#include "utils/ptrlen.h"

uint32_t crc32_update(uint32_t crc, ptrlen data);
inline uint32_t crc32_span(ptrlen data)
{
    return crc32_update(0, data);
}
