// Wycheproof RsaesOaepDecrypt files, turned round for an encrypt-only implementation: for each
// valid case the private key recovers the seed the ciphertext was made with, and encryption
// of the message with that seed must give the ciphertext again. Decryption failures have no
// counterpart here and are skipped.
#include <cstring>

#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/rsa_test_util.h"

namespace {

const hash_alg *hash_for(const std::string &sha)
{
    if (sha == "SHA-1")
        return &ssh_sha1;
    if (sha == "SHA-256")
        return &ssh_sha256;
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "RSAES-OAEP" && schema == "rsaes_oaep_decrypt_schema_v1.json";
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const hash_alg *h = hash_for(group["sha"].str);
    if (!h || group["mgfSha"].str != group["sha"].str)
        return CaseResult::skip("hash pair " + group["sha"].str + "/" + group["mgfSha"].str);
    if (!test["label"].str.empty())
        return CaseResult::skip("non-empty label");
    if (wycheproof_result(test) != "valid")
        return CaseResult::skip("decryption failure case");
    Bytes msg = wycheproof_hex(test["msg"]), ct = wycheproof_hex(test["ct"]);
    if (msg.empty())
        return CaseResult::skip("empty message");

    const JsonValue &pk = group["privateKey"];
    RsaKey *key = rsa_kex_key_from_blob(pl(rsa_pub_blob(pk["modulus"].str, pk["publicExponent"].str)));
    if (!key)
        return CaseResult::fail("public key rejected");
    size_t k = (mp_bit_count(key->modulus) + 7) / 8, hl = h->hlen;
    MpPtr c = mp_hex_value(tohex(ct)), d = mp_hex_value(pk["privateExponent"].str);
    MpPtr m(mp_modpow(c.get(), d.get(), key->modulus));
    Bytes em(k);
    for (size_t i = 0; i < k; i++)
        em[i] = mp_get_byte(m.get(), k - 1 - i);
    Bytes seed(em.begin() + 1, em.begin() + 1 + hl);
    rsa_mgf1_xor(h, ptrlen_make(em.data() + 1 + hl, k - 1 - hl), seed.data(), hl);

    strbuf *out = rsa_oaep_encrypt_seeded(key, h, pl(msg), seed.data());
    bool same = out->len == ct.size() && !memcmp(out->u, ct.data(), ct.size());
    strbuf_free(out);
    rsa_kex_key_free(key);
    return same ? CaseResult::pass() : CaseResult::fail("encryption differs from the ciphertext");
}

const WycheproofDispatcher rsa_oaep_dispatcher = {"RSA-OAEP", handles, run_case};
WYCHEPROOF_DISPATCHER(rsa_oaep_dispatcher);

}  // namespace
