// The CRC compensation attack detector against the plain pair-by-pair form of its rule: the
// first byte says whether the next 8 are the IV; the rest, cut to whole blocks, is the packet.
#include <string>

#include "ssh/ssh1_crcda.h"
#include "tests/ssh/crcda_craft.h"
#include "utils/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool with_iv = data[0] & 1;
    data++, size--;
    std::string iv;
    if (with_iv) {
        if (size < SSH_BLOCKSIZE)
            return 0;
        iv.assign(reinterpret_cast<const char *>(data), SSH_BLOCKSIZE);
        data += SSH_BLOCKSIZE, size -= SSH_BLOCKSIZE;
    }
    size -= size % SSH_BLOCKSIZE;
    if (size > CRCDA_MAX_LEN)
        size = CRCDA_MAX_LEN;
    std::string buf(reinterpret_cast<const char *>(data), size);
    static CrcdaContext *ctx = crcda_make_context();  // reused, as across a connection's packets
    bool got = crcda_detect_attack(ctx, reinterpret_cast<const unsigned char *>(buf.data()),
                                   buf.size(),
                                   with_iv ? reinterpret_cast<const unsigned char *>(iv.data())
                                           : nullptr);
    VT_ASSERT(got == crcda_reference(buf, with_iv ? &iv : nullptr));
    return 0;
}
