// Wycheproof AeadTest files for AES-GCM and ChaCha20-Poly1305. AES-GCM runs through the cipher
// tables with every AES and GHASH variant, in the form SSH uses it (96-bit IVs, 128-bit tags).
// ChaCha20-Poly1305 there is the RFC 8439 AEAD, put together from this system's ChaCha20 block
// function and Poly1305.
#include <cstring>

#include "crypto/chacha20_poly1305.h"
#include "tests/crypto/cipher_test_util.h"
#include "tests/crypto/wycheproof/wycheproof.h"

namespace {

// Any length other than 16 or 24 selects AES-256, so gcm_case has to filter key sizes before it
// calls this.
const cipher_alg *gcm_selector(size_t keylen)
{
    return keylen == 16 ? &ssh_aes128_gcm : keylen == 24 ? &ssh_aes192_gcm : &ssh_aes256_gcm;
}

// Both the algorithm and the schema have to match, since gcm_case reads fields by the names this
// schema uses.
bool gcm_handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "AES-GCM" && schema == "aead_test_schema_v1.json";
}

// Runs one case through each pairing of AES and GHASH variants and stops at the first mismatch,
// naming the pair. Groups and key sizes outside the supported set are skipped, not failed.
CaseResult gcm_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    if (group["ivSize"].as_int() != 96 || group["tagSize"].as_int() != 128)
        return CaseResult::skip("only 96-bit IVs and 128-bit tags are used by SSH");
    Bytes key = wycheproof_hex(test["key"]), iv = wycheproof_hex(test["iv"]);
    Bytes aad = wycheproof_hex(test["aad"]), msg = wycheproof_hex(test["msg"]);
    Bytes ct = wycheproof_hex(test["ct"]), tag = wycheproof_hex(test["tag"]);
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        return CaseResult::skip("key size not offered");
    // Any result other than "invalid" has to verify here, so "acceptable" is treated like "valid".
    bool valid = wycheproof_result(test) != "invalid";
    for (const cipher_alg *calg : aes_variants(gcm_selector(key.size()))) {
        for (const mac_alg *malg : gcm_mac_variants()) {
            ssh_cipher *c = ssh_cipher_new(calg);
            ssh_cipher_setkey(c, key.data());
            ssh_cipher_setiv(c, iv.data());
            // The MAC is created on top of the cipher object, which already has its key and IV at
            // this point.
            ssh_mac *m = ssh2_mac_new(malg, c);
            // The MAC key is empty because GCM derives both the GHASH key and the tag mask from
            // the AES key.
            ssh2_mac_setkey(m, ptrlen_make(nullptr, 0));
            // The sink receives the AAD and the ciphertext as one run of bytes, so the MAC must
            // learn where the AAD ends before any data arrives.
            static_cast<const GcmImplExtra *>(malg->extra)->set_header_lengths(m, 0, aad.size());
            ssh2_mac_start(m);
            put_data(m->sink, aad.data(), aad.size());
            put_data(m->sink, ct.data(), ct.size());
            bool ok = ssh2_mac_check_result(m, tag.data());
            std::string variant = std::string(calg->text_name) + " / " + ssh2_mac_text_name(m);
            Bytes pt = ct;
            // The cipher is given whole blocks: 20 bytes are padded to 32 and cut back to 20
            // afterwards. In counter mode the padding cannot alter the bytes before it.
            pt.resize((ct.size() + 15) / 16 * 16);
            ssh_cipher_decrypt(c, pt.data(), int(pt.size()));
            pt.resize(ct.size());
            // The MAC goes before the cipher it was built on, and both go before the checks so
            // that the early returns leak nothing.
            ssh2_mac_free(m);
            ssh_cipher_free(c);
            if (ok != valid)
                return CaseResult::fail((valid ? "valid tag rejected by " : "invalid tag accepted by ") + variant);
            if (valid && pt != msg)
                return CaseResult::fail("wrong plaintext from " + variant);
        }
    }
    return CaseResult::pass();
}

