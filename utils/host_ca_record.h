// One trusted host certification authority.
#pragma once

struct strbuf;

struct HostCARecord {
    char *name;
    strbuf *ca_public_key;     // the key blob
    char *validity_expression;
    // Which hash algorithms RSA signatures by this authority may use.
    bool permit_rsa_sha1, permit_rsa_sha256, permit_rsa_sha512;
};

// Empty name, key and expression; SHA-1 not permitted, SHA-256 and SHA-512 permitted.
HostCARecord *host_ca_record_new();
void host_ca_record_free(HostCARecord *hca);
