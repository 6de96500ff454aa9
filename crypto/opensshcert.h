// Certificates of the "-cert-v01@openssh.com" key types: the eight key tables and their key
// record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ssh_key.h"
#include "utils/strbuf.h"

extern const key_alg opensshcert_ssh_dsa, opensshcert_ssh_rsa, opensshcert_ssh_rsa_sha256,
    opensshcert_ssh_rsa_sha512, opensshcert_ssh_ed25519, opensshcert_ecdsa_nistp256,
    opensshcert_ecdsa_nistp384, opensshcert_ecdsa_nistp521;

// A list of part indices of a key (its public fields, then its private ones).
struct BlobTransform {
    const unsigned *parts;
    size_t nparts;
};

struct OpensshCertExtra {
    BlobTransform cert_order;     // the certified key's fields inside a certificate
    BlobTransform openssh_order;  // the plain key's OpenSSH private-key record
    BlobTransform private_only;   // what follows the certificate in such a record
    const char *blob_type;        // the type string inside the blob
    const char *base_type;        // the certified key's type string
};

enum : uint32_t {
    SSH_CERT_TYPE_USER = 1,
    SSH_CERT_TYPE_HOST = 2,
};

struct CertKey {
    strbuf *nonce;
    uint64_t serial;
    uint32_t type;
    strbuf *key_id;
    strbuf *valid_principals;
    uint64_t valid_after, valid_before;
    strbuf *critical_options;
    strbuf *extensions;
    strbuf *reserved;
    strbuf *ca_key;
    strbuf *signature;
    ssh_key *base;
    ssh_key sshk;
};
