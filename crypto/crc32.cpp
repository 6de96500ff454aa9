/*
 * Updates the CRC byte by byte, four bits per step, with the multiplier split in three so that no
 * product carries between bits.
 */
#include "crypto/crc32.h"

uint32_t crc32_update(uint32_t crc, ptrlen data)
{
    const unsigned char *p = ptrlen_bytes(data);
    for (size_t i = 0; i < data.len; i++) {
        crc ^= p[i];
        for (int n = 0; n < 2; n++) {
            uint32_t t = crc & 0xF;
            crc = (crc >> 4) ^ (t * 0x4220000u) ^ (t * 0x8840020u) ^ (t * 0x11111044u);
        }
    }
    return crc;
}
