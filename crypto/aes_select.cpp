// The AES selector tables, the AES negotiation lists and the one-call CBC decryption.
#include <iterator>

#include "crypto/aes_tables.h"
#include "utils/fatal.h"

// Lets callers name an AES variant without knowing which implementation will run it. Each public
// table here is a selector: creating a cipher from it walks a candidate list, accelerated version
// first, and returns an object that belongs to the implementation chosen. The negotiation lists
// refer to these selectors, and the buffer decryption helper goes through one as well. The round
// constants are shared by both key schedules.
const unsigned char aes_key_setup_round_constants[10] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                         0x20, 0x40, 0x80, 0x1B, 0x36};

void nullcipher_next_message(ssh_cipher *) {}
void nullcipher_setiv(ssh_cipher *, const void *) {}
void aes_gcm_length_noop(ssh_cipher *, void *, int, uint32_t) {}

// The returned object carries the chosen candidate's table, not the selector's, so later calls
// reach the implementation directly and this choice is made once per cipher.
ssh_cipher *aes_select(const cipher_alg *alg)
{
    const cipher_alg *const *cand = static_cast<const AesSelectorExtra *>(alg->extra)->candidates;
    for (; *cand; cand++) {
        auto *extra = static_cast<const AesImplExtra *>((*cand)->extra);
        // The probe is a temporary, but its cache pointer refers to the implementation's own
        // long-lived cache.
        ImplProbe probe = {extra->is_available, extra->cache};
        if (!probe_cache_check(&probe))
            continue;
        // A constructor may still return null after a successful probe; the loop then tries the
        // next candidate.
        if (ssh_cipher *c = (*cand)->new_(*cand))
            return c;
    }
    consistency_stop("AES selector found no usable candidate");
}

namespace {

// Order is preference: the software version comes last as the fallback, and the null entry ends
// the loop in aes_select.
#define CANDIDATES(name, ni, sw)                               \
    const cipher_alg *const name##_list[] = {&ni, &sw, nullptr}; \
    const AesSelectorExtra name = {name##_list}

CANDIDATES(sel_256_sdctr, ssh_aes256_sdctr_ni, ssh_aes256_sdctr_sw);
CANDIDATES(sel_192_sdctr, ssh_aes192_sdctr_ni, ssh_aes192_sdctr_sw);
CANDIDATES(sel_128_sdctr, ssh_aes128_sdctr_ni, ssh_aes128_sdctr_sw);
CANDIDATES(sel_256_cbc, ssh_aes256_cbc_ni, ssh_aes256_cbc_sw);
CANDIDATES(sel_192_cbc, ssh_aes192_cbc_ni, ssh_aes192_cbc_sw);
CANDIDATES(sel_128_cbc, ssh_aes128_cbc_ni, ssh_aes128_cbc_sw);
CANDIDATES(sel_256_gcm, ssh_aes256_gcm_ni, ssh_aes256_gcm_sw);
CANDIDATES(sel_192_gcm, ssh_aes192_gcm_ni, ssh_aes192_gcm_sw);
CANDIDATES(sel_128_gcm, ssh_aes128_gcm_ni, ssh_aes128_gcm_sw);

// Only the constructor is filled in. The other operations can stay null because no cipher object
// keeps a selector as its table.
#define SELECTOR(name, bits, mode, id, flags, mac, extra)                                      \
    const cipher_alg name = {aes_select, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, \
                             nullptr, nullptr, id, 16, bits, (bits) / 8, flags,                \
                             "AES-" #bits " " mode " (dummy selector vtable)", mac, &extra}

}  // namespace

SELECTOR(ssh_aes256_sdctr, 256, "SDCTR", "aes256-ctr", 0, nullptr, sel_256_sdctr);
SELECTOR(ssh_aes192_sdctr, 192, "SDCTR", "aes192-ctr", 0, nullptr, sel_192_sdctr);
SELECTOR(ssh_aes128_sdctr, 128, "SDCTR", "aes128-ctr", 0, nullptr, sel_128_sdctr);
SELECTOR(ssh_aes256_cbc, 256, "CBC", "aes256-cbc", CIPHER_FLAG_CBC, nullptr, sel_256_cbc);
// Shares the candidates of ssh_aes256_cbc; only the protocol name differs.
SELECTOR(ssh_rijndael_lysator, 256, "CBC", "rijndael-cbc@lysator.liu.se", CIPHER_FLAG_CBC, nullptr,
         sel_256_cbc);
SELECTOR(ssh_aes192_cbc, 192, "CBC", "aes192-cbc", CIPHER_FLAG_CBC, nullptr, sel_192_cbc);
SELECTOR(ssh_aes128_cbc, 128, "CBC", "aes128-cbc", CIPHER_FLAG_CBC, nullptr, sel_128_cbc);
SELECTOR(ssh_aes256_gcm, 256, "GCM", "aes256-gcm@openssh.com", CIPHER_FLAG_SEPARATE_LENGTH,
         &ssh2_aesgcm_mac, sel_256_gcm);
// Has no protocol name and is absent from aesgcm_list, so it is not offered through that list.
SELECTOR(ssh_aes192_gcm, 192, "GCM", nullptr, CIPHER_FLAG_SEPARATE_LENGTH, &ssh2_aesgcm_mac,
         sel_192_gcm);
SELECTOR(ssh_aes128_gcm, 128, "GCM", "aes128-gcm@openssh.com", CIPHER_FLAG_SEPARATE_LENGTH,
         &ssh2_aesgcm_mac, sel_128_gcm);

namespace {
// Larger keys come first, and within one key size SDCTR precedes CBC. The GCM list below starts
// with the 128-bit key instead.
const cipher_alg *const aes_list[] = {&ssh_aes256_sdctr, &ssh_aes256_cbc, &ssh_rijndael_lysator,
                                      &ssh_aes192_sdctr, &ssh_aes192_cbc, &ssh_aes128_sdctr,
                                      &ssh_aes128_cbc};
const cipher_alg *const aesgcm_list[] = {&ssh_aes128_gcm, &ssh_aes256_gcm};
}  // namespace

const cipher_alg_list ssh2_aes = {int(std::size(aes_list)), aes_list};
const cipher_alg_list ssh2_aesgcm = {int(std::size(aesgcm_list)), aesgcm_list};

// Decrypts in place. The length should be a multiple of 16, since the CBC implementations leave a
// shorter tail unchanged.
void aes256_cbc_decrypt_buffer(const unsigned char *key, const unsigned char *iv, void *buf,
                               int len)
{
    ssh_cipher *c = ssh_cipher_new(&ssh_aes256_cbc);
    ssh_cipher_setkey(c, key);
    ssh_cipher_setiv(c, iv);
    ssh_cipher_decrypt(c, buf, len);
    ssh_cipher_free(c);
}
