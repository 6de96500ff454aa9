// Constant-time check of RSA and DSA signing, run under valgrind: the private values are
// marked undefined, so any branch or memory address that depends on them is reported. The
// signatures are checked afterwards against values computed with Python's integers (RSA) and
// RFC 6979 appendix A.2.1 (DSA).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/dsa.h"
#include "crypto/rsa.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Loads an RSA and a DSA key from hex, marks the private integers undefined once loading is done,
// signs a fixed message and compares the tail of the signature blob with a known value. Both keys
// go through sign_and_check(), which makes the output defined again before looking at it.
// Mismatches and load failures add to this counter, which main() turns into the exit status;
// memcheck's own reports do not enter it.
int failures = 0;

// Marks the nw data words but not nw itself, so the size of the number stays public. The request
// changes valgrind's record of the memory, not the values, so the signature still comes out right.
void secret(mp_int *x)
{
    VALGRIND_MAKE_MEM_UNDEFINED(x->w, x->nw * sizeof(BignumInt));
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

void put_hex_mp(strbuf *sb, const char *h)
{
    mp_int *v = mp_parse_hex(h);
    mp_put_ssh2(sb, v);
    mp_free(v);
}

// Signs and compares the last bytes of the signature blob with the expected value.
void sign_and_check(ssh_key *key, unsigned flags, const char *msg, const char *want)
{
    strbuf *sig = strbuf_new();
    ssh_key_sign(key, ptrlen_of(msg), flags, &sig->sink);
    // The signature is computed from undefined words and is undefined itself. Without this line
    // the comparison and printing below would be reported as well.
    VALGRIND_MAKE_MEM_DEFINED(sig->u, sig->len);
    size_t wl = std::strlen(want) / 2;
    // The blob starts with the algorithm name and lengths, so just its tail is compared. The
    // length test comes first because sig->len - wl is unsigned and would wrap for a short blob.
    std::string got = sig->len >= wl ? hex(sig->u + sig->len - wl, wl) : "short";
    if (got != want) {
        std::fprintf(stderr, "%s: got %s, want %s\n", key->vt->ssh_id, got.c_str(), want);
        failures++;
    }
    strbuf_free(sig);
}

void rsa()
{
    strbuf *pub = strbuf_new(), *priv = strbuf_new();
    put_string_cstr(pub, "ssh-rsa");
    put_hex_mp(pub, "10001");
    put_hex_mp(pub, "b3e4cd258030971537ff1a5bd9de9729cce10a69d9b46da7bd18c7f122ee24130de04d90f9fbbaeea0371a7e62b9adf48aa3cc2f00ed5564cf9ff9fb435332d7");
    put_hex_mp(priv, "54f3d6e13fc13287e5b2c5dadc6f5e8971e4504b9e70b35c0453c0902283bd6aab718ccf52bf1cf49899e7b402887702c3f41d8c3a9988361dc99729ad3d4131");
    put_hex_mp(priv, "d7a3253a1753ef634eb103a92798c5ba1f8cdcd1c8f47d80b7b82dee1a2d8b9f");
    put_hex_mp(priv, "d590e7fa82d0f5186103321af7ad69de438f6ca0a3cb972f42118fa860168dc9");
    put_hex_mp(priv, "1");
    ssh_key *key = ssh_key_new_priv(&ssh_rsa, ptrlen_of(pub), ptrlen_of(priv));
    strbuf_free(pub);
    strbuf_free(priv);
    if (!key) {
        std::fprintf(stderr, "RSA key did not load\n");
        failures++;
        return;
    }
    // The ssh_key is the member sshk inside the RsaKey, so subtracting its offset gives the whole
    // key. This follows loading, so the loader's own checks run on defined values.
    RsaKey *rk = reinterpret_cast<RsaKey *>(reinterpret_cast<char *>(key) - offsetof(RsaKey, sshk));
    for (mp_int *v : {rk->private_exponent, rk->p, rk->q, rk->iqmp})
        secret(v);
    // rsa-sha2-256: the length of the signature does not depend on its value.
    sign_and_check(key, SSH_AGENT_RSA_SHA2_256, "constant time",
                   "7b19010e14e7a805352b5564324baf9f02ccf77a5f4b85e404cb2e4d4f63befc1fcdf93f3a9d"
                   "08fcde3d306cd3533c727ae4b53f5cf0ae18a5d5156200eeea2d");
    ssh_key_free(key);
}

void dsa()
{
    const char *p = "86F5CA03DCFEB225063FF830A0C769B9DD9D6153AD91D7CE27F787C43278B447E6533B86B18BED6E8A48B784A14C252C5BE0DBF60B86D6385BD2F12FB763ED8873ABFD3F5BA2E0A8C0A59082EAC056935E529DAF7C610467899C77ADEDFC846C881870B7B19B2B58F9BE0521A17002E3BDD6B86685EE90B3D9A1B02B782B1779";
    const char *q = "996F967F6C8E388D9E28D01E205FBA957A5698B1";
    const char *g = "07B0F92546150B62514BB771E2A0C0CE387F03BDA6C56B505209FF25FD3C133D89BBCD97E904E09114D9A7DEFDEADFC9078EA544D2E401AEECC40BB9FBBF78FD87995A10A1C27CB7789B594BA7EFB5C4326A9FE59A070E136DB77175464ADCA417BE5DCE2F40D10A46A3A3943F26AB7FD9C0398FF8C76EE0A56826A8A88F1DBD";
    const char *y = "5DF5E01DED31D0297E274E1691C192FE5868FEF9E19A84776454B100CF16F65392195A38B90523E2542EE61871C0440CB87C322FC4B4D2EC5E1E7EC766E1BE8D4CE935437DC11C3C8FD426338933EBFE739CB3465F4D3668C5E473508253B1E682F65CBDC4FAE93C2EA212390E54905A86E2223170B44EAA7DA5DD9FFCFB7F3B";
    strbuf *pub = strbuf_new(), *priv = strbuf_new();
    put_string_cstr(pub, "ssh-dss");
    for (const char *v : {p, q, g, y})
        put_hex_mp(pub, v);
    put_hex_mp(priv, "411602CB19A6CCC34494D79D98EF1E7ED5AF25F7");
    ssh_key *key = ssh_key_new_priv(&ssh_dsa, ptrlen_of(pub), ptrlen_of(priv));
    strbuf_free(pub);
    strbuf_free(priv);
    if (!key) {
        std::fprintf(stderr, "DSA key did not load\n");
        failures++;
        return;
    }
    DsaKey *dk = reinterpret_cast<DsaKey *>(reinterpret_cast<char *>(key) - offsetof(DsaKey, sshk));
    // RFC 6979 derives the nonce from x, so undefinedness spreads from x to the nonce too; p, q, g
    // and y stay defined.
    secret(dk->x);
    // The expected value is r then s, 20 bytes each because q has 160 bits.
    sign_and_check(key, 0, "sample",
                   "2e1a0c2562b2912caaf89186fb0f42001585da5529efb6b0aff2d7a68eb70ca313022253b9a88df5");
    ssh_key_free(key);
}

}  // namespace

int main()
{
    rsa();
    dsa();
    if (failures)
        std::fprintf(stderr, "%d failures\n", failures);
    // The count is reduced to 0 or 1, since a raw count of 256 would end as status 0 where only
    // the low eight bits are kept.
    return failures ? 1 : 0;
}
