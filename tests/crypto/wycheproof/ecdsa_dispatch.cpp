// Wycheproof EcdsaVerify files through the ECDSA key tables. The files carry DER signatures;
// a DER SEQUENCE of two INTEGERs becomes the SSH form (string ssh_id, string (mpint r,
// mpint s)): the contents of a DER INTEGER are the bytes of an SSH mpint. A signature that
// is not strict DER cannot be expressed in the SSH form and counts as rejected.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

const key_alg *alg_for(const std::string &curve, const std::string &sha)
{
    if (curve == "secp256r1" && sha == "SHA-256")
        return &ssh_ecdsa_nistp256;
    if (curve == "secp384r1" && sha == "SHA-384")
        return &ssh_ecdsa_nistp384;
    if (curve == "secp521r1" && sha == "SHA-512")
        return &ssh_ecdsa_nistp521;
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "ECDSA" && schema == "ecdsa_verify_schema_v1.json";
}

// One DER element with a minimal definite length; false on anything else.
bool der_element(const Bytes &b, size_t &pos, unsigned char tag, Bytes &contents)
{
    if (pos + 2 > b.size() || b[pos] != tag)
        return false;
    pos++;
    size_t len = b[pos++];
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4 || pos + n > b.size() || b[pos] == 0)
            return false;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = (len << 8) | b[pos++];
        if (len < 0x80)
            return false;
    }
    if (len > b.size() - pos)
        return false;
    contents.assign(b.begin() + pos, b.begin() + pos + len);
    pos += len;
    return true;
}

bool der_to_ssh(const Bytes &der, Bytes &body)
{
    size_t pos = 0;
    Bytes seq, r, s;
    if (!der_element(der, pos, 0x30, seq) || pos != der.size())
        return false;
    pos = 0;
    if (!der_element(seq, pos, 0x02, r) || !der_element(seq, pos, 0x02, s) || pos != seq.size())
        return false;
    StrbufOwner out;
    put_bytes_string(&out.sb->sink, r);
    put_bytes_string(&out.sb->sink, s);
    body = out.bytes();
    return true;
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const key_alg *alg = alg_for(group["publicKey"]["curve"].str, group["sha"].str);
    if (!alg)
        return CaseResult::skip("curve and hash " + group["publicKey"]["curve"].str);
    Bytes point = wycheproof_hex(group["publicKey"]["uncompressed"]);
    Bytes msg = wycheproof_hex(test["msg"]), der = wycheproof_hex(test["sig"]);
    ssh_key *key = ssh_key_new_pub(alg, pl(ec_public_blob(alg, point)));
    if (!key)
        return CaseResult::fail("public key rejected");
    Bytes body;
    bool ok = false;
    if (der_to_ssh(der, body))
        ok = ssh_key_verify(key, pl(sig_blob(alg->ssh_id, body)), pl(msg));
    ssh_key_free(key);
    const std::string &result = wycheproof_result(test);
    if (result == "valid" && !ok)
        return CaseResult::fail("valid signature rejected");
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid signature accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher ecdsa_dispatcher = {"ECDSA", handles, run_case};
WYCHEPROOF_DISPATCHER(ecdsa_dispatcher);

}  // namespace
