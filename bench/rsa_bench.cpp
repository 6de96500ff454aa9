// RSA-2048 and RSA-4096 signing (rsa-sha2-256, by the Chinese remainder theorem) and
// verification through the key tables. The references, OpenSSL's sign and verify figures, are
// measured by bench/refs/rsa in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "utils/strbuf.h"

namespace {

// Keys made by openssl genrsa.
const char *k2048_n =
    "a0b7651f2a8f847c11a41f882616da008240d28bbc79a704cc4f4a880a86596e6eb48a2f97fe4581404a234862"
    "78d2cb9312dbf01e9c77dc541c7d491aae177c07caddf2a41ec196d8d1c0613c6833832c71d65e3474e5a1d7d0"
    "4081283dca89cf6f0796fe5c1c4d92a2cd0dff43c8a815f4b8c558dcfad821a047ba88950707a12124748ef008"
    "3172a957d46092578415cbeccc4f5f9febe52fd0512db1380d4c699a7e76885ff3d59692f6c3875dbcdf0ea1ed"
    "ca3250054146694d17568f9dd80cf365005c0e5bcc97214cc6d8e610b0309bece2fc06b84c3a1abd166f342640"
    "11debd95691b07994da74b9fecee962cbfdeb2d6cf63a1609750e2be89da85";
// The four strings of one key belong together: n is the product of p and q, and d undoes the
// exponent 010001 that make_key writes. Replacing one means replacing the whole set.
const char *k2048_d =
    "3d0d1dc1469a2932364359e50ecf0c763804a6d6853cd338ebe1cd06bbb4c8813e559fceaf96dc515a9a2f27fe"
    "9c363b35fdea859f234216f4eeb39b132301f1d045fca5013a5bc0d151709a9f6757f622ea858bd8b2754ed31c"
    "1d7cd2cc1245e282236874ec89a5e027aeec7bc50492f1703ac660d8e5033856da189e6cba33cdf970867f5365"
    "d9fa82946e1c543e77963c31102e793ddcbb94fdadd1221497a2734edb750b3ef934adce664acb1bcbafcc2d77"
    "cf9d6dfbe2734793cb91c4d721722f9bb792dfb5ac4d8b690619688bd22117a44d2c3dd9799f3558ad7bd5abbc"
    "1061816fe41f13be84a264b56244227832403b5a5e783ef7193cb5466dcceb";
const char *k2048_p =
    "d45c164c4e159f189ccf252a6881cb6f3339fa42d1716dff1e94eebe0da13f24efb599d02c6801be0f2a0527ea"
    "f85cb89fadcb585d94d13db10ba3a3824f9e8c9233afa05f452eab9af23312ceecbda21719f9f402c1e0d167ea"
    "4fa69255a4d710ae94bd795e51011b659b5b0fd95f3bd3f9da5d2b70c7694e28f4ae26a91ef7";
const char *k2048_q =
    "c1be6edd3c40aaf7473caf0cd261061f2bcc2954cd3145c96876456371ea7e5f99172dca1f185f707aa4baa40a"
    "810b3d6f77d16562efbb7caef2c3e73cc5d35b176850dd4d28a12c21234921e7fabb89bba53024012f0439118f"
    "60e2f035b92a5d4e2976388fb7b525b5e5bec3bd05f9988e7c031743fdd607ce8360dadee763";
const char *k4096_n =
    "cd5b18341dffe6f0540a372c9b00c81c99bd68c9e540c7d5cc0b43a37af399fad44d121741795e4cfa8718743a"
    "e18cc17007be7b5d580555effe392bf8dd4f7bdd2dc346ea51c407006b55eeb5519dccae992d013a35a101f769"
    "79de6ee8faa9955a8586e5ef865de4307cfd3aea6c31b5a38f857a81c9b132031b8ef2c541d36a3c9f6b8fe6d0"
    "2053ae4934af65265cb766bbbeb7f7e22fde3e303502c38939b7fc44db2d5340a8eec427145d266d86788539a9"
    "2eb9b642bee27e1154b1dc650aec89bec6507c90d4e5dbea668c312f761c02d00d2026500f4be71df66b92f6ab"
    "8ef0036f7a75b0f85b481c8ec9813724fc67a6330ccb5f37b8bd24ee6b6229f664a170d39d340b3f532e5f89f1"
    "902f6961e4215380c41e3f8e81a826fe9038ea7d35b21bcc85f68874ce8a539553d56cab9877e4f6020672b017"
    "1da61e53add959c4137f58d55c2368befdaef27ec5519061e1ec5049468f124b83746ef9283f551be8a74edc73"
    "91b16da7ff3ba3fe65fd869013d6f0b2a7bbad71e64c31bc789b20ac509ebc9b2672e9334e5a78e97387208d6c"
    "b932284b993c17104d732b5a9c390af671efdb166ae0d6a0ff927d1e32dd623dc8408079283f3cc91bcb462c7f"
    "dcd2fe2641413db50127e78eff1fe436f66e4b3023d9596ea73f0135e7509cd50c72588e8c1d90e3f86789d00d"
    "1dc3c6f703aa760cff24dc9d2e7ae28d99";
const char *k4096_d =
    "16f96e07c6a36e8ecc9827fc118b50d8024b328203e7ef7377d47ac8bb64ad81666708f3191c1ef4b5c28f75d1"
    "709272c1b9dc11a92bc3cd0d807f9cefc6b2b1c4d8edd3ed3b209737f0ca385e88b702c335d7d71f5008a753aa"
    "b53bb164d74649b34ae500ac7f77d9a3a3182193406f7f46c133c9b4e37fb37cad849c9c7cf4ce19e22c02796c"
    "2771b539f36efbfe02b97200e72165d6244cd4e047cdfb5a4adece96557f08a55f40f728f81a43c65518feaea8"
    "c2d57c1293907b522d0b8900b4ec29acf23ae6f4bd1cca31bb2f4c01675152ef3bc8b1009bf57df1d833c8c958"
    "0031d1f092debfe1c934941d5565e3697be38cb08169ef49289de097dbe3ab629dbfec52a62ac57e28992b1c45"
    "dac78cfc45252fdbd7857e8aa0c6545b8bc5cf3668962115d3debc30d2296de41c1aff6f1a9fa6ff1d06154def"
    "4ccae1eb6a83dc75b2f0e348783c6e631911d2aba7b235eb51fb7915d2d016c8a79fccaf7f446bbb4e5789d8c5"
    "e1b0d92c82a87464bc63c6da859d8b5c791c4f894496df65d74239d744626774f6b4fe2d4a810bee1b45672789"
    "f430d6f1bcc8b670aeaa46306012236e93bcdf439cdbeabf5a8b3341f8cf4fb8529e5ade50a479ac11c3e87515"
    "04a69753e40d319040020cb08cdf7d6a7371a2d022a174e1dfef77780463c2a24eb86b5ef343302e8981ce81d4"
    "3318d535a384755f1bf420a4555217825";
const char *k4096_p =
    "fcae660b2a718a957f74781f547734c86a8dffad4760bb34911c8e1ea0d81625876b7ecfe9c5b1e4e50ea27f91"
    "878f68b00458d7c71b510100bae29923c8818d8afe9cbbff2126c6084d918f84cccaf4cb3a88c29de0f7cf801c"
    "79880c196cad4cdc7714596ebe621449b00eddc59ff0d9f6bf765f2c56d321c2735ed86843984d6b0ee235a4bb"
    "ddf2df826be7fe775cb0affbe6b4325a2c393bfe7544c0d6d23b751dd3607ff7febc3f30bc20a3daee1a5c9101"
    "ff52a03617ae16f1774fa6853cfa9c5df5a3dd379c2e1287d6978eafe901e7a849566fbe14c75c853aa69c3237"
    "1dfa1f413277aa71ef94ec50e46b04de5211174292ec55fb233e6d27e3ee85";
const char *k4096_q =
    "d00d92558289770dcf052474409e00fdfa5d62845a4cbf8b32b3563ea03399bb4bbcf25c57515fd9c57df8d8e5"
    "9d2154bb2eed8c3a636b6d8d30f59318ef8215b78ea2679c7dbeaa0bca9bebf7bd0b4cc2319f4e465df47432cc"
    "2cd15a7f314864785fc395cb6fc7a9952b9aac404777cd5eca82fe8b8fe2ff9770e808b7cc2db66d9f36f6beee"
    "7727c6a06124c6c3268e7bffbf66f944cfb57fa6d30c08ce74f62728809a9540850bf4ad76b420b0cabfd1c8cb"
    "cbdaed54f8bf78cc59145977dba31432b1d5179ad2a33a855dd4545d2fcabebe86bf1e0de0add3d3a244054bae"
    "8bde6a33bba7ff5c587794a3ea009dadb88c3c3817840dbf00711f3b5ce105";

// Reads the digits two at a time, so "0aff" gives the bytes 0a and ff. A last digit without a
// partner is dropped, which is why put_hex evens out the length first. std::stoi throws on a pair
// that does not begin with a number.
std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> out;
    // Adding to i instead of subtracting from the size keeps an empty string harmless: 0 + 1 < 0
    // is false, while an unsigned 0 - 1 would wrap to a huge bound.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes a hex number to the sink as an SSH-2 mpint. Going through mp_int leaves the length and
// the sign byte to mp_put_ssh2: a 2048-bit n beginning with a0 has its top bit set, so its 256
// bytes need a zero byte in front to stay positive.
void put_hex(ByteSink *bs, const char *hex)
{
    std::string h = hex;
    // "123" has to become "0123", the bytes 01 23. Unpadded, unhex would read 12 and lose the 3.
    if (h.size() % 2)
        h = "0" + h;
    // The ptrlen below only points into this vector, so the vector has to be a named variable that
    // outlives the call.
    auto b = unhex(h);
    mp_int *v = mp_from_bytes_be(ptrlen_make(b.data(), b.size()));
    mp_put_ssh2(bs, v);
    mp_free(v);
}

// Builds the public and the private blob in the SSH wire layout and has the key code parse them,
// as it would a loaded key. The caller owns the key that comes back, and must allow for null when
// the blobs are refused.
ssh_key *make_key(const char *n, const char *d, const char *p, const char *q)
{
    strbuf *pub = strbuf_new(), *priv = strbuf_new();
    // The blob says "ssh-rsa" even though the key signs with SHA-256: in SSH the rsa-sha2 names
    // select the signature's hash, and the key format keeps its older name.
    put_string_cstr(pub, "ssh-rsa");
    // The exponent, hex 010001 or 65537, comes before the modulus. The fields carry lengths but no
    // names, so their order alone tells the parser which number is which.
    put_hex(&pub->sink, "010001");
    put_hex(&pub->sink, n);
    // The private fields are positional too: d, p, q, then iqmp. Swapping two of them would still
    // parse as four numbers but describe a different key.
    put_hex(&priv->sink, d);
    put_hex(&priv->sink, p);
    put_hex(&priv->sink, q);
    put_hex(&priv->sink, "01");  // iqmp is made again by the key check
    // Both blobs are passed as pointers into the strbufs, so these are freed only after the key
    // has been made.
    ssh_key *key = ssh_key_new_priv(&ssh_rsa_sha256, ptrlen_of(pub), ptrlen_of(priv));
    strbuf_free(pub);
    strbuf_free(priv);
    return key;
}

// An array rather than a pointer, so that sizeof gives the length: 53 characters and the closing
// zero, 54 bytes. Signing and verifying both use this sizeof, so the zero is covered on both
// sides.
const unsigned char message[] = "the data an SSH-2 signature covers is about this long";

// Times one signature per round. It takes over the key and frees it after the loop, so the caller
// must not use the key again.
void sign_ours(benchmark::State &state, ssh_key *key)
{
    // A refused key ends the run with an error before the loop, so no time is reported for work
    // that was not done. There is nothing to free on this path.
    if (!key) {
        state.SkipWithError("key rejected");
        return;
    }
    for (auto _ : state) {
        // A fresh buffer each round keeps signatures from piling up one behind the other. Its
        // allocation and release are part of the measured time.
        strbuf *sig = strbuf_new();
        ssh_key_sign(key, ptrlen_make(message, sizeof(message)), 0, &sig->sink);
        benchmark::DoNotOptimize(sig->u);
        strbuf_free(sig);
    }
    ssh_key_free(key);
}

// Times verification only: the signature is made once before the loop and checked again in each
// round. Like sign_ours, it takes over the key and frees it.
void verify_ours(benchmark::State &state, ssh_key *key)
{
    if (!key) {
        state.SkipWithError("key rejected");
        return;
    }
    strbuf *sig = strbuf_new();
    ssh_key_sign(key, ptrlen_make(message, sizeof(message)), 0, &sig->sink);
    for (auto _ : state) {
        bool ok = ssh_key_verify(key, ptrlen_of(sig), ptrlen_make(message, sizeof(message)));
        // A failed check could return early and look fast, so it turns the result into an error
        // instead of a figure.
        if (!ok)
            state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
    strbuf_free(sig);
    ssh_key_free(key);
}

// The key is built while the argument is evaluated, ahead of the timed loop. The benchmark library
// may call this function several times to settle on an iteration count, and since sign_ours frees
// its key, each call makes a new one.
void rsa2048_sign(benchmark::State &state)
{
    sign_ours(state, make_key(k2048_n, k2048_d, k2048_p, k2048_q));
}
void rsa2048_verify(benchmark::State &state)
{
    verify_ours(state, make_key(k2048_n, k2048_d, k2048_p, k2048_q));
}
void rsa4096_sign(benchmark::State &state)
{
    sign_ours(state, make_key(k4096_n, k4096_d, k4096_p, k4096_q));
}
void rsa4096_verify(benchmark::State &state)
{
    verify_ours(state, make_key(k4096_n, k4096_d, k4096_p, k4096_q));
}

}  // namespace

// The unit changes only how the time is printed. The "/ours" ending keeps these figures apart from
// the references for the same operation.
BENCHMARK(rsa2048_sign)->Name("rsa2048_sign/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsa2048_verify)->Name("rsa2048_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsa4096_sign)->Name("rsa4096_sign/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsa4096_verify)->Name("rsa4096_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
