// SSH compression methods, each a constant table; compressor and decompressor objects point
// to their table.
#pragma once

#include <cstddef>

struct compression_alg;

struct ssh_compressor {
    const compression_alg *vt;
};
struct ssh_decompressor {
    const compression_alg *vt;
};

struct compression_alg {
    const char *name;
    const char *delayed_name;  // or null
    ssh_compressor *(*compress_new)();
    void (*compress_free)(ssh_compressor *c);
    // A new buffer with this packet's compressed bytes, padded up to minlen.
    void (*compress)(ssh_compressor *c, const unsigned char *block, size_t len,
                     unsigned char **outblock, size_t *outlen, size_t minlen);
    ssh_decompressor *(*decompress_new)();
    void (*decompress_free)(ssh_decompressor *d);
    // False, with no buffer, on invalid data.
    bool (*decompress)(ssh_decompressor *d, const unsigned char *block, size_t len,
                       unsigned char **outblock, size_t *outlen);
    const char *text_name;  // or null
};

extern const compression_alg ssh_zlib;
extern const compression_alg ssh_comp_none;
