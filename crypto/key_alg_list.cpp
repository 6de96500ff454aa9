// The key algorithms looked up by name: the SSH names every key file format knows, in their
// order, with the table of each algorithm that is built into the program.
#include <cstring>

#include "crypto/dsa.h"
#include "crypto/ec_keys.h"
#include "crypto/opensshcert.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "crypto/key_lookup.h"

namespace {

// Finds the table of a key algorithm from its SSH name by a linear search of one array. A C
// string, a counted name and a public key blob, whose first string is the name, all end in
// find_row.
struct KeyAlgRow {
    const char *name;
    // pubkey_alg_name_known tests for the row and not for this pointer, so a row with a null alg
    // would count as known yet yield no table.
    const key_alg *alg;
};

const KeyAlgRow key_alg_rows[] = {
    {"ssh-rsa", &ssh_rsa},
    {"rsa-sha2-256", &ssh_rsa_sha256},
    {"rsa-sha2-512", &ssh_rsa_sha512},
    {"ssh-dss", &ssh_dsa},
    {"ecdsa-sha2-nistp256", &ssh_ecdsa_nistp256},
    {"ecdsa-sha2-nistp384", &ssh_ecdsa_nistp384},
    {"ecdsa-sha2-nistp521", &ssh_ecdsa_nistp521},
    {"ssh-ed25519", &ssh_ed25519},
    {"ssh-ed448", &ssh_ed448},
    {"ssh-dss-cert-v01@openssh.com", &opensshcert_ssh_dsa},
    {"ssh-rsa-cert-v01@openssh.com", &opensshcert_ssh_rsa},
    {"rsa-sha2-256-cert-v01@openssh.com", &opensshcert_ssh_rsa_sha256},
    {"rsa-sha2-512-cert-v01@openssh.com", &opensshcert_ssh_rsa_sha512},
    {"ssh-ed25519-cert-v01@openssh.com", &opensshcert_ssh_ed25519},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", &opensshcert_ecdsa_nistp256},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", &opensshcert_ecdsa_nistp384},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", &opensshcert_ecdsa_nistp521},
};

// The whole name must match, so "ssh-rsa" does not find the certificate row that begins with the
// same letters.
const KeyAlgRow *find_row(ptrlen name)
{
    for (const KeyAlgRow &row : key_alg_rows)
        if (ptrlen_equal_str(name, row.name))
            return &row;
    return nullptr;
}

}  // namespace

const key_alg *find_pubkey_alg_by_name(ptrlen name)
{
    const KeyAlgRow *row = find_row(name);
    return row ? row->alg : nullptr;
}

const key_alg *find_pubkey_alg_by_cstr(const char *name)
{
    return find_pubkey_alg_by_name(ptrlen_of(name));
}

bool pubkey_alg_name_known(ptrlen name)
{
    return find_row(name) != nullptr;
}

ptrlen pubkey_blob_alg_name(ptrlen blob)
{
    ByteSource src = byte_source_of(blob);
    ptrlen name = get_string(&src);
    // A blob too short to hold its first string gives an empty name. No row has one, so
    // find_pubkey_alg_from_blob then returns null.
    return get_err(&src) ? ptrlen_empty() : name;
}

const key_alg *find_pubkey_alg_from_blob(ptrlen blob)
{
    return find_pubkey_alg_by_name(pubkey_blob_alg_name(blob));
}
