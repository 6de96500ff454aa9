// SSH-1 RSA key files: the binary private-key file (plain or triple-DES) and the one-line
// decimal public-key file.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/mpint.h"
#include "crypto/rsa.h"
#include "keyfiles/keyfile.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

constexpr char SSH1_MAGIC[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";  // with its NUL: 33 bytes
constexpr char FORMAT_ERROR[] = "file format error";
constexpr char NOT_SSH1[] = "not an SSH-1 RSA file";

enum Ssh1Cipher : unsigned char { SSH1_CIPHER_NONE = 0, SSH1_CIPHER_3DES = 3 };

// An SSH-1 integer holds at most 65535 bits, which is at most this many decimal digits.
constexpr size_t RSA1_MAX_DECIMAL_DIGITS = 19729;

bool has_magic(const ByteSource *src)
{
    return src->len >= sizeof SSH1_MAGIC && !std::memcmp(src->data, SSH1_MAGIC, sizeof SSH1_MAGIC);
}

bool all_digits(ptrlen text)
{
    if (!text.len)
        return false;
    for (size_t i = 0; i < text.len; i++)
        if (ptrlen_chars(text)[i] < '0' || ptrlen_chars(text)[i] > '9')
            return false;
    return true;
}

// A run of decimal digits, checked here: the integer parser takes any characters.
mp_int *parse_decimal(ptrlen text)
{
    if (!all_digits(text) || text.len > RSA1_MAX_DECIMAL_DIGITS)
        return nullptr;
    char *s = ptrlen_to_str(text);
    mp_int *x = mp_parse_decimal(s);
    mem_free(s);
    return x;
}

// The next field of a line up to a space; *more when a space follows.
ptrlen next_field(ptrlen *rest, bool *more)
{
    const char *s = ptrlen_chars(*rest);
    const char *sp = static_cast<const char *>(std::memchr(s, ' ', rest->len));
    size_t n = sp ? size_t(sp - s) : rest->len;
    ptrlen field = ptrlen_make(s, n);
    *more = sp != nullptr;
    *rest = sp ? ptrlen_make(sp + 1, rest->len - n - 1) : ptrlen_make(s + n, 0);
    return field;
}

// "BITS EXPONENT MODULUS[ COMMENT]".
bool read_public_line(ByteSource *src, ByteSink *blob, char **comment, const char **error)
{
    ptrlen rest = get_line(src);
    bool more_bits, more_e, more_n;
    ptrlen bits_text = next_field(&rest, &more_bits);
    ptrlen e_text = more_bits ? next_field(&rest, &more_e) : ptrlen_empty();
    ptrlen n_text = more_bits && more_e ? next_field(&rest, &more_n) : ptrlen_empty();
    if (!more_bits || !more_e) {
        *error = NOT_SSH1;
        return false;
    }
    uint32_t bits = 0;
    bool bits_ok = all_digits(bits_text) && bits_text.len <= 9;
    for (size_t i = 0; bits_ok && i < bits_text.len; i++)
        bits = bits * 10 + uint32_t(ptrlen_chars(bits_text)[i] - '0');
    mp_int *e = parse_decimal(e_text), *n = parse_decimal(n_text);
    if (!bits_ok || !e || !n) {
        mp_free(e);
        mp_free(n);
        *error = NOT_SSH1;
        return false;
    }
    if (mp_bit_count(n) != bits) {
        mp_free(e);
        mp_free(n);
        *error = "key bit count does not match in SSH-1 public key file";
        return false;
    }
    RsaKey key = {};
    key.modulus = n;
    key.exponent = e;
    rsa_ssh1_write_public(blob, &key, RSA_SSH1_EXPONENT_FIRST);
    rsa_key_clear(&key);
    if (comment)
        *comment = more_n ? ptrlen_to_str(rest) : nullptr;
    return true;
}

}  // namespace

