// Public-key blobs of every key and certificate table from arbitrary bytes: the first byte
// picks the table, then three strings (public blob, private blob, signature) and the rest as
// the signed data. Nothing may stop the program; accepted keys must write their public blob
// a public blob that parses again and survive every query.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/key_components.h"
#include "crypto/opensshcert_internal.h"
#include "keyfiles/keyfile.h"
#include "utils/dialogtext.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

const char *const names[] = {
    "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512", "ssh-dss", "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-ed25519", "ssh-ed448",
    "ssh-dss-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
};

void exercise(ssh_key *key, ptrlen pub, ptrlen sig, ptrlen msg)
{
    strbuf *blob = strbuf_new();
    ssh_key_public_blob(key, &blob->sink);
    ssh_key *again = ssh_key_new_pub(ssh_key_alg(key), ptrlen_of(blob));
    REQUIRE(again);
    ssh_key_free(again);
    strbuf_free(blob);
    ssh_key_verify(key, sig, msg);
    char *cs = ssh_key_cache_str(key);
    mem_free(cs);
    key_components_destroy(ssh_key_components(key));
    char *inv = ssh_key_invalid(key, 4);
    mem_free(inv);
    if (key->vt->is_certificate) {
        CaSignaturePermissions perms = {true, true, true};
        strbuf *err = strbuf_new();
        key->vt->check_cert(key, false, msg, 1700000000, &perms, &err->sink);
        strbuf_free(err);
        dialog_text_free(key->vt->cert_info(key));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ptrlen name = ptrlen_of(names[data[0] % (sizeof(names) / sizeof(names[0]))]);
    const key_alg *alg = find_pubkey_alg_by_name(name);
    REQUIRE(alg);
    ByteSource src = byte_source_of(ptrlen_make(data + 1, size - 1));
    ptrlen pub = get_string(&src), priv = get_string(&src), sig = get_string(&src);
    ptrlen msg = get_rest(&src);

    ssh_key_public_bits(alg, pub);
    if (ssh_key *key = ssh_key_new_pub(alg, pub)) {
        exercise(key, pub, sig, msg);
        ssh_key_free(key);
    }
    if (ssh_key *key = ssh_key_new_priv(alg, pub, priv)) {
        REQUIRE(ssh_key_has_private(key));
        ssh_key_free(key);
    }
    ByteSource osrc = byte_source_of(ptrlen_make(data + 1, size - 1));
    if (ssh_key *key = ssh_key_new_priv_openssh(alg, &osrc)) {
        strbuf *rec = strbuf_new_secret();
        ssh_key_openssh_blob(key, &rec->sink);
        strbuf_free(rec);
        ssh_key_free(key);
    }
    return 0;
}
