// HMAC (RFC 2104) over the hash interface, and the SSH-2 HMAC tables.
#include <cstring>

#include "crypto/mac.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Computes HMAC from three hash states: hmac_setkey feeds the padded key into outer and inner, and
// running is a working copy of inner that takes the message. Callers hold a pointer to the
// embedded mac member, from which hmac_ctx finds the record again. The order is create, set the
// key, start, write data to the sink, then take the result; start and the rest repeat for each
// message under the same key. The constant tables share one set of functions, and
// hmac_new_for_hash builds a table of the same shape for a hash given at run time.
struct HmacContext {
    const hash_alg *hashalg;  // the implementation actually chosen
    ssh_hash *outer, *inner, *running;
    unsigned char *result;
    strbuf *text;
    size_t alloc_size;  // of the whole allocation, table included for hmac_new_for_hash
    ssh_mac mac;
};

// hmac_new_for_hash keeps its private table and extra beside the context.
struct HmacForHash {
    // Must stay the first member: hmac_free passes the address of the context to mem_free, so that
    // address has to be the start of the allocation.
    HmacContext ctx;
    mac_alg alg;
    HmacExtra extra;
};

// Valid only for an ssh_mac that is the mac member of an HmacContext, since the offset is
// subtracted without a check.
HmacContext *hmac_ctx(ssh_mac *m)
{
    return reinterpret_cast<HmacContext *>(reinterpret_cast<char *>(m) - offsetof(HmacContext, mac));
}

// Fills every field except alloc_size, which the caller sets because only it knows how large the
// allocation is.
void hmac_init(HmacContext *ctx, const mac_alg *alg)
{
    auto *extra = static_cast<const HmacExtra *>(alg->extra);
    ctx->outer = hash_start(extra->hashalg);
    // The implementation is read back from the first hash and used for the other two, so that
    // hmac_start can copy inner over running.
    ctx->hashalg = ssh_hash_alg(ctx->outer);
    ctx->inner = hash_start(ctx->hashalg);
    ctx->running = hash_start(ctx->hashalg);
    VT_ASSERT(ctx->hashalg->blocklen);
    ctx->result = static_cast<unsigned char *>(mem_alloc(1, ctx->hashalg->hlen));
    ctx->text = strbuf_new();
    put_fmt(ctx->text, "HMAC-%s%s", ctx->hashalg->text_basename, extra->suffix);
    if (extra->annotation || ctx->hashalg->annotation) {
        put_fmt(ctx->text, " (");
        if (extra->annotation)
            put_fmt(ctx->text, "%s", extra->annotation);
        if (extra->annotation && ctx->hashalg->annotation)
            put_fmt(ctx->text, ", ");
        if (ctx->hashalg->annotation)
            put_fmt(ctx->text, "%s", ctx->hashalg->annotation);
        put_fmt(ctx->text, ")");
    }
    ctx->mac.vt = alg;
    // Message bytes written to the MAC go straight into running. The sink is taken once here, so
    // running must remain the same object until hmac_free; hmac_start therefore overwrites its
    // state and does not replace it.
    ctx->mac.sink = ctx->running->sink;
}

ssh_mac *hmac_new(const mac_alg *alg, ssh_cipher *)
{
    HmacContext *ctx = static_cast<HmacContext *>(mem_alloc(1, sizeof(HmacContext)));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->alloc_size = sizeof(HmacContext);
    hmac_init(ctx, alg);
    return &ctx->mac;
}

void hmac_free(ssh_mac *m)
{
    HmacContext *ctx = hmac_ctx(m);
    hash_free(ctx->outer);
    hash_free(ctx->inner);
    hash_free(ctx->running);
    mem_wipe_free(ctx->result, ctx->hashalg->hlen);
    strbuf_free(ctx->text);
    // The record is wiped last because the steps above still read its pointers and hlen. For
    // hmac_new_for_hash, alloc_size extends the wipe over the private table and extra.
    mem_wipe(ctx, ctx->alloc_size);
    mem_free(ctx);
}

// Missing key bytes count as zero, and 0 ^ pad is pad, so the tail is plain padding: a 20-byte key
// with a 64-byte block gives 20 XORed bytes and 44 pad bytes. keylen must not exceed blocklen, or
// the subtraction wraps.
void hmac_key_pad(ssh_hash *h, const unsigned char *key, size_t keylen, size_t blocklen,
                  unsigned char pad)
{
    hash_reset(h);
    for (size_t i = 0; i < keylen; i++)
        put_byte(h->sink, key[i] ^ pad);
    put_padding(h->sink, blocklen - keylen, pad);
}

