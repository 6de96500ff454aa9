// The GCM authenticator: framing of skipped bytes, associated data and ciphertext into GHASH
// blocks, the tag mask from the paired cipher, and the selector between the implementations.
#include "crypto/aesgcm.h"

#include <cstring>

#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Pads the pending block with zeros and folds it. With nothing pending it does nothing, so data
// that ends exactly on a 16-byte boundary gains no extra block. It runs at the end of the
// associated data and again before the length block, which keeps both sections block-aligned.
void fold_pending(AesGcmMac *g)
{
    if (g->partial_len) {
        std::memset(g->partial + g->partial_len, 0, 16 - g->partial_len);
        g->ops->fold(g, g->partial, 1);
        g->partial_len = 0;
    }
}

// Feeds bytes to the hash in whole blocks and keeps the tail for the next call, so the result does
// not depend on how the caller splits its writes. With 10 bytes pending and 20 arriving, 6
// complete the block and 14 become the new tail.
void absorb(AesGcmMac *g, const unsigned char *p, size_t len)
{
    if (!len)
        return;
    if (g->partial_len) {
        size_t n = 16 - g->partial_len < len ? 16 - g->partial_len : len;
        std::memcpy(g->partial + g->partial_len, p, n);
        g->partial_len += n;
        p += n;
        len -= n;
        if (g->partial_len < 16)
            return;
        g->ops->fold(g, g->partial, 1);
        g->partial_len = 0;
    }
    if (len >= 16) {
        g->ops->fold(g, p, len / 16);
        p += len / 16 * 16;
        len %= 16;
    }
    // Any earlier tail has been folded by now, so the remainder of under 16 bytes starts at the
    // front of the buffer.
    std::memcpy(g->partial, p, len);
    g->partial_len = len;
}

void gcm_write(ByteSink *bs, const void *vdata, size_t len)
{
    AesGcmMac *g = SINK_OWNER(AesGcmMac, bs);
    const auto *p = static_cast<const unsigned char *>(vdata);
    // Skipped bytes are counted but reach neither the hash nor the length block.
    if (g->skip_got < g->skip_len) {
        size_t n = g->skip_len - g->skip_got < len ? g->skip_len - g->skip_got : len;
        g->skip_got += n;
        p += n;
        len -= n;
    }
    if (g->aad_got < g->aad_len) {
        size_t n = g->aad_len - g->aad_got < len ? g->aad_len - g->aad_got : len;
        absorb(g, p, n);
        g->aad_got += n;
        p += n;
        len -= n;
        if (g->aad_got < g->aad_len)
            return;
        // The associated data is complete, so its tail must be padded out before ciphertext can
        // enter the same buffer.
        fold_pending(g);
    }
    g->ciphertext_len += len;
    absorb(g, p, len);
}

void store_be64(unsigned char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

}  // namespace

void aesgcm_common_init(AesGcmMac *g, const mac_alg *alg, ssh_cipher *cipher, const GcmImplOps *ops)
{
    g->cipher = cipher;
    g->skip_len = 4;
    g->aad_len = 4;
    g->sink.write = gcm_write;
    g->sink.writefmtv = nullptr;
    g->mac.vt = alg;
    g->mac.sink = &g->sink;
    g->ops = ops;
}

// The hash key H is the encryption of an all-zero block, so the paired cipher must be keyed first;
// the key argument is ignored. It ends by fetching the mask for the first message.
void aesgcm_setkey(ssh_mac *m, ptrlen)
{
    AesGcmMac *g = gcm_mac(m);
    unsigned char h[16] = {};
    static_cast<const AesImplExtra *>(g->cipher->vt->extra)->encrypt_block(g->cipher, h);
    g->ops->set_hash_key(g, h);
    mem_wipe(h, sizeof(h));
    aesgcm_next_message(m);
}

// Resets only the framing counters. The accumulator is cleared by set_mask, through
// aesgcm_next_message.
void aesgcm_start(ssh_mac *m)
{
    AesGcmMac *g = gcm_mac(m);
    g->skip_got = g->aad_got = g->ciphertext_len = g->partial_len = 0;
}

void aesgcm_genresult(ssh_mac *m, unsigned char *out)
{
    AesGcmMac *g = gcm_mac(m);
    fold_pending(g);
    unsigned char lens[16];
    // Lengths go in as bits: 4 associated bytes and 32 of ciphertext give 32 and 256.
    store_be64(lens, uint64_t(g->aad_len) * 8);
    store_be64(lens + 8, uint64_t(g->ciphertext_len) * 8);
    g->ops->fold(g, lens, 1);
    g->ops->output(g, out);
    mem_wipe(lens, sizeof(lens));
    mem_wipe(g->partial, sizeof(g->partial));
}

// Encrypting zeros takes 16 bytes from the cipher as the tag mask, so this call must keep its
// place relative to the payload encryption.
void aesgcm_next_message(ssh_mac *m)
{
    AesGcmMac *g = gcm_mac(m);
    unsigned char mask[16] = {};
    ssh_cipher_encrypt(g->cipher, mask, 16);
    g->ops->set_mask(g, mask);
    mem_wipe(mask, sizeof(mask));
}

void aesgcm_set_header_lengths(ssh_mac *m, size_t skip, size_t aad)
{
    AesGcmMac *g = gcm_mac(m);
    g->skip_len = skip;
    g->aad_len = aad;
}

ssh_mac *aesgcm_select(const mac_alg *, ssh_cipher *cipher)
{
    // Order is preference: the accelerated version is tried first, and a null from its constructor
    // moves on to the next.
    static const mac_alg *const candidates[] = {&ssh2_aesgcm_mac_clmul, &ssh2_aesgcm_mac_sw};
    for (const mac_alg *alg : candidates) {
        auto *extra = static_cast<const GcmImplExtra *>(alg->extra);
        ImplProbe probe = {extra->is_available, extra->cache};
        if (!probe_cache_check(&probe))
            continue;
        if (ssh_mac *m = alg->new_(alg, cipher))
            return m;
    }
    consistency_stop("GCM selector found no usable candidate");
}

// Only the constructor is filled in, because the object it returns carries the table of the chosen
// candidate.
const mac_alg ssh2_aesgcm_mac = {aesgcm_select, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, "", "", 16, 0, nullptr};
