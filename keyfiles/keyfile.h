// Key files: telling the type of a key file, reading public keys (RFC 4716, OpenSSH one-line
// and the program's own private-key files). The key algorithms by name, fingerprints and
// one-line public-key texts are in crypto/key_lookup.h.
#pragma once

#include <cstddef>
#include <cstdint>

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

// ---- Private keys ----

struct RsaKey;

// A loaded private key with its comment; both owned.
struct UserKey {
    ssh_key *key;
    char *comment;
};
// Returned by vkf_load when the MAC of an encrypted file does not match; never freed.
extern UserKey *const USERKEY_WRONG_PASSPHRASE;
void userkey_free(UserKey *uk);  // key, comment and record; ignores null and the marker

enum VkfVersion : int { VKF_VERSION_1 = 1, VKF_VERSION_2 = 2, VKF_VERSION_3 = 3 };

// The own format's ciphers: name, block size, key and IV lengths in bytes.
struct VkfCipher {
    const char *name;
    size_t blocklen, keylen, ivlen;
};
extern const VkfCipher vkf_cipher_none, vkf_cipher_aes256_cbc;

struct VkfArgon2Params {
    uint32_t flavour;  // an Argon2Flavour
    uint32_t mem_kib, passes, parallel;
    ptrlen salt;
};

// The MAC key of version 1 and 2 files is SHA-1 of this label and the passphrase.
inline constexpr char VKF_MAC_KEY_LABEL[] = "vantu-larimon-userkey-file-mac";
inline constexpr size_t VKF_V3_MAC_KEY_LEN = 32;

// Appends cipher key, IV and MAC key (in that order) to out, a secret strbuf; *mac_keylen is
// the MAC key's length. params is used only for an encrypted version 3 file.
void ssh2_vkf_derive_keys(int version, const VkfCipher *cipher, ptrlen passphrase,
                          const VkfArgon2Params *params, strbuf *out, size_t *mac_keylen);

// The old-format warning shown when a version 1 file is loaded; none until one is set.
using VkfWarningFn = void (*)();
void vkf_set_old_format_warning(VkfWarningFn fn);

bool vkf_encrypted(ByteSource *src, char **comment);
bool vkf_encrypted_file(const Filename *filename, char **comment);
// A new key, USERKEY_WRONG_PASSPHRASE, or null with a constant error text. A null passphrase
// counts as "".
UserKey *vkf_load(ByteSource *src, const char *passphrase, const char **error);
UserKey *vkf_load_file(const Filename *filename, const char *passphrase, const char **error);
// "ALG BASE64 COMMENT" of the key's public blob.
char *userkey_openssh_str(const UserKey *uk);

// SSH-1 RSA key files. 1 loaded, 0 error, -1 wrong passphrase. With pub_only the reading stops
// after the comment; with no key it returns whether the file is encrypted.
int rsa1_load_source(ByteSource *src, RsaKey *key, bool pub_only, char **comment,
                     const char *passphrase, const char **error);
int rsa1_load_f(const Filename *filename, RsaKey *key, const char *passphrase,
                const char **error);
bool rsa1_encrypted_file(const Filename *filename, char **comment);
// The SSH-1 public blob (bit count, exponent, modulus) of a public or private key file.
bool rsa1_load_public(ByteSource *src, ByteSink *blob, char **comment, const char **error);
bool rsa1_load_public_file(const Filename *filename, ByteSink *blob, char **comment,
                           const char **error);
// "BITS EXPONENT MODULUS[ COMMENT]" in decimal; a new text.
char *rsa1_pubkey_text(const RsaKey *key);
