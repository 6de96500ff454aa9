// SSH-1 RSA: public keys in the SSH-1 forms, session-key encryption with random non-zero
// padding, the private operation and the MD5 fingerprint.
#include <cstring>

#include "crypto/random.h"
#include "crypto/rsa.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

// Reads a bit count and two integers whose order the caller states. With a null key the numbers
// are read and dropped, which still moves the source past them.
void rsa_ssh1_read_public(ByteSource *src, RsaKey *key, RsaSsh1Order order)
{
    uint32_t bits = get_uint32(src);
    // Declarators in one declaration are initialised left to right, so first really is the earlier
    // integer in the stream.
    mp_int *first = mp_get_ssh1(src), *second = mp_get_ssh1(src);
    mp_int *e = order == RSA_SSH1_EXPONENT_FIRST ? first : second;
    mp_int *n = order == RSA_SSH1_EXPONENT_FIRST ? second : first;
    if (!key) {
        mp_free(e);
        mp_free(n);
        return;
    }
    // A key the arithmetic cannot take is a malformed one.
    if (!get_err(src) && !rsa_public_usable(n, e))
        src->err = SOURCE_INVALID;
    // The stated bit count is kept as read, while bytes is computed from the modulus itself. The
    // key takes the new numbers even after an error, so the caller must check the source. The old
    // pointers are freed, so they must be initialised on entry.
    key->bits = bits;
    mp_free(key->modulus);
    mp_free(key->exponent);
    key->modulus = n;
    key->exponent = e;
    key->bytes = static_cast<uint32_t>((mp_bit_count(n) + 7) / 8);
}

void rsa_ssh1_read_private_exponent(ByteSource *src, RsaKey *key)
{
    mp_free(key->private_exponent);
    key->private_exponent = mp_get_ssh1(src);
}

// The bit count is measured from the modulus, not taken from key->bits.
void rsa_ssh1_write_public(ByteSink *bs, const RsaKey *key, RsaSsh1Order order)
{
    put_uint32(bs, static_cast<uint32_t>(mp_bit_count(key->modulus)));
    if (order == RSA_SSH1_EXPONENT_FIRST) {
        mp_put_ssh1(bs, key->exponent);
        mp_put_ssh1(bs, key->modulus);
    } else {
        mp_put_ssh1(bs, key->modulus);
        mp_put_ssh1(bs, key->exponent);
    }
}

// Works in place: data holds length bytes on entry and needs room for key->bytes. With k = 128 and
// length = 32, the message moves to 96..127, a zero sits at 95 and the 93 padding bytes fill
// 2..94.
bool rsa_ssh1_encrypt(unsigned char *data, size_t length, const RsaKey *key)
{
    size_t k = key->bytes;
    if (k < length + 4)
        return false;
    // The regions may overlap, and the message must move before the header bytes overwrite its
    // start.
    memmove(data + k - length, data, length);
    data[0] = 0;
    data[1] = 2;

    // Non-zero padding bytes from one random integer: each step multiplies by 255 and takes
    // the byte that overflows the original width, which is uniform in 0..254.
    size_t npad = k - length - 3;
    // Each padding byte uses up about 8 bits of randomness; the 128 spare bits keep the bias of
    // the last ones negligible.
    size_t B = 8 * npad + 128;
    mp_int *raw = mp_random_bits(B, random_read);
    mp_int *R = mp_alloc_bits(B + 8);
    mp_copy_into(R, raw);
    mp_free(raw);
    for (size_t i = 0; i < npad; i++) {
        // R is below 2^B, so after the multiplication the byte above bit B is at most 254, and
        // adding 1 gives 1..255.
        mp_mul_integer_into(R, R, 255);
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; b++)
            byte |= mp_get_bit(R, B + b) << b;
        VT_ASSERT(byte != 255);
        data[2 + i] = static_cast<unsigned char>(byte + 1);
        // Removing the byte just taken brings R below 2^B again for the next step.
        mp_reduce_mod_2to(R, B);
    }
    mp_free(R);
    data[k - length - 1] = 0;

    mp_int *m = mp_from_bytes_be(ptrlen_make(data, k));
    mp_int *c = rsa_public_op(m, key);
    for (size_t i = 0; i < k; i++)
        data[i] = mp_get_byte(c, k - 1 - i);
    mp_free(m);
    mp_free(c);
    return true;
}

mp_int *rsa_ssh1_private_op(const mp_int *input, const RsaKey *key)
{
    return rsa_crt_private_op(input, key);
}

// Hashes the bare modulus and exponent bytes, without length prefixes, and returns an allocated
// string of bit count, colon-separated hex and the comment if there is one.
char *rsa_ssh1_fingerprint(const RsaKey *key)
{
    ssh_hash *h = hash_start(&ssh_md5);
    for (const mp_int *v : {key->modulus, key->exponent}) {
        size_t len = (mp_bit_count(v) + 7) / 8;
        for (size_t i = len; i-- > 0;)
            put_byte(h->sink, mp_get_byte(v, i));
    }
    unsigned char digest[16];
    hash_finish(h, digest);
    strbuf *sb = strbuf_new();
    put_fmt(sb, "%zu ", mp_bit_count(key->modulus));
    for (size_t i = 0; i < 16; i++)
        put_fmt(sb, "%s%02x", i ? ":" : "", digest[i]);
    if (key->comment)
        put_fmt(sb, " %s", key->comment);
    return strbuf_release_text(sb);
}

// Only the first of four slots is filled. The caller receives both the array and the string in it.
char **rsa_ssh1_fingerprints(const RsaKey *key)
{
    char **fps = mem_new_array<char *>(4);
    fps[0] = rsa_ssh1_fingerprint(key);
    fps[1] = fps[2] = fps[3] = nullptr;
    return fps;
}

// The exponent comes first, as in "0x10001,0x..." for an exponent of 65537.
char *rsa_ssh1_key_string(const RsaKey *key)
{
    char *he = mp_format_hex(key->exponent), *hn = mp_format_hex(key->modulus);
    char *r = str_printf("0x%s,0x%s", he, hn);
    mem_free(he);
    mem_free(hn);
    return r;
}
