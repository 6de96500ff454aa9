// Key-file text from outside (files, pasted CA keys): type detection and the public-key
// reader on arbitrary bytes; whatever is accepted has a fingerprint and a one-line text, and
// that text reads back to the same blob.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyfiles/keyfile.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ptrlen in = ptrlen_make(data, size);
    int type = keyfile_detect_type(in);
    REQUIRE(type >= KEYFILE_UNKNOWN && type <= KEYFILE_SSH2_PUBLIC_OPENSSH);
    REQUIRE(key_type_to_str(type) != nullptr);

    ByteSource src = byte_source_of(in);
    strbuf *blob = strbuf_new();
    char *alg = nullptr, *comment = nullptr;
    const char *error = nullptr;
    bool ok = keyfile_read_public(&src, &alg, &blob->sink, &comment, &error);
    REQUIRE(ok || error);
    if (ok) {
        ptrlen b = ptrlen_of(blob);
        for (int t = 0; t < SSH_N_FPTYPES; t++)
            mem_free(pubkey_blob_fingerprint_str(b, t));
        ptrlen name = pubkey_blob_alg_name(b);
        if (name.len && !std::memchr(name.ptr, ' ', name.len) &&
            !std::memchr(name.ptr, '\n', name.len) && !std::memchr(name.ptr, '\r', name.len) &&
            pubkey_alg_name_known(name)) {
            char *line = pubkey_blob_openssh_str(nullptr, b);
            ByteSource again = byte_source_of(ptrlen_of(line));
            strbuf *blob2 = strbuf_new();
            const char *e2 = nullptr;
            REQUIRE(keyfile_read_public(&again, nullptr, &blob2->sink, nullptr, &e2));
            REQUIRE(ptrlen_equal(ptrlen_of(blob2), b));
            strbuf_free(blob2);
            mem_free(line);
        }
    }
    mem_free(alg);
    mem_free(comment);
    strbuf_free(blob);
    return 0;
}
