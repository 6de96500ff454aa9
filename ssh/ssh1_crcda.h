// The detector of the CRC-32 compensation attack on SSH-1 packets: equal cipher blocks whose
// CRC contributions cancel out.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SSH_BLOCKSIZE = 8;
constexpr size_t SSH_MAXBLOCKS = 32768;
// The longest input: the largest packet with its largest padding.
constexpr size_t CRCDA_MAX_LEN = SSH_MAXBLOCKS * SSH_BLOCKSIZE + SSH_BLOCKSIZE;

struct CrcdaContext;

CrcdaContext *crcda_make_context();
void crcda_free_context(CrcdaContext *ctx);
// True when the packet (a multiple of 8 bytes, at most CRCDA_MAX_LEN) is an attack; iv may be null.
bool crcda_detect_attack(CrcdaContext *ctx, const unsigned char *buf, size_t len,
                         const unsigned char *iv);
