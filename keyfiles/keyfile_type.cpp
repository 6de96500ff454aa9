// Loading a key file's bytes and telling its type.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keyfiles/keyfile.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

constexpr char SSH1_MAGIC[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";  // and its NUL
constexpr char RFC4716_BEGIN[] = "---- BEGIN SSH2 PUBLIC KEY";
constexpr char VKF_PREFIX[] = "Vantu-User-Key-File-";
constexpr char OPENSSH_NEW_BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY";
constexpr char PEM_BEGIN[] = "-----BEGIN ";
constexpr char SSHCOM_BEGIN[] = "---- BEGIN SSH2 ENCRYPTED PRIVAT";

std::FILE *open_file(const Filename *fn)
{
#ifdef _WIN32
    return _wfopen(fn->wpath, L"rb");
#else
    return std::fopen(fn->utf8path, "rb");
#endif
}

bool starts_with(ptrlen data, const char *prefix, size_t n)
{
    return data.len >= n && !std::memcmp(data.ptr, prefix, n);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' ||
           c == '/' || c == '=';
}

// Reads up to capacity bytes; *too_big when the file holds more.
LoadedKeyFile *load_up_to(const Filename *fn, size_t capacity, const char **error,
                          bool *too_big)
{
    *too_big = false;
    std::FILE *fp = open_file(fn);
    if (!fp) {
        *error = std::strerror(errno);
        return nullptr;
    }
    LoadedKeyFile *lf = mem_new_array<LoadedKeyFile>(1);
    lf->capacity = capacity;
    lf->data = mem_new_array<unsigned char>(capacity + 1);
    lf->len = std::fread(lf->data, 1, capacity + 1, fp);
    bool failed = std::ferror(fp) != 0;
    int err = errno;
    std::fclose(fp);
    if (failed) {
        *error = std::strerror(err);
        loaded_keyfile_free(lf);
        return nullptr;
    }
    if (lf->len > capacity) {
        *too_big = true;
        lf->len = capacity;
    }
    byte_source_init(&lf->src, ptrlen_make(lf->data, lf->len));
    return lf;
}

}  // namespace

void loaded_keyfile_free(LoadedKeyFile *lf)
{
    if (!lf)
        return;
    mem_wipe(lf->data, lf->capacity + 1);
    mem_free(lf->data);
    mem_wipe(lf, sizeof *lf);
    mem_free(lf);
}

LoadedKeyFile *keyfile_load_bytes(const Filename *filename, const char **error)
{
    bool too_big;
    LoadedKeyFile *lf = load_up_to(filename, KEYFILE_MAX_BYTES, error, &too_big);
    if (lf && too_big) {
        loaded_keyfile_free(lf);
        *error = "file is too large to be a key file";
        return nullptr;
    }
    return lf;
}

int keyfile_detect_type(ptrlen data)
{
    const char *p = ptrlen_chars(data);
    size_t n = data.len;
    if (starts_with(data, SSH1_MAGIC, sizeof SSH1_MAGIC))
        return KEYFILE_SSH1_PRIVATE;
    if (starts_with(data, RFC4716_BEGIN, sizeof RFC4716_BEGIN - 1))
        return KEYFILE_SSH2_PUBLIC_RFC4716;
    if (starts_with(data, VKF_PREFIX, sizeof VKF_PREFIX - 1))
        return KEYFILE_VKF;
    if (starts_with(data, OPENSSH_NEW_BEGIN, sizeof OPENSSH_NEW_BEGIN - 1))
        return KEYFILE_OPENSSH_NEW;
    if (starts_with(data, PEM_BEGIN, sizeof PEM_BEGIN - 1))
        return KEYFILE_OPENSSH_PEM;
    if (starts_with(data, SSHCOM_BEGIN, sizeof SSHCOM_BEGIN - 1))
        return KEYFILE_SSHCOM;

    // Three decimal numbers separated by single spaces.
    {
        size_t i = 0;
        bool ok = true;
        for (int field = 0; field < 3 && ok; field++) {
            size_t start = i;
            while (i < n && is_digit(p[i]))
                i++;
            if (i == start)
                ok = false;
            else if (field < 2) {
                if (i < n && p[i] == ' ')
                    i++;
                else
                    ok = false;
            }
        }
        if (ok && (i == n || p[i] == ' ' || p[i] == '\n'))
            return KEYFILE_SSH1_PUBLIC;
    }

    // An algorithm name, one space and base64.
    {
        size_t i = 0;
        while (i < n && p[i] != ' ' && p[i] != '\n')
            i++;
        if (pubkey_alg_name_known(ptrlen_make(p, i)) && i < n && p[i] == ' ') {
            i++;
            size_t start = i;
            while (i < n && is_base64_char(p[i]))
                i++;
            if (i > start) {
                if (i == n || p[i] == ' ' || p[i] == '\n')
                    return KEYFILE_SSH2_PUBLIC_OPENSSH;
                return KEYFILE_UNKNOWN;
            }
        }
    }
    return KEYFILE_UNKNOWN;
}

int keyfile_type_of_source(ByteSource *src)
{
    int type = keyfile_detect_type(ptrlen_make(src->data, src->len));
    get_seek(src, 0);
    return type;
}

int keyfile_type(const Filename *filename)
{
    const char *error;
    bool too_big;
    LoadedKeyFile *lf = load_up_to(filename, KEYFILE_TYPE_BYTES, &error, &too_big);
    if (!lf)
        return KEYFILE_UNOPENABLE;
    int type = keyfile_detect_type(ptrlen_make(lf->data, lf->len));
    loaded_keyfile_free(lf);
    return type;
}

const char *key_type_to_str(int type)
{
    switch (type) {
    case KEYFILE_UNOPENABLE:
        return "unable to open file";
    case KEYFILE_UNKNOWN:
        return "not a recognised key file format";
    case KEYFILE_SSH1_PRIVATE:
        return "SSH-1 private key";
    case KEYFILE_VKF:
        return "Vantu SSH-2 private key";
    case KEYFILE_OPENSSH_PEM:
        return "OpenSSH SSH-2 private key (old PEM format)";
    case KEYFILE_OPENSSH_NEW:
        return "OpenSSH SSH-2 private key (new format)";
    case KEYFILE_SSHCOM:
        return "ssh.com SSH-2 private key";
    case KEYFILE_SSH1_PUBLIC:
        return "SSH-1 public key";
    case KEYFILE_SSH2_PUBLIC_RFC4716:
        return "SSH-2 public key (RFC 4716 format)";
    case KEYFILE_SSH2_PUBLIC_OPENSSH:
        return "SSH-2 public key (OpenSSH format)";
    default:
        consistency_stop("key_type_to_str: unknown key file type");
    }
}
