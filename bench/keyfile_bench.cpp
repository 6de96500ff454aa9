// Loading an encrypted version 3 key file, which is one Argon2id run and a MAC check. The
// references (libargon2's argon2id_hash_raw with the same costs) are measured by
// bench/refs/argon2 in the same run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "keyfiles/keyfile.h"

namespace {

const std::string privdir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/private/";

void load_ours(benchmark::State &state, const char *file)
{
    std::ifstream f(privdir + file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    for (auto _ : state) {
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        const char *error = nullptr;
        UserKey *uk = vkf_load(&src, "correct horse", &error);
        if (!uk || uk == USERKEY_WRONG_PASSPHRASE) {
            state.SkipWithError(error ? error : "no key");
            break;
        }
        userkey_free(uk);
    }
}

// 8192 KiB, 21 passes, parallelism 1.
void vkf_load_argon2id_ours(benchmark::State &state)
{
    load_ours(state, "bench_argon2id_8m.vkf");
}
// 262144 KiB, 3 passes, parallelism 1.
void vkf_load_argon2id_256m_ours(benchmark::State &state)
{
    load_ours(state, "bench_argon2id_256m.vkf");
}

}  // namespace

BENCHMARK(vkf_load_argon2id_ours)->Name("vkf_load_argon2id/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(vkf_load_argon2id_256m_ours)->Name("vkf_load_argon2id_256m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
