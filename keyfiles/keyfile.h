// Key files: telling the type of a key file, reading public keys (RFC 4716, OpenSSH one-line
// and the program's own private-key files). The key algorithms by name, fingerprints and
// one-line public-key texts are in crypto/key_lookup.h.
#pragma once

#include <cstddef>

#include "crypto/key_lookup.h"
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
