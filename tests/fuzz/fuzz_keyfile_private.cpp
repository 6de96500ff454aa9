// Private key files from outside: the own-format loader with no, an empty and a fixed
// passphrase, the SSH-1 loaders and type detection, on arbitrary bytes. The Argon2 limits are
// lowered so that runs explore the formats rather than the key derivation.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/argon2.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Unlike assert, this still checks when NDEBUG is defined. The do-while makes it a single
// statement, so it can stand as the body of an unbraced if.
#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

// Accepts three outcomes: the wrong-passphrase marker with its exact message, a null key with an
// error, or a key that has its private half. Each call makes its own source, so every passphrase
// starts at the first byte.
void load_vkf(ptrlen in, const char *passphrase)
{
    ByteSource src = byte_source_of(in);
    const char *error = nullptr;
    UserKey *uk = vkf_load(&src, passphrase, &error);
    // The marker is a special pointer value and not a key, so it has to be ruled out before
    // anything is dereferenced or freed.
    if (uk == USERKEY_WRONG_PASSPHRASE) {
        REQUIRE(error && !std::strcmp(error, "wrong passphrase"));
        return;
    }
    REQUIRE(uk || error);
    if (uk) {
        REQUIRE(ssh_key_has_private(uk->key));
        mem_free(userkey_openssh_str(uk));
        userkey_free(uk);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Must come before the first load, since a file could otherwise ask for a costly derivation.
    argon2_set_limits_for_testing(64, 2);
    ptrlen in = ptrlen_make(data, size);

    ByteSource src = byte_source_of(in);
    int type = keyfile_type_of_source(&src);
    // Detection has to leave the source at position 0, so that a loader can read the same source
    // from its start.
    REQUIRE(type >= KEYFILE_UNKNOWN && type <= KEYFILE_SSH2_PUBLIC_OPENSSH && src.pos == 0);

    load_vkf(in, nullptr);
    load_vkf(in, "");
    load_vkf(in, "fuzz passphrase");
    src = byte_source_of(in);
    char *comment = nullptr;
    vkf_encrypted(&src, &comment);
    mem_free(comment);

    for (const char *pass : {(const char *)nullptr, "fuzz passphrase"}) {
        RsaKey key = {};
        src = byte_source_of(in);
        const char *error = nullptr;
        int ret = rsa1_load_source(&src, &key, false, &comment, pass, &error);
        // Only 1 means success, and only then may error stay null; both 0 and -1 must come with a
        // message.
        REQUIRE(ret >= -1 && ret <= 1 && (ret == 1) == (error == nullptr));
        if (ret == 1)
            mem_free(rsa1_pubkey_text(&key));
        mem_free(comment);
        rsa_key_clear(&key);
    }
    src = byte_source_of(in);
    const char *error = nullptr;
    // The same loader with nowhere to put a key or comment; only its survival is tested, so the
    // result is ignored.
    rsa1_load_source(&src, nullptr, false, nullptr, nullptr, &error);

    src = byte_source_of(in);
    strbuf *blob = strbuf_new();
    bool ok = rsa1_load_public(&src, &blob->sink, &comment, &error);
    REQUIRE(ok || error);
    mem_free(comment);
    strbuf_free(blob);
    return 0;
}
