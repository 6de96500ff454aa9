// Wycheproof XdhComp files (X25519 and X448): the RFC 7748 function as key exchange runs it,
// which rejects peer values of the wrong length and all-zero shared secrets.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

const EccCurve *curve_for(const std::string &name)
{
    if (name == "curve25519")
        return curve_x25519();
    if (name == "curve448")
        return curve_x448();
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "XDH" && schema == "xdh_comp_schema_v1.json";
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const EccCurve *curve = curve_for(group["curve"].str);
    if (!curve)
        return CaseResult::skip("curve " + group["curve"].str);
    Bytes priv = wycheproof_hex(test["private"]), pub = wycheproof_hex(test["public"]);
    Bytes want = wycheproof_hex(test["shared"]);
    if (priv.size() != curve->fieldBytes)
        return CaseResult::fail("private key of the wrong size");
    mp_int *s = mp_from_bytes_le(pl(priv));
    for (size_t i = curve->fieldBits; i < 8 * curve->fieldBytes; i++)
        mp_set_bit(s, i, 0);
    mp_set_bit(s, curve->fieldBits - 1, 1);
    for (size_t i = 0; i < curve->m.log2Cofactor; i++)
        mp_set_bit(s, i, 0);
    Bytes out(curve->fieldBytes);
    bool ok = ecdh_mont_shared(curve, s, pl(pub), out.data());
    mp_free(s);
    const std::string &result = wycheproof_result(test);
    if (ok && out != want)
        return CaseResult::fail("wrong shared secret " + tohex(out));
    if (result == "valid" && !ok)
        return CaseResult::fail("valid exchange rejected");
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid exchange accepted");
    // "acceptable" cases (twist points, low-order points) may go either way; an all-zero
    // result must be refused.
    bool zero = want == Bytes(want.size(), 0);
    if (zero && ok)
        return CaseResult::fail("all-zero shared secret accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher xdh_dispatcher = {"XDH", handles, run_case};
WYCHEPROOF_DISPATCHER(xdh_dispatcher);

}  // namespace
