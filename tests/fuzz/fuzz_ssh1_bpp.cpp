// The SSH-1 packet layer in every cipher, with and without compression, keyed with a fixed
// session key, fed arbitrary server bytes: the first byte picks the mode and the piece size.
#include "crypto/cipher.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "utils/conf_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const cipher_alg *const ciphers[] = {nullptr, &ssh_3des_ssh1, &ssh_des, &ssh_blowfish_ssh1};
    uint8_t setup = data[0];
    const cipher_alg *cipher = ciphers[setup % 4];
    bool compress = (setup >> 2) & 1;
    SshHarness h;
    conf_set_int(h.conf, CONF_SshProt, 0);
    h.start();
    h.send("SSH-1.5-Peer_1.0\n");
    h.pump();
    if (!h.pair.a || !h.seat.fatal.empty())
        return 0;
    ssh_install_base_layer(h.ssh(), fuzz_ssh::drop_layer_new());
    BinaryPacketProtocol *bpp = ssh_current_bpp(h.ssh());
    unsigned char key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    if (cipher)
        ssh1_bpp_start_cipher(bpp, cipher, key);
    if (compress)
        ssh1_bpp_enable_compression(bpp);
    h.pump();
    size_t chunks[] = {1, 16, 4096, 1 << 20};
    fuzz_ssh::feed(h, data + 1, size - 1, chunks[(setup >> 6) % 4]);
    return 0;
}
