// SFTP attributes: reading never overruns, and what was read writes back to the same fields.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_sftp_common.h"
#include "utils/strbuf.h"

// Decodes an attribute block from the input, encodes the result into a fresh buffer and decodes
// that again to compare the fields; input that fails to decode ends after the position check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource src = byte_source_of(ptrlen_make(data, size));
    SftpAttrs a;
    sftp_attrs_get(&src, &a);
    REQUIRE(src.pos <= src.len);
    if (get_err(&src))
        return 0;
    strbuf *buf = strbuf_new();
    sftp_attrs_put(&buf->sink, &a);
    ByteSource again = byte_source_of(ptrlen_of(buf));
    SftpAttrs b;
    sftp_attrs_get(&again, &b);
    REQUIRE(!get_err(&again) && get_avail(&again) == 0);
    // Extended attributes are not expected to survive the write, so their flag is masked out
    // before comparing.
    REQUIRE(b.flags == (a.flags & ~SSH_FILEXFER_ATTR_EXTENDED));
    REQUIRE(b.size == a.size && b.uid == a.uid && b.gid == a.gid && b.permissions == a.permissions &&
            b.atime == a.atime && b.mtime == a.mtime);
    strbuf_free(buf);
    return 0;
}
