// Loading the program's own private-key files (versions 1 to 3): the header lines, the key
// derivation of each version, AES-256-CBC decryption and the MAC check.
#include <cstring>

#include "crypto/argon2.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// Loads a private key in one pass: vkf_load has read_parts collect the header fields and both
// base64 blobs, derives cipher key, IV and MAC key from the passphrase, decrypts the private blob
// in place and checks the MAC before any key object is built. The order matters, because the MAC
// covers the decrypted bytes and is therefore also what reveals a wrong passphrase. The three
// format versions differ in key derivation, in the fields under the MAC and in the MAC algorithm.
// The parsed text fields point into the source, whose bytes must stay in place until loading ends.
const VkfCipher vkf_cipher_none = {.name = "none", .blocklen = 1, .keylen = 0, .ivlen = 0};
const VkfCipher vkf_cipher_aes256_cbc = {
    .name = "aes256-cbc", .blocklen = 16, .keylen = 32, .ivlen = 16};

namespace {

constexpr char FORMAT_ERROR[] = "file format error";
constexpr size_t SHA1_LEN = 20;
constexpr size_t MAX_MAC_LEN = 32;

// Only the address of this static object matters. It did not come from the allocator, so
// userkey_free has to recognise it and leave it alone.
UserKey wrong_passphrase_marker = {.key = nullptr, .comment = nullptr};
VkfWarningFn old_format_warning = nullptr;

// Returns the address of one of the two global records. Later code tells the ciphers apart by
// comparing that address, so a copy of a record would not be recognised.
const VkfCipher *find_cipher(ptrlen name)
{
    for (const VkfCipher *c : {&vkf_cipher_none, &vkf_cipher_aes256_cbc})
        if (ptrlen_equal_str(name, c->name))
            return c;
    return nullptr;
}

struct KdfRow {
    const char *name;
    Argon2Flavour flavour;
};
constexpr KdfRow kdf_rows[] = {
    {.name = "Argon2d", .flavour = Argon2d},
    {.name = "Argon2i", .flavour = Argon2i},
    {.name = "Argon2id", .flavour = Argon2id},
};

// A complete, non-empty decimal number that fits in 32 bits.
bool parse_u32(ptrlen text, uint32_t *out)
{
    if (!text.len)
        return false;
    // 64 bits leave room for one digit too many: v is at most 4294967295 before each step, so v *
    // 10 + 9 cannot overflow. "4294967295" is accepted and "4294967296" is refused at its last
    // digit.
    uint64_t v = 0;
    for (size_t i = 0; i < text.len; i++) {
        char c = ptrlen_chars(text)[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    *out = uint32_t(v);
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high half first: "a3" gives 10 * 16 + 3 = 163. Empty text succeeds
// with no bytes. On a bad digit the bytes already appended stay in out, so the caller must discard
// it.
bool parse_hex_bytes(ptrlen text, strbuf *out)
{
    if (text.len % 2)
        return false;
    const char *s = ptrlen_chars(text);
    for (size_t i = 0; i < text.len; i += 2) {
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        put_byte(out, static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Reads five header lines in exactly this order; a missing or swapped line fails. The values are
// only parsed here, and read_parts checks afterwards whether the costs are acceptable.
bool read_argon2_params(ByteSource *src, VkfArgon2Params *params, strbuf *salt)
{
    ptrlen kdf, mem, passes, parallel, salthex;
    if (!vkf_expect(src, "Key-Derivation", &kdf) || !vkf_expect(src, "Argon2-Memory", &mem) ||
        !vkf_expect(src, "Argon2-Passes", &passes) ||
        !vkf_expect(src, "Argon2-Parallelism", &parallel) ||
        !vkf_expect(src, "Argon2-Salt", &salthex))
        return false;
    const KdfRow *row = nullptr;
    for (const KdfRow &r : kdf_rows)
        if (ptrlen_equal_str(kdf, r.name))
            row = &r;
    if (!row || !parse_u32(mem, &params->mem_kib) || !parse_u32(passes, &params->passes) ||
        !parse_u32(parallel, &params->parallel) || !parse_hex_bytes(salthex, salt))
        return false;
    params->flavour = row->flavour;
    // This refers to the bytes held by the strbuf, which must neither grow nor be freed until the
    // keys are derived.
    params->salt = ptrlen_of(salt);
    return true;
}

// The file's parts up to the MAC, read and checked before any key is derived.
struct VkfParts {
    int version;
    const key_alg *alg;
    // Views into the source's bytes, not owned; parts_free leaves them alone.
    ptrlen algname, comment, mac_name, mac_text;
    const VkfCipher *cipher;
    VkfArgon2Params argon2;
    // Owned, and created by vkf_load before read_parts runs, so parts_free works after a failure
    // at any point.
    strbuf *salt, *public_blob, *private_blob;
};

void parts_free(VkfParts *parts)
{
    strbuf_free(parts->salt);
    strbuf_free(parts->public_blob);
    strbuf_free(parts->private_blob);
}

// Null on success, else the error text.
const char *read_parts(ByteSource *src, ptrlen passphrase, VkfParts *parts)
{
    ptrlen name, value;
    if (!vkf_header(src, &name, &value))
        return "no header line found in key file";
    int index = vkf_version_of(name);
    // A name with the right prefix but an unknown ending, such as "Vantu-User-Key-File-4", is
    // reported as too new rather than as a foreign file.
    if (index < 0)
        return ptrlen_has_prefix(name, ptrlen_of(VKF_PREFIX)) ? "Vantu key format too new"
                                                               : "not a Vantu SSH-2 private key";
    parts->version = VKF_VERSION_1 + index;
    // Runs as soon as the version is known, so the warning appears even if a later line makes the
    // load fail.
    if (parts->version == VKF_VERSION_1 && old_format_warning)
        old_format_warning();

    parts->algname = value;
    parts->alg = find_pubkey_alg_by_name(value);
    ptrlen enc, lines;
    int count;
    // The chain relies on left-to-right evaluation: each test consumes the next line of the file,
    // and count is set before the base64 lines are read.
    if (!parts->alg || !vkf_expect(src, "Encryption", &enc) ||
        !(parts->cipher = find_cipher(enc)) || !vkf_expect(src, "Comment", &parts->comment) ||
        !vkf_expect(src, "Public-Lines", &lines) || !vkf_line_count(lines, &count) ||
        !vkf_base64_lines(src, count, &parts->public_blob->sink))
        return FORMAT_ERROR;
    // The Argon2 lines are expected only in an encrypted version 3 file. In others the next line
    // must already be Private-Lines.
    if (parts->version == VKF_VERSION_3 && parts->cipher != &vkf_cipher_none) {
        if (!read_argon2_params(src, &parts->argon2, parts->salt))
            return FORMAT_ERROR;
        // The costs come from the file: refused here, before anything is allocated for them.
        char *bad = argon2_params_bad(
            parts->argon2.mem_kib, parts->argon2.passes, parts->argon2.parallel,
            uint32_t(parts->cipher->keylen + parts->cipher->ivlen + VKF_V3_MAC_KEY_LEN),
            passphrase.len, parts->argon2.salt.len, 0, 0);
        if (bad) {
            // The detailed text is allocated, while callers get constant error texts that they do
            // not free, so it is dropped in favour of the general message.
            mem_free(bad);
            return FORMAT_ERROR;
        }
    }
    if (!vkf_expect(src, "Private-Lines", &lines) || !vkf_line_count(lines, &count) ||
        !vkf_base64_lines(src, count, &parts->private_blob->sink) ||
        !vkf_header(src, &parts->mac_name, &parts->mac_text))
        return FORMAT_ERROR;
    // Private-Hash, a plain digest without a key, is accepted for version 1 only; Private-MAC is
    // accepted for every version.
    bool hash = ptrlen_equal_str(parts->mac_name, "Private-Hash");
    if (!ptrlen_equal_str(parts->mac_name, "Private-MAC") &&
        !(hash && parts->version == VKF_VERSION_1))
        return FORMAT_ERROR;
    // CBC decryption works on whole 16-byte blocks. With no cipher the block length is 1, so every
    // length passes.
    if (parts->private_blob->len % parts->cipher->blocklen)
        return FORMAT_ERROR;
    return nullptr;
}

// Whether the file's MAC text equals the lower-case hex of the MAC of the decrypted blob.
bool mac_matches(const VkfParts *parts, ptrlen mac_key)
{
    strbuf *input = strbuf_new_secret();
    // Version 1 covers the private blob alone. Later versions also cover algorithm, cipher name,
    // comment and public blob, so changing just the comment of such a file makes the check fail.
    // The order of these fields is part of the format.
    if (parts->version == VKF_VERSION_1) {
        put_data_ptrlen(input, ptrlen_of(parts->private_blob));
    } else {
        put_string_ptrlen(input, parts->algname);
        put_string_cstr(input, parts->cipher->name);
        put_string_ptrlen(input, parts->comment);
        put_string_ptrlen(input, ptrlen_of(parts->public_blob));
        put_string_ptrlen(input, ptrlen_of(parts->private_blob));
    }
    // Large enough for the longest result used here, the 32 bytes of HMAC-SHA-256; the SHA-1 forms
    // fill 20.
    unsigned char mac[MAX_MAC_LEN];
    size_t maclen;
    if (ptrlen_equal_str(parts->mac_name, "Private-Hash")) {
        hash_oneshot(&ssh_sha1, ptrlen_of(input), mac);
        maclen = ssh_sha1.hlen;
    } else {
        const mac_alg *alg = parts->version == VKF_VERSION_3 ? &ssh_hmac_sha256 : &ssh_hmac_sha1;
        mac_oneshot(alg, mac_key, ptrlen_of(input), mac);
        maclen = alg->len;
    }
    strbuf_free(input);

    char hex[2 * MAX_MAC_LEN];
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < maclen; i++) {
        hex[2 * i] = digits[mac[i] >> 4];
        hex[2 * i + 1] = digits[mac[i] & 15];
    }
    // The length is compared first so that the comparison cannot read past the file's text: 40
    // characters for SHA-1, 64 for HMAC-SHA-256. The digits are lower case, so upper-case hex in
    // the file does not match.
    bool ok = parts->mac_text.len == 2 * maclen &&
              mem_equal_ct(hex, parts->mac_text.ptr, 2 * maclen);
    mem_wipe(mac, sizeof mac);
    mem_wipe(hex, sizeof hex);
    return ok;
}

}  // namespace

UserKey *const USERKEY_WRONG_PASSPHRASE = &wrong_passphrase_marker;

void userkey_free(UserKey *uk)
{
    if (!uk || uk == USERKEY_WRONG_PASSPHRASE)
        return;
    if (uk->key)
        ssh_key_free(uk->key);
    mem_free(uk->comment);
    mem_free(uk);
}

void vkf_set_old_format_warning(VkfWarningFn fn)
{
    old_format_warning = fn;
}

// The three parts are appended without separators, and the caller finds them by offset: with
// AES-256-CBC the key is at 0, the IV at 32 and the MAC key at 48. A null cipher is not allowed;
// use vkf_cipher_none for unencrypted files.
void ssh2_vkf_derive_keys(int version, const VkfCipher *cipher, ptrlen passphrase,
                          const VkfArgon2Params *params, strbuf *out, size_t *mac_keylen)
{
    switch (version) {
    case VKF_VERSION_1:
    case VKF_VERSION_2: {
        unsigned char digest[SHA1_LEN];
        // Each round hashes the counter and the passphrase for 20 more bytes. A 32-byte key takes
        // two rounds, 20 bytes from counter 0 and the first 12 from counter 1. With no cipher the
        // loop does not run.
        for (uint32_t counter = 0; counter * SHA1_LEN < cipher->keylen; counter++) {
            ssh_hash *h = hash_start(&ssh_sha1);
            put_uint32(h->sink, counter);
            put_data_ptrlen(h->sink, passphrase);
            hash_finish(h, digest);
            size_t take = cipher->keylen - counter * SHA1_LEN;
            put_data(out, digest, take < SHA1_LEN ? take : SHA1_LEN);
        }
        // These versions use an IV of zeros. It is still written out, so that the MAC key lands at
        // the offset the caller computes.
        std::memset(strbuf_append_space(out, cipher->ivlen), 0, cipher->ivlen);
        ssh_hash *h = hash_start(&ssh_sha1);
        // The - 1 leaves the terminating zero of the label out of the hash; including it would
        // give a different MAC key.
        put_data(h->sink, VKF_MAC_KEY_LABEL, sizeof VKF_MAC_KEY_LABEL - 1);
        put_data_ptrlen(h->sink, passphrase);
        hash_finish(h, digest);
        put_data(out, digest, SHA1_LEN);
        mem_wipe(digest, sizeof digest);
        *mac_keylen = SHA1_LEN;
        return;
    }
    case VKF_VERSION_3:
        // An unencrypted version 3 file appends nothing, and its MAC is computed with an empty
        // key.
        if (cipher == &vkf_cipher_none) {
            *mac_keylen = 0;
            return;
        }
        // One Argon2 run yields all three parts at once, so the requested length has to be their
        // exact sum.
        argon2_derive(static_cast<Argon2Flavour>(params->flavour), params->mem_kib,
                      params->passes, params->parallel,
                      uint32_t(cipher->keylen + cipher->ivlen + VKF_V3_MAC_KEY_LEN), passphrase,
                      params->salt, ptrlen_empty(), ptrlen_empty(), out);
        *mac_keylen = VKF_V3_MAC_KEY_LEN;
        return;
    default:
        consistency_stop("ssh2_vkf_derive_keys: unknown key file version");
    }
}

// Looks at the first three header lines only and needs no passphrase. It moves the source's
// position past them, so the source must be rewound before the same one is loaded.
bool vkf_encrypted(ByteSource *src, char **comment)
{
    if (comment)
        *comment = nullptr;
    ptrlen name, value, enc, cmt;
    if (!vkf_header(src, &name, &value) || vkf_version_of(name) < 0 ||
        !vkf_expect(src, "Encryption", &enc))
        return false;
    if (!vkf_expect(src, "Comment", &cmt))
        return true;
    if (comment)
        *comment = ptrlen_to_str(cmt);
    return ptrlen_equal_str(enc, vkf_cipher_aes256_cbc.name);
}

bool vkf_encrypted_file(const Filename *filename, char **comment)
{
    if (comment)
        *comment = nullptr;
    const char *error;
    LoadedKeyFile *lf = keyfile_load_bytes(filename, &error);
    if (!lf)
        return false;
    bool enc = vkf_encrypted(&lf->src, comment);
    loaded_keyfile_free(lf);
    return enc;
}

UserKey *vkf_load(ByteSource *src, const char *passphrase, const char **error)
{
    ptrlen pass = ptrlen_of(passphrase ? passphrase : "");
    VkfParts parts = {};
    parts.salt = strbuf_new();
    parts.public_blob = strbuf_new();
    parts.private_blob = strbuf_new_secret();
    // The assignment is intended: read_parts returns null on success, which also clears *error.
    if ((*error = read_parts(src, pass, &parts))) {
        parts_free(&parts);
        return nullptr;
    }

    strbuf *keys = strbuf_new_secret();
    size_t mac_keylen;
    ssh2_vkf_derive_keys(parts.version, parts.cipher, pass, &parts.argon2, keys, &mac_keylen);
    // Decrypts in place, so mac_matches sees plain bytes. The cast fits: at most 5460 lines of 48
    // bytes make 262080.
    if (parts.cipher == &vkf_cipher_aes256_cbc && parts.private_blob->len)
        aes256_cbc_decrypt_buffer(keys->u, keys->u + parts.cipher->keylen, parts.private_blob->u,
                                  int(parts.private_blob->len));
    bool ok = mac_matches(
        &parts, ptrlen_make(keys->u + parts.cipher->keylen + parts.cipher->ivlen, mac_keylen));
    strbuf_free(keys);
    if (!ok) {
        bool encrypted = parts.cipher != &vkf_cipher_none;
        parts_free(&parts);
        *error = encrypted ? "wrong passphrase" : "MAC failed";
        // With a cipher, a mismatch is taken as a wrong passphrase and the marker lets the caller
        // ask again. Without one no passphrase could help, so the result is null.
        return encrypted ? USERKEY_WRONG_PASSPHRASE : nullptr;
    }

    // Reached only after the MAC matched. The blobs can still be unusable for the algorithm, in
    // which case there is no key.
    ssh_key *key = ssh_key_new_priv(parts.alg, ptrlen_of(parts.public_blob),
                                    ptrlen_of(parts.private_blob));
    if (!key) {
        parts_free(&parts);
        *error = "createkey failed";
        return nullptr;
    }
    UserKey *uk = mem_new_array<UserKey>(1);
    uk->key = key;
    // Copied, because parts.comment points into the source, which the caller may free next.
    uk->comment = ptrlen_to_str(parts.comment);
    parts_free(&parts);
    *error = nullptr;
    return uk;
}

UserKey *vkf_load_file(const Filename *filename, const char *passphrase, const char **error)
{
    LoadedKeyFile *lf = keyfile_load_bytes(filename, error);
    // The loader's own error text is replaced by this fixed one.
    if (!lf) {
        *error = "can't open file";
        return nullptr;
    }
    UserKey *uk = vkf_load(&lf->src, passphrase, error);
    // The returned key does not refer to the file's bytes, so they can be freed here.
    loaded_keyfile_free(lf);
    return uk;
}

// Needs a loaded key; the wrong-passphrase marker holds none.
char *userkey_openssh_str(const UserKey *uk)
{
    strbuf *blob = strbuf_new();
    ssh_key_public_blob(uk->key, &blob->sink);
    char *text = pubkey_blob_openssh_str(uk->comment, ptrlen_of(blob));
    strbuf_free(blob);
    return text;
}
