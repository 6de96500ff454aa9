// Key files: telling the type of a key file, reading public keys (RFC 4716, OpenSSH one-line
// and the program's own private-key files), the key algorithms by name, fingerprints and
// one-line public-key texts.
#pragma once

#include <cstddef>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct Filename;
struct key_alg;
struct ssh_key;
struct strbuf;

enum : int {
    KEYFILE_UNOPENABLE = 0,
    KEYFILE_UNKNOWN = 1,
    KEYFILE_SSH1_PRIVATE = 2,
    KEYFILE_VKF = 3,
    KEYFILE_OPENSSH_AUTO = 4,
    KEYFILE_OPENSSH_PEM = 5,
    KEYFILE_OPENSSH_NEW = 6,
    KEYFILE_SSHCOM = 7,
    KEYFILE_SSH1_PUBLIC = 8,
    KEYFILE_SSH2_PUBLIC_RFC4716 = 9,
    KEYFILE_SSH2_PUBLIC_OPENSSH = 10,
};

inline constexpr size_t KEYFILE_MAX_BYTES = 353621;
inline constexpr size_t KEYFILE_TYPE_BYTES = 1024;
inline constexpr int KEYFILE_MAX_LINES = 5461;

// A key file's bytes, wiped when freed.
struct LoadedKeyFile {
    unsigned char *data;
    size_t len, capacity;
    ByteSource src;
};
// Null with a constant error text on failure.
LoadedKeyFile *keyfile_load_bytes(const Filename *filename, const char **error);
void loaded_keyfile_free(LoadedKeyFile *lf);

int keyfile_detect_type(ptrlen data);
int keyfile_type(const Filename *filename);
int keyfile_type_of_source(ByteSource *src);
const char *key_type_to_str(int type);

// The public blob goes into blob; the algorithm name and the comment are handed out as new
// strings when asked for. False with a constant error text otherwise.
bool keyfile_read_public(ByteSource *src, char **algname, ByteSink *blob, char **comment,
                         const char **error);
bool keyfile_load_public(const Filename *filename, char **algname, ByteSink *blob,
                         char **comment, const char **error);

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