bool ccp_handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "CHACHA20-POLY1305" && schema == "aead_test_schema_v1.json";
}

// Feeds the zeros that bring len up to a multiple of 16: 12 of them for 20 bytes, none for 0 or
// 32.
void pad16(Poly1305 *p, size_t len)
{
    static const unsigned char zeros[16] = {};
    if (len % 16)
        poly1305_feed(p, zeros, 16 - len % 16);
}

// Checks the tag over the ciphertext first, then decrypts with the same ChaCha20 state, so the
// order of the steps on c matters.
CaseResult ccp_case(const JsonValue &, const JsonValue &, const JsonValue &test)
{
    Bytes key = wycheproof_hex(test["key"]), iv = wycheproof_hex(test["iv"]);
    Bytes aad = wycheproof_hex(test["aad"]), msg = wycheproof_hex(test["msg"]);
    Bytes ct = wycheproof_hex(test["ct"]), tag = wycheproof_hex(test["tag"]);
    bool valid = wycheproof_result(test) != "invalid";
    // The AEAD takes only a 32-byte key and a 12-byte nonce. An invalid case with other sizes
    // counts as rejected, and le() below can then rely on 12 bytes being there.
    if (key.size() != 32 || iv.size() != 12)
        return valid ? CaseResult::fail("valid case with a key or nonce size the AEAD cannot take")
                     : CaseResult::pass();
    ChaCha20 c;
    chacha20_key(&c, key.data());
    // Reads four nonce bytes as a little-endian word: 01 02 03 04 gives 0x04030201.
    auto le = [&](size_t o) {
        return uint32_t(iv[o]) | uint32_t(iv[o + 1]) << 8 | uint32_t(iv[o + 2]) << 16 | uint32_t(iv[o + 3]) << 24;
    };
    // Word 12 is the block counter and words 13 to 15 hold the nonce. Block 0 supplies the
    // one-time Poly1305 key and must not encrypt data.
    c.state[12] = 0;
    c.state[13] = le(0);
    c.state[14] = le(4);
    c.state[15] = le(8);
    chacha20_block(&c);
    Poly1305 p;
    poly1305_init(&p, c.block);
    // Marks all 64 bytes of block 0 as spent, so that chacha20_xor starts on a fresh block and not
    // on the bytes that keyed Poly1305.
    c.position = 64;
    poly1305_feed(&p, aad.data(), aad.size());
    pad16(&p, aad.size());
    poly1305_feed(&p, ct.data(), ct.size());
    pad16(&p, ct.size());
    unsigned char lens[16];
    uint64_t al = aad.size(), cl = ct.size();
    for (int i = 0; i < 8; i++) {
        // Both lengths are in bytes, as 64-bit little-endian numbers, AAD first: 12 bytes of AAD
        // begin the block with 0c 00.
        lens[i] = (unsigned char)(al >> (8 * i));
        lens[8 + i] = (unsigned char)(cl >> (8 * i));
    }
    poly1305_feed(&p, lens, 16);
    Bytes got(16);
    poly1305_finish(&p, got.data());
    if ((got == tag) != valid)
        return CaseResult::fail(valid ? "valid tag rejected" : "invalid tag accepted");
    Bytes pt = ct;
    chacha20_xor(&c, pt.data(), pt.size());
    if (valid && pt != msg)
        return CaseResult::fail("wrong plaintext");
    return CaseResult::pass();
}

const WycheproofDispatcher gcm_dispatcher = {"AES-GCM", gcm_handles, gcm_case};
WYCHEPROOF_DISPATCHER(gcm_dispatcher);
const WycheproofDispatcher ccp_dispatcher = {"ChaCha20-Poly1305", ccp_handles, ccp_case};
WYCHEPROOF_DISPATCHER(ccp_dispatcher);

}  // namespace
