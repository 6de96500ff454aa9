// The SSH-2 packet layer with AES-128-GCM: 16 KiB packets framed and sealed by one end and
// opened by the other, in memory. The reference is the bare cipher and MAC on the same bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "ssh/compression.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/marshal.h"

namespace {

constexpr size_t PAYLOAD = 16384;  // type byte and data
// What the packet layer encrypts of such a packet: padding length, payload, 15 bytes of padding.
constexpr size_t SEALED = 1 + PAYLOAD + 15;

// Fixed patterns, so that both ends, and both benchmarks, work with the same key and IV.
struct Keys {
    unsigned char ckey[16], iv[12];
    Keys()
    {
        for (int i = 0; i < 16; i++)
            ckey[i] = static_cast<unsigned char>(i * 7 + 1);
        for (int i = 0; i < 12; i++)
            iv[i] = static_cast<unsigned char>(i * 3 + 2);
    }
};

void ssh2_bpp_aes128gcm_ours(benchmark::State &state)
{
    random_ref();  // padding bytes
    Keys k;
    TransferStats stats_out{}, stats_in{};
    PacketLogSettings pls{};
    // The one link between the two ends: tx appends sealed packets to it and rx takes them off.
    bufchain wire;
    bufchain_init_empty(&wire);
    bufchain unused;
    bufchain_init_empty(&unused);
    BinaryPacketProtocol *tx = ssh2_bpp_new(nullptr, &stats_out, true);
    BinaryPacketProtocol *rx = ssh2_bpp_new(nullptr, &stats_in, false);
    tx->out_raw = &wire;
    tx->in_raw = &unused;
    tx->pls = &pls;
    rx->in_raw = &wire;
    rx->out_raw = &unused;
    rx->pls = &pls;
    // Outgoing on tx and incoming on rx must be given the same cipher, key, IV and MAC, or rx
    // could not open what tx seals.
    ssh2_bpp_new_outgoing_crypto(tx, &ssh_aes128_gcm, k.ckey, k.iv, &ssh2_aesgcm_mac, false,
                                 nullptr, &ssh_comp_none, false, false);
    ssh2_bpp_new_incoming_crypto(rx, &ssh_aes128_gcm, k.ckey, k.iv, &ssh2_aesgcm_mac, false,
                                 nullptr, &ssh_comp_none, false, false);
    // Runs whatever the setup has queued, so that it is not charged to the first round.
    while (run_toplevel_callback()) {
    }
    std::vector<unsigned char> data(PAYLOAD - 1, 0x5A);
    size_t opened = 0;
    for (auto _ : state) {
        PktOut *p = ssh_bpp_new_pktout(tx, SSH2_MSG_CHANNEL_DATA);
        put_data(p, data.data(), data.size());
        pq_push(&tx->out_pq, p);
        // Both ends are driven by direct calls, so a packet is sealed and opened within its own
        // round.
        ssh_bpp_handle_output(tx);
        ssh_bpp_handle_input(rx);
        while (PktIn *in = pq_pop(&rx->in_pq)) {
            opened += get_rest(&in->src).len;
            benchmark::DoNotOptimize(in);
        }
        // Callbacks queued by the round run inside it, so their cost is counted and they do not
        // pile up.
        while (run_toplevel_callback()) {
    }
    }
    // Bytes left on the wire or too few bytes opened mean the time does not cover the full work.
    // Each packet should add 16383 bytes, the payload without its type byte.
    if (bufchain_size(&wire) != 0 || opened < state.iterations() * (PAYLOAD - 1))
        state.SkipWithError("packets were not all opened");
    ssh_bpp_free(tx);
    ssh_bpp_free(rx);
    bufchain_clear(&wire);
    bufchain_clear(&unused);
    random_unref();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAYLOAD));
}

// Seal: encrypt after the length, tag over length and ciphertext. Open: check the tag, decrypt.
void ssh2_bpp_aes128gcm_ref(benchmark::State &state)
{
    Keys k;
    std::vector<unsigned char> buf(4 + SEALED + 16, 0x5A);
    // The length goes in big-endian: 16400 is hex 4010, so the bytes are 00 00 40 10.
    for (int i = 0; i < 4; i++)
        buf[i] = static_cast<unsigned char>(SEALED >> (24 - 8 * i));
    ssh_cipher *enc = ssh_cipher_new(&ssh_aes128_gcm), *dec = ssh_cipher_new(&ssh_aes128_gcm);
    ssh_cipher_setkey(enc, k.ckey);
    ssh_cipher_setiv(enc, k.iv);
    ssh_cipher_setkey(dec, k.ckey);
    ssh_cipher_setiv(dec, k.iv);
    // Each MAC is created with its cipher, which holds the only real key; the MAC keys set below
    // are empty.
    ssh_mac *seal = ssh2_mac_new(&ssh2_aesgcm_mac, enc), *open = ssh2_mac_new(&ssh2_aesgcm_mac, dec);
    ssh2_mac_setkey(seal, ptrlen_make(nullptr, 0));
    ssh2_mac_setkey(open, ptrlen_make(nullptr, 0));
    uint32_t seq = 0;
    bool ok = true;
    for (auto _ : state) {
        ssh_cipher_encrypt(enc, buf.data() + 4, SEALED);
        ssh2_mac_append(seal, buf.data(), 4 + SEALED, seq);
        ssh_cipher_next_message(enc);
        ssh2_mac_next_message(seal);
        // The tag covers the ciphertext, so it is checked before decrypting. Decryption then
        // restores the buffer for the next round.
        ok &= ssh2_mac_check(open, buf.data(), 4 + SEALED, seq);
        ssh_cipher_decrypt(dec, buf.data() + 4, SEALED);
        // Both ciphers and both MACs move on once per message. If one side missed a step, the next
        // tag would not match.
        ssh_cipher_next_message(dec);
        ssh2_mac_next_message(open);
        seq++;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetLabel("bare AES-GCM");
    if (!ok)
        state.SkipWithError("a tag did not check");
    ssh2_mac_free(seal);
    ssh2_mac_free(open);
    ssh_cipher_free(enc);
    ssh_cipher_free(dec);
    // Counts the payload and not the 16400 sealed bytes, so the rate compares directly with the
    // packet layer's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAYLOAD));
}

}  // namespace

BENCHMARK(ssh2_bpp_aes128gcm_ours)->Name("ssh2_bpp_aes128gcm/ours");
BENCHMARK(ssh2_bpp_aes128gcm_ref)->Name("ssh2_bpp_aes128gcm/ref");

BENCHMARK_MAIN();
