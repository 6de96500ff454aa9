// The client's key exchange against arbitrary server replies: the first byte picks the method
// the scripted server names in its KEXINIT; the rest is the server's packets after it, each a
// type byte, a 16-bit length and that many payload bytes.
#include "crypto/kex.h"
#include "ssh/ssh_msg.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "tests/ssh/fake_server.cpp"

namespace {

// The NTRU Prime hybrid is left out: its key generation alone would take most of the time, and
// its reply takes the path of the ML-KEM one.
const char *const methods[] = {
    "curve25519-sha256,kex-strict-s-v00@openssh.com",
    "ecdh-sha2-nistp256",
    "mlkem768x25519-sha256",
    "curve448-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group-exchange-sha1",
    "rsa2048-sha256",
    "rsa1024-sha1",
    "diffie-hellman-group1-sha1",
};
const char *const hostkeys[] = {"ssh-ed25519", "rsa-sha2-256", "ecdsa-sha2-nistp256", "ssh-rsa"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    constexpr size_t n_methods = sizeof(methods) / sizeof(methods[0]);
    KexRunner r([&](FakeServer &fs) {
        fs.kex_names = methods[data[0] % n_methods];
        fs.hostkey_names = hostkeys[(data[0] / n_methods) % 4];
        fs.on_packet = [](FakeServer &, PktIn *) { return true; };
    });
    for (size_t off = 1; off + 3 <= size && r.fs.h.seat.fatal.empty(); ) {
        int type = data[off];
        size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
        off += 3;
        if (len > size - off)
            len = size - off;
        r.fs.send(type, std::string(reinterpret_cast<const char *>(data + off), len));
        off += len;
        r.fs.run();
    }
    return 0;
}
