// The SSH-2 packet layer in every cipher and MAC mode, keyed with fixed keys, fed arbitrary
// server bytes: the first byte picks the mode and the piece size.
#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "ssh/compression.h"
#include "tests/fuzz/fuzz_ssh_common.h"

namespace {

// Builds a table of cipher, MAC and encrypt-then-MAC combinations and runs the receiving side of
// the packet layer in one of them for each input. The version exchange must finish first, because
// it comes before any binary packet. The base layer is then replaced by one that discards packets,
// the fixed keys are installed, and the rest of the input is fed in pieces.
struct Mode {
    const cipher_alg *cipher;
    const mac_alg *mac;
    bool etm;
};

// Crosses 11 cipher choices with 4 MAC choices, null meaning none, and adds the encrypt-then-MAC
// form only where the MAC has a name for it.
std::vector<Mode> every_mode()
{
    const cipher_alg *ciphers[] = {
        nullptr, &ssh_aes128_sdctr, &ssh_aes256_sdctr, &ssh_aes128_cbc, &ssh_aes256_cbc,
        &ssh_3des_ssh2_ctr, &ssh_3des_ssh2, &ssh_des, &ssh_blowfish_ssh2_ctr, &ssh_blowfish_ssh2,
        &ssh_arcfour128_ssh2,
    };
    const mac_alg *macs[] = {nullptr, &ssh_hmac_sha256, &ssh_hmac_sha1_96, &ssh_hmac_md5};
    std::vector<Mode> modes;
    for (const cipher_alg *c : ciphers)
        for (const mac_alg *m : macs)
            for (bool etm : {false, true})
                if (!etm || (m && m->etm_name))
                    modes.push_back({c, m, etm});
    // These name their own MAC in required_mac, so each is added once instead of being crossed
    // with the list.
    for (const cipher_alg *c : {&ssh_aes128_gcm, &ssh_aes256_gcm, &ssh2_chacha20_poly1305})
        modes.push_back({c, c->required_mac, true});
    return modes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const std::vector<Mode> modes = every_mode();
    uint8_t setup = data[0];
    // The index depends on the table's order and size, so changing every_mode changes the mode
    // that a saved input reaches.
    const Mode &m = modes[setup % modes.size()];
    SshHarness h;
    h.start();
    h.send("SSH-2.0-Peer_1.0\r\n");
    h.pump();
    if (!h.pair.a || !h.seat.fatal.empty())
        return 0;
    ssh_install_base_layer(h.ssh(), fuzz_ssh::drop_layer_new());
    // 64 key bytes cover the largest need here, the two 256-bit keys of chacha20-poly1305.
    unsigned char ckey[64], iv[32], mkey[64];
    for (int i = 0; i < 64; i++)
        ckey[i] = static_cast<unsigned char>(i * 7 + 1), mkey[i] = static_cast<unsigned char>(i * 13 + 5);
    for (int i = 0; i < 32; i++)
        iv[i] = static_cast<unsigned char>(i * 3 + 2);
    ssh2_bpp_new_incoming_crypto(ssh_current_bpp(h.ssh()), m.cipher, ckey, iv, m.mac, m.etm, mkey,
                                 &ssh_comp_none, false, false);
    h.pump();
    size_t chunks[] = {1, 16, 4096, 1 << 20};
    fuzz_ssh::feed(h, data + 1, size - 1, chunks[(setup >> 6) % 4]);
    return 0;
}