int rsa1_load_source(ByteSource *src, RsaKey *key, bool pub_only, char **comment,
                     const char *passphrase, const char **error)
{
    if (comment)
        *comment = nullptr;
    if (!has_magic(src)) {
        *error = NOT_SSH1;
        return 0;
    }
    *error = FORMAT_ERROR;
    get_seek(src, sizeof SSH1_MAGIC);
    unsigned cipher = get_byte(src);
    uint32_t reserved = get_uint32(src);
    if (get_err(src) || (cipher != SSH1_CIPHER_NONE && cipher != SSH1_CIPHER_3DES) || reserved)
        return 0;
    rsa_ssh1_read_public(src, key, RSA_SSH1_MODULUS_FIRST);
    ptrlen cmt = get_string(src);
    if (get_err(src))
        return 0;
    if (comment)
        *comment = ptrlen_to_str(cmt);
    if (!key) {
        *error = nullptr;
        return cipher != SSH1_CIPHER_NONE;
    }
    mem_free(key->comment);
    key->comment = ptrlen_to_str(cmt);
    if (pub_only) {
        *error = nullptr;
        return 1;
    }

    ptrlen rest = get_rest(src);
    if (cipher == SSH1_CIPHER_3DES && rest.len % 8)
        return 0;
    strbuf *priv = strbuf_from_ptrlen_secret(rest);
    if (cipher == SSH1_CIPHER_3DES) {
        unsigned char md5[16];
        const char *pass = passphrase ? passphrase : "";
        hash_oneshot(&ssh_md5, ptrlen_of(pass), md5);
        des3_ssh1_key_decrypt(md5, priv->u, int(priv->len));
        mem_wipe(md5, sizeof md5);
    }
    ByteSource ps = byte_source_of(ptrlen_of(priv));
    unsigned char check[4];
    ptrlen cb = get_data(&ps, 4);
    if (get_err(&ps)) {
        strbuf_free(priv);
        return 0;
    }
    std::memcpy(check, cb.ptr, 4);
    if (check[0] != check[2] || check[1] != check[3]) {
        mem_wipe(check, sizeof check);
        strbuf_free(priv);
        *error = "wrong passphrase";
        return -1;
    }
    mem_wipe(check, sizeof check);
    rsa_ssh1_read_private_exponent(&ps, key);
    mp_free(key->iqmp);
    key->iqmp = mp_get_ssh1(&ps);
    mp_free(key->q);
    key->q = mp_get_ssh1(&ps);
    mp_free(key->p);
    key->p = mp_get_ssh1(&ps);
    bool read_ok = !get_err(&ps);
    strbuf_free(priv);
    if (!read_ok) {
        rsa_key_clear_private(key);
        return 0;
    }
    if (!rsa_verify(key)) {
        rsa_key_clear_private(key);
        *error = "rsa_verify failed";
        return 0;
    }
    *error = nullptr;
    return 1;
}

int rsa1_load_f(const Filename *filename, RsaKey *key, const char *passphrase,
                const char **error)
{
    LoadedKeyFile *lf = keyfile_load_bytes(filename, error);
    if (!lf)
        return 0;
    int ret = rsa1_load_source(&lf->src, key, false, nullptr, passphrase, error);
    loaded_keyfile_free(lf);
    return ret;
}

bool rsa1_encrypted_file(const Filename *filename, char **comment)
{
    if (comment)
        *comment = nullptr;
    const char *error;
    LoadedKeyFile *lf = keyfile_load_bytes(filename, &error);
    if (!lf)
        return false;
    int ret = rsa1_load_source(&lf->src, nullptr, false, comment, nullptr, &error);
    loaded_keyfile_free(lf);
    return ret == 1;
}

bool rsa1_load_public(ByteSource *src, ByteSink *blob, char **comment, const char **error)
{
    if (comment)
        *comment = nullptr;
    if (!has_magic(src))
        return read_public_line(src, blob, comment, error);
    RsaKey key = {};
    int ret = rsa1_load_source(src, &key, true, comment, nullptr, error);
    if (ret == 1)
        rsa_ssh1_write_public(blob, &key, RSA_SSH1_EXPONENT_FIRST);
    rsa_key_clear(&key);
    return ret == 1;
}

bool rsa1_load_public_file(const Filename *filename, ByteSink *blob, char **comment,
                           const char **error)
{
    if (comment)
        *comment = nullptr;
    LoadedKeyFile *lf = keyfile_load_bytes(filename, error);
    if (!lf)
        return false;
    bool ok = rsa1_load_public(&lf->src, blob, comment, error);
    loaded_keyfile_free(lf);
    return ok;
}

char *rsa1_pubkey_text(const RsaKey *key)
{
    char *e = mp_format_decimal(key->exponent), *n = mp_format_decimal(key->modulus);
    char *text = str_printf("%zu %s %s%s%s", mp_bit_count(key->modulus), e, n,
                            key->comment ? " " : "", key->comment ? key->comment : "");
    mem_free(e);
    mem_free(n);
    return text;
}
