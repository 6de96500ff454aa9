// Shared parts of the certificate code.
#pragma once

#include "crypto/opensshcert.h"

inline CertKey *cert_of(ssh_key *key)
{
    return reinterpret_cast<CertKey *>(reinterpret_cast<char *>(key) - offsetof(CertKey, sshk));
}

// The signed part of the blob, rebuilt from the fields.
void opensshcert_signed_part(CertKey *ck, ByteSink *bs);
// "%Y-%m-%d %H:%M:%S UTC" of a time in seconds since 1970.
void opensshcert_put_date(ByteSink *bs, uint64_t t);