void hmac_setkey(ssh_mac *m, ptrlen key)
{
    HmacContext *ctx = hmac_ctx(m);
    strbuf *sb = nullptr;
    const unsigned char *kp = ptrlen_bytes(key);
    size_t klen = key.len;
    // A key longer than one block is replaced by its digest, while one of exactly blocklen bytes
    // is used as it is. kp then points into sb, which must live until both pads are done.
    if (klen > ctx->hashalg->blocklen) {
        sb = strbuf_new_secret();
        hash_oneshot(ctx->hashalg, key, static_cast<unsigned char *>(
                                            strbuf_append_space(sb, ctx->hashalg->hlen)));
        kp = sb->u;
        klen = sb->len;
    }
    hmac_key_pad(ctx->outer, kp, klen, ctx->hashalg->blocklen, 0x5C);
    hmac_key_pad(ctx->inner, kp, klen, ctx->hashalg->blocklen, 0x36);
    if (sb)
        strbuf_free(sb);
}

void hmac_start(ssh_mac *m)
{
    HmacContext *ctx = hmac_ctx(m);
    ctx->running->vt->copyfrom(ctx->running, ctx->inner);
}

void hmac_genresult(ssh_mac *m, unsigned char *out)
{
    HmacContext *ctx = hmac_ctx(m);
    size_t hlen = ctx->hashalg->hlen;
    // Finishing uses up a hash state, so copies are finished; outer keeps its key for later
    // messages. result holds the inner digest first and the outer one after the second finish.
    ssh_hash *h = hash_copy(ctx->running);
    hash_finish(h, ctx->result);
    h = hash_copy(ctx->outer);
    put_data(h->sink, ctx->result, hlen);
    hash_finish(h, ctx->result);
    // The MAC may be shorter than the digest: the -96 tables copy 12 of SHA-1's 20 bytes.
    std::memcpy(out, ctx->result, m->vt->len);
    mem_wipe(ctx->result, hlen);
}

const char *hmac_text_name(ssh_mac *m)
{
    return hmac_ctx(m)->text->s;
}

const HmacExtra hmac_sha256_extra = {&ssh_sha256, "", nullptr};
const HmacExtra hmac_sha512_extra = {&ssh_sha512, "", nullptr};
const HmacExtra hmac_sha1_extra = {&ssh_sha1, "", nullptr};
const HmacExtra hmac_sha1_96_extra = {&ssh_sha1, "-96", nullptr};
const HmacExtra hmac_md5_extra = {&ssh_md5, "", nullptr};
// The annotation changes only the text name. What differs in use is the key length of 16 in place
// of 20, set in the tables below.
const HmacExtra hmac_sha1_buggy_extra = {&ssh_sha1, "", "bug-compatible"};
const HmacExtra hmac_sha1_96_buggy_extra = {&ssh_sha1, "-96", "bug-compatible"};

}  // namespace

#define VT_HMAC_TABLE(var, name, etm, len, keylen, extra)                                     \
    const mac_alg var = {hmac_new,   hmac_free, hmac_setkey, hmac_start, hmac_genresult,       \
                         nullmac_next_message, hmac_text_name, name, etm, len, keylen, &extra};
VT_HMAC_TABLE(ssh_hmac_sha256, "hmac-sha2-256", "hmac-sha2-256-etm@openssh.com", 32, 32,
              hmac_sha256_extra)
VT_HMAC_TABLE(ssh_hmac_sha512, "hmac-sha2-512", "hmac-sha2-512-etm@openssh.com", 64, 64,
              hmac_sha512_extra)
VT_HMAC_TABLE(ssh_hmac_sha1, "hmac-sha1", "hmac-sha1-etm@openssh.com", 20, 20, hmac_sha1_extra)
VT_HMAC_TABLE(ssh_hmac_sha1_96, "hmac-sha1-96", "hmac-sha1-96-etm@openssh.com", 12, 20,
              hmac_sha1_96_extra)
VT_HMAC_TABLE(ssh_hmac_md5, "hmac-md5", "hmac-md5-etm@openssh.com", 16, 16, hmac_md5_extra)
VT_HMAC_TABLE(ssh_hmac_sha1_buggy, "hmac-sha1", nullptr, 20, 16, hmac_sha1_buggy_extra)
VT_HMAC_TABLE(ssh_hmac_sha1_96_buggy, "hmac-sha1-96", nullptr, 12, 16, hmac_sha1_96_buggy_extra)

ssh_mac *hmac_new_for_hash(const hash_alg *hashalg)
{
    HmacForHash *hf = static_cast<HmacForHash *>(mem_alloc(1, sizeof(HmacForHash)));
    std::memset(static_cast<void *>(hf), 0, sizeof(*hf));
    // The table points to this copy of the extra within the same allocation, so the record must
    // not be moved.
    hf->extra = HmacExtra{hashalg, "", nullptr};
    hf->alg = mac_alg{hmac_new,
                      hmac_free,
                      hmac_setkey,
                      hmac_start,
                      hmac_genresult,
                      nullmac_next_message,
                      hmac_text_name,
                      nullptr,
                      nullptr,
                      uint32_t(hashalg->hlen),
                      uint32_t(hashalg->hlen),
                      &hf->extra};
    hf->ctx.alloc_size = sizeof(HmacForHash);
    hmac_init(&hf->ctx, &hf->alg);
    return &hf->ctx.mac;
}
