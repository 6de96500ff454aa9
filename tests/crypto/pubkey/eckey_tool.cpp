// Signs and verifies with the elliptic-curve, RSA and DSA key tables for the interoperability test
// (ec_interop.py). Keys and signatures are hex on the command line; the data is a file.
//   eckey_tool public SSH_ID OPENSSH_RECORD_HEX          prints the public blob
//   eckey_tool sign SSH_ID OPENSSH_RECORD_HEX DATA_FILE  prints the signature blob (SSH_ID may
//                                                        name an RSA signature table)
//   eckey_tool verify PUBLIC_BLOB_HEX SIG_BLOB_HEX DATA_FILE   exit 0 valid, 1 invalid
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "crypto/dsa.h"
#include "crypto/rsa.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

const key_alg *alg_named(ptrlen id)
{
    for (const key_alg *a : {&ssh_ed25519, &ssh_ed448, &ssh_ecdsa_nistp256, &ssh_ecdsa_nistp384,
                             &ssh_ecdsa_nistp521, &ssh_rsa, &ssh_rsa_sha256, &ssh_rsa_sha512,
                             &ssh_dsa})
        if (ptrlen_equal_str(id, a->ssh_id))
            return a;
    return nullptr;
}

Bytes read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ssh_key *private_key(const char *id, const char *hex)
{
    const key_alg *alg = alg_named(ptrlen_of(id));
    if (!alg)
        return nullptr;
    Bytes rec = unhex(hex);
    ByteSource src = byte_source_of(pl(rec));
    return ssh_key_new_priv_openssh(alg, &src);
}

int usage()
{
    std::fprintf(stderr, "usage: eckey_tool public|sign|verify ...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    if (!std::strcmp(argv[1], "public") || !std::strcmp(argv[1], "sign")) {
        ssh_key *key = private_key(argv[2], argv[3]);
        if (!key) {
            std::fprintf(stderr, "key did not load\n");
            return 2;
        }
        Bytes out;
        if (argv[1][0] == 'p') {
            out = key_public_blob(key);
        } else {
            if (argc < 5)
                return usage();
            out = key_sign(key, read_file(argv[4]));
        }
        std::cout << tohex(out) << '\n';
        ssh_key_free(key);
        return 0;
    }
    if (!std::strcmp(argv[1], "verify") && argc >= 5) {
        Bytes pub = unhex(argv[2]), sig = unhex(argv[3]);
        // The signature's name picks the table (an "ssh-rsa" key verifies "rsa-sha2-512").
        ByteSource src = byte_source_of(pl(sig));
        const key_alg *alg = alg_named(get_string(&src));
        ssh_key *key = alg ? ssh_key_new_pub(alg, pl(pub)) : nullptr;
        if (!key) {
            std::fprintf(stderr, "public key did not load\n");
            return 2;
        }
        bool ok = ssh_key_verify(key, pl(sig), pl(read_file(argv[4])));
        ssh_key_free(key);
        return ok ? 0 : 1;
    }
    return usage();
}
