// Reading the public key of a key file: RFC 4716 and OpenSSH one-line public keys, and the
// public half of the program's own private-key files.
#include <cstring>

#include "keyfiles/keyfile_internal.h"
#include "utils/base64.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Extracts the binary public blob, algorithm name and comment from three text formats, with
// keyfile_read_public choosing the reader by the detected type. The vkf_ functions form a small
// line scanner that always moves forward through the source and is shared with the private-key
// loader. Each reader decodes into a buffer of its own and writes to the caller's sink and strings
// only after all its checks have passed, so a failed read adds nothing to the blob.
constexpr char RFC4716_BEGIN_LINE[] = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr char RFC4716_END_LINE[] = "---- END SSH2 PUBLIC KEY ----";
constexpr char FORMAT_ERROR[] = "file format error";
constexpr char NOT_PUBLIC[] = "not a public key or a Vantu SSH-2 private key";

}  // namespace

// The result points into the source and excludes the line ending. The last line needs no ending.
ptrlen vkf_line(ByteSource *src)
{
    const unsigned char *p = src->data + src->pos;
    size_t avail = get_avail(src), i = 0;
    while (i < avail && p[i] != '\r' && p[i] != '\n')
        i++;
    ptrlen line = ptrlen_make(p, i);
    size_t skip = i;
    if (skip < avail) {
        skip++;
        // Takes "\r\n" as one ending: for "ab\r\ncd" skip goes from 2 to 4 and the next line
        // starts at "c". The test is on either character, so "ab\n\ncd" gives the same two lines
        // and the blank one disappears.
        if (skip < avail && (p[skip] == '\r' || p[skip] == '\n'))
            skip++;
    }
    get_seek(src, src->pos + skip);
    return line;
}

// The line is consumed even when the result is false, so a caller cannot retry it.
bool vkf_header(ByteSource *src, ptrlen *name, ptrlen *value)
{
    if (!get_avail(src))
        return false;
    ptrlen line = vkf_line(src);
    const char *s = ptrlen_chars(line);
    // The first ": " splits the line and later ones belong to the value: "Comment: a: b" gives
    // "Comment" and "a: b". Writing the bound as i + 1 < line.len keeps it valid for an empty
    // line, where a subtraction would wrap around.
    for (size_t i = 0; i + 1 < line.len; i++) {
        if (s[i] == ':' && s[i + 1] == ' ') {
            if (i > VKF_MAX_HEADER_NAME)
                return false;
            *name = ptrlen_make(s, i);
            *value = ptrlen_make(s + i + 2, line.len - i - 2);
            return true;
        }
    }
    return false;
}

// A line with another name is used up and *value is already overwritten, so headers can be read
// only in the fixed order of the format.
bool vkf_expect(ByteSource *src, const char *name, ptrlen *value)
{
    ptrlen n;
    return vkf_header(src, &n, value) && ptrlen_equal_str(n, name);
}

