// The negotiation: our KEXINIT from a configuration the first byte varies, scanned against an
// arbitrary server KEXINIT; then the exposure check and the reduced KEXINIT over the same bytes.
#include "crypto/ec_keys.h"
#include "ssh/kexinit.h"
#include "ssh/ssh_msg.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "utils/strbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Built once and kept for the life of the process. Each run changes only its own copy, so no
    // setting carries over from one input to the next.
    static Conf *defaults = ssh_test_conf();
    uint8_t setup = data[0];
    ptrlen server = ptrlen_make(data + 1, size - 1);
    Conf *conf = conf_copy(defaults);
    conf_set_bool(conf, CONF_Compression, setup & 1);
    conf_set_bool(conf, CONF_SSH2DES, setup & 2);
    if (setup & 4)  // ChaCha20-Poly1305 first, above the divider
        conf_set_int_int(conf, CONF_Cipher, 0, 6), conf_set_int_int(conf, CONF_Cipher, 1, 3);
    tree234 *cas = kexinit_host_ca_tree_new();
    // The remaining bits of the setup byte land here and in the scan call. For example 0x51 is 64
    // + 16 + 1: compression on, first_time false and the scan's third argument true. The struct
    // borrows conf and cas, so both are freed only at the end.
    KexinitParams params = {
        .conf = conf,
        .remote_bugs = (setup & 8) ? SSH2_BUG_SHORT_HMAC_KEYS : 0,
        .host = "fuzzhost",
        .port = 22,
        .previous_hostkey = &ssh_ed25519,
        .thc = nullptr,
        .host_cas = cas,
        .first_time = !(setup & 16),
        .can_gssapi_keyex = (setup & 32) != 0,
        .transient_hostkey_mode = false,
    };
    strbuf *ours = strbuf_new();
    // Our packet is put together in wire order: type byte, cookie, name lists, then the "first
    // packet follows" flag and the reserved word. The zero cookie keeps a run repeatable for the
    // same input.
    put_byte(ours, SSH2_MSG_KEXINIT);
    put_padding(ours, KEXINIT_COOKIE_LEN, 0);
    KexinitLists lists = {};
    kexinit_write_lists(&ours->sink, &lists, &params);
    put_bool(ours, false);
    put_uint32(ours, 0);

    KexChoice choice = {};
    int rows[SSH2_HOSTKEY_ROWS], nrows = 0;
    KexinitScanResult r = kexinit_scan(ptrlen_of(ours), server, (setup & 64) != 0,
                                       params.first_time, &lists, &choice, rows, &nrows);
    if (r.success) {
        terrapin_vulnerable_cipher(choice.strict_kex, &choice.cs);
        terrapin_avoidable(&params, server, &choice);
    } else if (r.list_name) {
        // Reading the last byte lets a memory checker notice a text that points outside live
        // memory, and volatile stops the compiler from dropping the read. An empty text is skipped
        // because len - 1 would wrap around.
        volatile size_t touch = r.text.len ? ptrlen_bytes(r.text)[r.text.len - 1] : 0;
        (void)touch;
    }
    kexinit_filter_to_server(ours, server);

    kexinit_lists_clear(&lists);
    strbuf_free(ours);
    kexinit_host_ca_tree_free(cas);
    conf_destroy(conf);
    return 0;
}
