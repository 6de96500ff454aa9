// The "none" compression method.
#include "ssh/compression.h"

namespace {

// Fills the table for the method without compression: there is no state, so the constructors
// return null and the free functions ignore their argument, and neither direction produces a
// buffer.
ssh_compressor *none_compress_new()
{
    return nullptr;
}
ssh_decompressor *none_decompress_new()
{
    return nullptr;
}
void none_compress_free(ssh_compressor *) {}
void none_decompress_free(ssh_decompressor *) {}
void none_compress(ssh_compressor *, const unsigned char *, size_t, unsigned char **out,
                   size_t *outlen, size_t)
{
    *out = nullptr;
    *outlen = 0;
}
// False with a null buffer follows the table's rule for failure, so this is no pass-through copy
// of the block.
bool none_decompress(ssh_decompressor *, const unsigned char *, size_t, unsigned char **out,
                     size_t *outlen)
{
    *out = nullptr;
    *outlen = 0;
    return false;
}

}  // namespace

const compression_alg ssh_comp_none = {
    .name = "none",
    .delayed_name = nullptr,
    .compress_new = none_compress_new,
    .compress_free = none_compress_free,
    .compress = none_compress,
    .decompress_new = none_decompress_new,
    .decompress_free = none_decompress_free,
    .decompress = none_decompress,
    .text_name = nullptr,
};