bool vkf_line_count(ptrlen text, int *count)
{
    if (!text.len)
        return false;
    long v = 0;
    for (size_t i = 0; i < text.len; i++) {
        char c = ptrlen_chars(text)[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Tested after each digit, which keeps v small however long the text is. 5460 passes and
        // 5461 fails; "0" is allowed.
        if (v >= KEYFILE_MAX_LINES)
            return false;
    }
    *count = static_cast<int>(v);
    return true;
}

// A full line of 64 characters holds 16 groups, or 48 bytes. A failure can come after some bytes
// have gone to out, so callers pass a scratch buffer rather than the final sink.
bool vkf_base64_lines(ByteSource *src, int count, ByteSink *out)
{
    for (int i = 0; i < count; i++) {
        if (!get_avail(src))
            return false;
        ptrlen line = vkf_line(src);
        // An empty line passes this test and counts as one of the count lines.
        if (line.len % 4 || line.len > VKF_MAX_BASE64_LINE)
            return false;
        for (size_t j = 0; j < line.len; j += 4) {
            unsigned char bytes[3];
            int n = base64_decode_group(ptrlen_chars(line) + j, bytes);
            // Zero means the group is not valid base64; otherwise n is the number of bytes it
            // holds, fewer than 3 when padded.
            if (!n)
                return false;
            put_data(out, bytes, static_cast<size_t>(n));
        }
    }
    return true;
}

// The index is zero-based, and the private loader adds VKF_VERSION_1 to it, so the names must stay
// in version order.
int vkf_version_of(ptrlen name)
{
    static const char *const names[] = {"Vantu-User-Key-File-1", "Vantu-User-Key-File-2",
                                        "Vantu-User-Key-File-3"};
    for (int i = 0; i < 3; i++)
        if (ptrlen_equal_str(name, names[i]))
            return i;
    return -1;
}

namespace {

// Stops after the public lines. The public half is stored unencrypted, so no passphrase is needed
// and the value of the Encryption line does not matter.
bool read_vkf_public(ByteSource *src, char **algname, ByteSink *blob, char **comment,
                     const char **error)
{
    ptrlen name, value;
    bool have = vkf_header(src, &name, &value);
    if (!have || vkf_version_of(name) < 0) {
        // Without a header line name is unset, so the prefix is looked for at the start of the
        // whole data instead.
        ptrlen seen = have ? name : ptrlen_make(src->data, src->len);
        *error = ptrlen_has_prefix(seen, ptrlen_of(VKF_PREFIX)) ? "Vantu key format too new"
                                                                 : NOT_PUBLIC;
        return false;
    }
    if (!pubkey_alg_name_known(value)) {
        *error = FORMAT_ERROR;
        return false;
    }
    ptrlen alg = value, enc, cmt, lines;
    int count;
    if (!vkf_expect(src, "Encryption", &enc) || !vkf_expect(src, "Comment", &cmt) ||
        !vkf_expect(src, "Public-Lines", &lines) || !vkf_line_count(lines, &count)) {
        *error = FORMAT_ERROR;
        return false;
    }
    strbuf *sb = strbuf_new();
    if (!vkf_base64_lines(src, count, &sb->sink)) {
        strbuf_free(sb);
        *error = FORMAT_ERROR;
        return false;
    }
    put_data_ptrlen(blob, ptrlen_of(sb));
    strbuf_free(sb);
    if (algname)
        *algname = ptrlen_to_str(alg);
    if (comment)
        *comment = ptrlen_to_str(cmt);
    return true;
}

// Works in two states, headers until the first line without ": ", then base64 until the END line.
// cmt and body are owned here, and each error exit has to free both.
bool read_rfc4716(ByteSource *src, char **algname, ByteSink *blob, char **comment,
                  const char **error)
{
    ptrlen line = get_line(src);
    if (!ptrlen_equal_str(line, RFC4716_BEGIN_LINE)) {
        *error = "invalid begin line in SSH-2 public key file";
        return false;
    }
    char *cmt = nullptr;
    strbuf *body = strbuf_new();
    char group[4];
    int ngroup = 0;
    bool in_body = false, ended = false;
    while (get_avail(src)) {
        line = get_line(src);
        const char *s = ptrlen_chars(line);
        if (!in_body) {
            const char *colon = nullptr;
            for (size_t i = 0; i + 1 < line.len; i++)
                if (s[i] == ':' && s[i + 1] == ' ') {
                    colon = s + i;
                    break;
                }
            if (colon) {
                ptrlen name = ptrlen_make(s, static_cast<size_t>(colon - s));
                ptrlen value = ptrlen_make(colon + 2, line.len - name.len - 2);
                if (ptrlen_equal_str(name, "Comment")) {
                    const char *v = ptrlen_chars(value);
                    size_t vl = value.len;
                    // The quotes are removed only as a pair. The length test keeps a single quote
                    // character from counting as both ends.
                    if (vl >= 2 && v[0] == '"' && v[vl - 1] == '"') {
                        v++;
                        vl -= 2;
                    }
                    strbuf *c = strbuf_new();
                    for (size_t i = 0; i < vl; i++) {
                        // A backslash is dropped and the character after it is taken literally, so
                        // \" becomes a plain quote. A backslash at the very end has nothing to
                        // escape and is kept.
                        if (v[i] == '\\' && i + 1 < vl)
                            i++;
                        put_byte(c, static_cast<unsigned char>(v[i]));
                    }
                    // A repeated Comment header replaces the earlier one, whose text must be freed
                    // first.
                    mem_free(cmt);
                    cmt = strbuf_release_text(c);
                } else if (!ptrlen_equal_str(name, "Subject") &&
                           !ptrlen_has_prefix(name, ptrlen_of("x-"))) {
                    mem_free(cmt);
                    strbuf_free(body);
                    *error = "unrecognised header in SSH-2 public key file";
                    return false;
                }
                continue;
            }
            // No continue here: the line that ends the headers is already the first body line and
            // is handled below.
            in_body = true;
        }
        // "-" is not in the base64 alphabet used here, so a line starting with it can only be the
        // end marker, and it must match exactly.
        if (line.len && s[0] == '-') {
            if (!ptrlen_equal_str(line, RFC4716_END_LINE)) {
                mem_free(cmt);
                strbuf_free(body);
                *error = "invalid end line in SSH-2 public key file";
                return false;
            }
            ended = true;
            break;
        }
        for (size_t i = 0; i < line.len; i++) {
            char c = s[i];
            bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
            if (!b64)
                continue;
            // The group is kept across lines, because a line may break anywhere: 70 characters
            // give 17 groups, and the 2 left over are completed by the next line.
            group[ngroup++] = c;
            if (ngroup == 4) {
                unsigned char bytes[3];
                int n = base64_decode_group(group, bytes);
                put_data(body, bytes, static_cast<size_t>(n));
                ngroup = 0;
            }
        }
    }
    // The data ran out before an END line, which marks a truncated file.
    if (!ended) {
        mem_free(cmt);
        strbuf_free(body);
        *error = "invalid end line in SSH-2 public key file";
        return false;
    }
    // The blob starts with a 4-byte length, which must be there before it is read.
    if (body->len < 4) {
        mem_free(cmt);
        strbuf_free(body);
        *error = "not enough data in SSH-2 public key file";
        return false;
    }
    ByteSource bs = byte_source_of(ptrlen_of(body));
    uint32_t alglen = get_uint32(&bs);
    // The length must fit in the bytes that follow it, otherwise the copy of the name below would
    // run past the body. A blob starting 00 00 00 07 needs at least 7 more bytes, as for
    // "ssh-rsa".
    if (alglen >= 0x80000000u || alglen > get_avail(&bs)) {
        mem_free(cmt);
        strbuf_free(body);
        *error = "invalid algorithm prefix in SSH-2 public key file";
        return false;
    }
    if (algname)
        *algname = ptrlen_to_str(ptrlen_make(body->u + 4, alglen));
    // A file without a Comment header gives an empty string here, whereas the one-line reader
    // gives null. Ownership of cmt passes to the caller, or it is freed if not wanted.
    if (comment)
        *comment = cmt ? cmt : str_dup("");
    else
        mem_free(cmt);
    put_data_ptrlen(blob, ptrlen_of(body));
    strbuf_free(body);
    return true;
}

// Splits at the first two spaces only, so the comment may contain spaces. In "ssh-rsa AAAA me" the
// algorithm has 7 characters, rest is 15 - 7 - 1 = 7, the base64 has 4 and the comment 7 - 4 - 1 =
// 2.
bool read_openssh_line(ByteSource *src, char **algname, ByteSink *blob, char **comment,
                       const char **error)
{
    ptrlen line = get_line(src);
    const char *s = ptrlen_chars(line);
    const char *sp = static_cast<const char *>(std::memchr(s, ' ', line.len));
    if (!sp) {
        *error = "no key blob in OpenSSH public key file";
        return false;
    }
    ptrlen alg = ptrlen_make(s, static_cast<size_t>(sp - s));
    const char *b64 = sp + 1;
    size_t rest = line.len - alg.len - 1;
    const char *sp2 = static_cast<const char *>(std::memchr(b64, ' ', rest));
    size_t b64len = sp2 ? static_cast<size_t>(sp2 - b64) : rest;
    ptrlen cmt = sp2 ? ptrlen_make(sp2 + 1, rest - b64len - 1) : ptrlen_empty();

    strbuf *body = strbuf_new();
    size_t i = 0;
    for (; i + 4 <= b64len; i += 4) {
        unsigned char bytes[3];
        int n = base64_decode_group(b64 + i, bytes);
        put_data(body, bytes, static_cast<size_t>(n));
    }
    // The loop takes whole groups, so i falls short when the length is not a multiple of 4: with
    // 10 characters it stops at 8.
    if (i != b64len) {
        strbuf_free(body);
        *error = "invalid length for base64 data in OpenSSH public key file";
        return false;
    }
    ByteSource bs = byte_source_of(ptrlen_of(body));
    ptrlen inner = get_string(&bs);
    // The blob carries the algorithm name as its first string. It must equal the name at the start
    // of the line, otherwise text and key would disagree about the type.
    if (get_err(&bs) || !ptrlen_equal(inner, alg)) {
        strbuf_free(body);
        *error = "key algorithms do not match in OpenSSH public key file";
        return false;
    }
    if (algname)
        *algname = ptrlen_to_str(alg);
    if (comment)
        *comment = sp2 ? ptrlen_to_str(cmt) : nullptr;
    put_data_ptrlen(blob, ptrlen_of(body));
    strbuf_free(body);
    return true;
}

}  // namespace

bool keyfile_read_public(ByteSource *src, char **algname, ByteSink *blob, char **comment,
                         const char **error)
{
    // Cleared before anything can fail, so after an error the caller finds null rather than an
    // unset pointer.
    if (algname)
        *algname = nullptr;
    if (comment)
        *comment = nullptr;
    switch (keyfile_type_of_source(src)) {
    case KEYFILE_VKF:
        return read_vkf_public(src, algname, blob, comment, error);
    case KEYFILE_SSH2_PUBLIC_RFC4716:
        return read_rfc4716(src, algname, blob, comment, error);
    case KEYFILE_SSH2_PUBLIC_OPENSSH:
        return read_openssh_line(src, algname, blob, comment, error);
    // Every other type ends here, including SSH-1 keys and private keys in foreign formats.
    default:
        *error = NOT_PUBLIC;
        return false;
    }
}

bool keyfile_load_public(const Filename *filename, char **algname, ByteSink *blob,
                         char **comment, const char **error)
{
    // Repeated here because a failed load returns before keyfile_read_public can clear them. In
    // that case the loader's own error text is passed on.
    if (algname)
        *algname = nullptr;
    if (comment)
        *comment = nullptr;
    LoadedKeyFile *lf = keyfile_load_bytes(filename, error);
    if (!lf)
        return false;
    bool ok = keyfile_read_public(&lf->src, algname, blob, comment, error);
    loaded_keyfile_free(lf);
    return ok;
}
