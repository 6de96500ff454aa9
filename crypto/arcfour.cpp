// Arcfour (RC4) with the first 1536 key-stream bytes discarded.
#include <cstring>

#include "crypto/cipher.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// The cipher state: a permutation of 0 to 255 and two indices into it. Callers hold only a pointer
// to the embedded ciph, from which rc4_ctx steps back to the whole object.
struct ArcfourContext {
    unsigned char i, j;
    unsigned char s[256];
    ssh_cipher ciph;
};

ArcfourContext *rc4_ctx(ssh_cipher *c)
{
    return reinterpret_cast<ArcfourContext *>(reinterpret_cast<char *>(c) -
                                              offsetof(ArcfourContext, ciph));
}

// XORs the key stream into the buffer in place, so the same call encrypts and decrypts. The
// indices are bytes and wrap at 256, which keeps them inside s. They are written back at the end,
// so successive calls continue one stream.
void arcfour_block(ArcfourContext *ctx, unsigned char *p, size_t len)
{
    unsigned char i = ctx->i, j = ctx->j;
    for (size_t k = 0; k < len; k++) {
        i = (unsigned char)(i + 1);
        unsigned char t = ctx->s[i];
        j = (unsigned char)(j + t);
        ctx->s[i] = ctx->s[j];
        ctx->s[j] = t;
        // After the swap s[i] holds the old s[j] and t the old s[i], so the sum covers both
        // swapped entries.
        p[k] ^= ctx->s[(unsigned char)(ctx->s[i] + t)];
    }
    ctx->i = i;
    ctx->j = j;
}

ssh_cipher *arcfour_new(const cipher_alg *alg)
{
    auto *ctx = static_cast<ArcfourContext *>(mem_alloc(1, sizeof(ArcfourContext)));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->ciph.vt = alg;
    return &ctx->ciph;
}

void arcfour_free(ssh_cipher *c)
{
    mem_wipe_free(rc4_ctx(c), sizeof(ArcfourContext));
}

void arcfour_setkey(ssh_cipher *c, const void *vkey)
{
    ArcfourContext *ctx = rc4_ctx(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    // The length comes from the algorithm table, 32 or 16 here, and must not be zero because it is
    // used as a divisor. A 16-byte key is repeated 16 times to fill k.
    size_t keybytes = c->vt->padded_keybytes;
    VT_ASSERT(keybytes <= 256);
    unsigned char k[256];
    for (int i = 0; i < 256; i++) {
        k[i] = key[size_t(i) % keybytes];
        ctx->s[i] = (unsigned char)i;
    }
    // The key schedule: one swap per position, with j driven by the key, so s remains a
    // permutation.
    unsigned char j = 0;
    for (int i = 0; i < 256; i++) {
        j = (unsigned char)(j + ctx->s[i] + k[i]);
        unsigned char t = ctx->s[i];
        ctx->s[i] = ctx->s[j];
        ctx->s[j] = t;
    }
    ctx->i = ctx->j = 0;
    mem_wipe(k, sizeof(k));
    // Encrypting 1536 zero bytes advances the state past the discarded part. The buffer then holds
    // raw key stream, hence the wipe. The peer must discard the same amount or nothing will
    // decrypt.
    auto *junk = static_cast<unsigned char *>(mem_alloc(1, 1536));
    std::memset(junk, 0, 1536);
    arcfour_block(ctx, junk, 1536);
    mem_wipe_free(junk, 1536);
}

void arcfour_encrypt(ssh_cipher *c, void *blk, int len)
{
    // A negative length would turn into a huge size_t, so it is dropped here along with zero.
    if (len > 0)
        arcfour_block(rc4_ctx(c), static_cast<unsigned char *>(blk), size_t(len));
}

const cipher_alg *const arcfour_list[2] = {&ssh_arcfour256_ssh2, &ssh_arcfour128_ssh2};

}  // namespace

// A block size of 1 permits messages of any length, and both directions share one function.
const cipher_alg ssh_arcfour256_ssh2 = {arcfour_new,    arcfour_free,    nullcipher_setiv,
                                        arcfour_setkey, arcfour_encrypt, arcfour_encrypt,
                                        nullptr,        nullptr,         nullcipher_next_message,
                                        "arcfour256",   1,               256,
                                        32,             0,               "Arcfour-256",
                                        nullptr,        nullptr};
const cipher_alg ssh_arcfour128_ssh2 = {arcfour_new,    arcfour_free,    nullcipher_setiv,
                                        arcfour_setkey, arcfour_encrypt, arcfour_encrypt,
                                        nullptr,        nullptr,         nullcipher_next_message,
                                        "arcfour128",   1,               128,
                                        16,             0,               "Arcfour-128",
                                        nullptr,        nullptr};

// The count must match the size of arcfour_list.
const cipher_alg_list ssh2_arcfour = {2, arcfour_list};
