// The key algorithms by their SSH names, fingerprints and one-line public-key texts: what key
// files, certificate checks and the front ends look keys up with.
#pragma once

#include "utils/ptrlen.h"

struct key_alg;
struct ssh_key;

// The key algorithms by their SSH names; null for an unknown one.
const key_alg *find_pubkey_alg_by_name(ptrlen name);
const key_alg *find_pubkey_alg_by_cstr(const char *name);
const key_alg *find_pubkey_alg_from_blob(ptrlen blob);
// The leading SSH string of the blob; empty when it does not hold one.
ptrlen pubkey_blob_alg_name(ptrlen blob);
// Whether the name is one of the key algorithm names the file formats know.
bool pubkey_alg_name_known(ptrlen name);

enum : int {
    FPTYPE_MD5 = 0,
    FPTYPE_SHA256 = 1,
    FPTYPE_MD5_CERT = 2,
    FPTYPE_SHA256_CERT = 3,
};
inline constexpr int SSH_N_FPTYPES = 4;
int ssh_fptype_from_cert(int type);

// New texts.
char *pubkey_blob_fingerprint_str(ptrlen blob, int type);
char *key_fingerprint_str(ssh_key *key, int type);
char *key_double_fingerprint_str(ssh_key *key, int type);
// Four new texts indexed by type; free with fingerprints_free.
char **pubkey_blob_all_fingerprints(ptrlen blob);
char **key_all_fingerprints(ssh_key *key);
void fingerprints_free(char **fps);
// "ALG BASE64[ COMMENT]"; the comment may be null.
char *pubkey_blob_openssh_str(const char *comment, ptrlen blob);
