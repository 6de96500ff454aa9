// Wycheproof DsaVerify files through the DSA verification equation (the SSH key type itself
// is SHA-1 with a 160-bit q, so the files' groups go to the equation directly). A signature
// that is not strict DER counts as rejected.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/rsa_test_util.h"

namespace {

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "DSA" && schema == "dsa_verify_schema_v1.json";
}

// Reads one element at pos and moves pos past it. A failed call may already have moved pos, so the
// callers give up at once.
bool der_element(const Bytes &b, size_t &pos, unsigned char tag, Bytes &contents)
{
    if (pos + 2 > b.size() || b[pos] != tag)
        return false;
    pos++;
    size_t len = b[pos++];
    if (len & 0x80) {
        size_t n = len & 0x7f;
        // A count of 0 would be the indefinite form, and a leading zero length byte would not be
        // minimal. Four bytes is the longest length taken.
        if (n == 0 || n > 4 || pos + n > b.size() || b[pos] == 0)
            return false;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = (len << 8) | b[pos++];
        // Lengths below 128 belong in the short form, so 81 80 (128) passes and 81 7f does not.
        if (len < 0x80)
            return false;
    }
    // Comparing with the bytes left, instead of adding len to pos, cannot overflow; pos is never
    // beyond the end here.
    if (len > b.size() - pos)
        return false;
    contents.assign(b.begin() + pos, b.begin() + pos + len);
    pos += len;
    return true;
}

// A positive INTEGER in minimal form.
bool der_positive(const Bytes &v)
{
    if (v.empty() || (v[0] & 0x80))
        return false;
    // A leading zero byte is allowed only where the next byte would otherwise read as a sign: 00
    // 80 passes, 00 7f fails.
    return !(v.size() > 1 && v[0] == 0 && !(v[1] & 0x80));
}

// The SEQUENCE must fill the whole input and the two INTEGERs must fill the SEQUENCE, so trailing
// bytes at either level are refused.
bool der_rs(const Bytes &der, Bytes &r, Bytes &s)
{
    size_t pos = 0;
    Bytes seq;
    if (!der_element(der, pos, 0x30, seq) || pos != der.size())
        return false;
    pos = 0;
    return der_element(seq, pos, 0x02, r) && der_element(seq, pos, 0x02, s) &&
           pos == seq.size() && der_positive(r) && der_positive(s);
}

// Null makes run_case skip the test instead of failing it.
const hash_alg *hash_for(const std::string &sha)
{
    if (sha == "SHA-1")
        return &ssh_sha1;
    if (sha == "SHA-256")
        return &ssh_sha256;
    if (sha == "SHA-512")
        return &ssh_sha512;
    return nullptr;
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const hash_alg *h = hash_for(group["sha"].str);
    if (!h)
        return CaseResult::skip("hash " + group["sha"].str);
    const JsonValue &pk = group["publicKey"];
    MpPtr p = mp_hex_value(pk["p"].str), q = mp_hex_value(pk["q"].str);
    MpPtr g = mp_hex_value(pk["g"].str), y = mp_hex_value(pk["y"].str);
    Bytes msg = wycheproof_hex(test["msg"]), der = wycheproof_hex(test["sig"]);
    // Stays false when the DER is refused, which makes bad encoding count as a rejected signature.
    bool ok = false;
    Bytes r, s;
    if (der_rs(der, r, s)) {
        // The digest's leftmost bits, as many as q has.
        Bytes digest = hash_bytes(h, msg);
        MpPtr e(mp_from_bytes_be(pl(digest)));
        size_t qbits = mp_bit_count(q.get());
        // With SHA-256 and a 224-bit q, the digest is shifted right by 256 - 224 = 32 bits. A
        // digest no longer than q is used whole.
        if (8 * digest.size() > qbits)
            e.reset(mp_rshift_fixed(e.get(), 8 * digest.size() - qbits));
        MpPtr R(mp_from_bytes_be(pl(r))), S(mp_from_bytes_be(pl(s)));
        ok = dsa_verify_values(p.get(), q.get(), g.get(), y.get(), R.get(), S.get(), e.get());
    }
    // Any result other than "valid" or "invalid" passes whichever way the verification went.
    const std::string &result = wycheproof_result(test);
    if (result == "valid" && !ok)
        return CaseResult::fail("valid signature rejected");
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid signature accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher dsa_dispatcher = {"DSA", handles, run_case};
WYCHEPROOF_DISPATCHER(dsa_dispatcher);

}  // namespace
