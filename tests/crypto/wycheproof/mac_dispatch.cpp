// Wycheproof MacTest files for HMAC over the hashes of the hash interface. Every case runs with
// the hashes as probed and again with the software variants forced.
#include <cstring>

#include "crypto/mac.h"
#include "utils/memory.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/crypto/wycheproof/wycheproof.h"

namespace {

struct HmacName {
    const char *algorithm;
    const hash_alg *hash;
};
const HmacName hmac_names[] = {
    {"HMACMD5", &ssh_md5},          {"HMACSHA1", &ssh_sha1},
    {"HMACSHA256", &ssh_sha256},    {"HMACSHA384", &ssh_sha384},
    {"HMACSHA512", &ssh_sha512},    {"HMACSHA3-224", &ssh_sha3_224},
    {"HMACSHA3-256", &ssh_sha3_256}, {"HMACSHA3-384", &ssh_sha3_384},
    {"HMACSHA3-512", &ssh_sha3_512},
};

const hash_alg *hash_for(const std::string &algorithm)
{
    for (const auto &n : hmac_names)
        if (algorithm == n.algorithm)
            return n.hash;
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return hash_for(algorithm) && schema == "mac_test_schema_v1.json";
}

// Whether the (possibly truncated) tag verifies.
bool verifies(const hash_alg *hash, const Bytes &key, const Bytes &msg, const Bytes &tag)
{
    ssh_mac *m = hmac_new_for_hash(hash);
    ssh2_mac_setkey(m, pl(key));
    ssh2_mac_start(m);
    put_data(m->sink, msg.data(), msg.size());
    Bytes full(m->vt->len);
    ssh2_mac_genresult(m, full.data());
    ssh2_mac_free(m);
    return tag.size() <= full.size() && mem_equal_ct(full.data(), tag.data(), tag.size());
}

CaseResult run_case(const JsonValue &file, const JsonValue &group, const JsonValue &test)
{
    const hash_alg *hash = hash_for(file["algorithm"].str);
    long long tagbits = group["tagSize"].as_int();
    if (tagbits % 8 != 0)
        return CaseResult::skip("tag sizes not whole bytes");
    Bytes key = wycheproof_hex(test["key"]), msg = wycheproof_hex(test["msg"]);
    Bytes tag = wycheproof_hex(test["tag"]);
    const std::string &result = wycheproof_result(test);
    // A tag of the wrong length for the group is a forgery attempt: it must not verify.
    bool right_length = tag.size() == size_t(tagbits / 8);
    bool probed = right_length && verifies(hash, key, msg, tag);
    bool soft;
    {
        ForceSoftwareHashes force;
        soft = right_length && verifies(hash, key, msg, tag);
    }
    if (probed != soft)
        return CaseResult::fail("hardware and software variants disagree");
    if (result == "acceptable")
        return CaseResult::pass();
    bool want = result == "valid";
    if (probed != want)
        return CaseResult::fail(want ? "valid tag rejected" : "invalid tag accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher hmac_dispatcher = {"HMAC", handles, run_case};
WYCHEPROOF_DISPATCHER(hmac_dispatcher);

}  // namespace
