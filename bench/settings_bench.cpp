// Parsing vantulr.ini and looking up one host key, with 10 000 host keys in the file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/ini.h"
#include "settings/storage.h"

namespace {

// LAST_HOST spells out the number of the last entry, so a change here needs host9999 changed too,
// and the "10k" in the benchmark names.
const int HOSTS = 10000;

// Writes the settings file and points the settings code at its folder. The path and size are kept
// for the reference, which reads the same file itself.
struct BenchFile {
    std::filesystem::path dir;
    std::string path;
    size_t size = 0;
    BenchFile()
    {
        dir = std::filesystem::temp_directory_path() / "vt-settings-bench";
        std::filesystem::create_directories(dir);
        path = (dir / "vantulr.ini").string();
        std::string text = ini_new_file_header;
        text += "HostName=example\r\n\r\n[SSH Host Keys]\r\n";
        for (int i = 0; i < HOSTS; i++) {
            text += "ssh-ed25519@22:host" + std::to_string(i) + ".example.org=0x";
            // Eight times 16 digits make 128. The lookup builds the same string, and the stored
            // key must equal it for the check to return 0.
            for (int j = 0; j < 8; j++)
                text += "0123456789abcdef";
            text += "\r\n";
        }
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // anyone reads it. Binary mode keeps the length equal to text.size().
        std::ofstream(path, std::ios::binary) << text;
        size = text.size();
        std::wstring w = dir.wstring() + L"/";
        ini_set_program_dir(w.c_str());
    }
};

// Built on the first call and then shared, so the file is written once per process and before a
// timed loop starts.
BenchFile &bench_file()
{
    static BenchFile f;
    return f;
}

const char LAST_HOST[] = "host9999.example.org";

void BM_HostKeyLookup_ours(benchmark::State &state)
{
    BenchFile &f = bench_file();
    std::string key = "0x";
    for (int j = 0; j < 8; j++)
        key += "0123456789abcdef";
    for (auto _ : state) {
        int r = check_stored_host_key(LAST_HOST, 22, "ssh-ed25519", key.c_str());
        if (r != 0)
            state.SkipWithError("host key not found");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_HostKeyLookup_ref(benchmark::State &state)
{
    BenchFile &f = bench_file();
    // The leading newline and the closing "=" make the match a whole key at the start of a line.
    std::string needle = std::string("\nssh-ed25519@22:") + LAST_HOST + "=";
    for (auto _ : state) {
        std::ifstream in(f.path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        size_t at = text.find(needle);
        if (at == std::string::npos)
            state.SkipWithError("host key not found");
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    state.SetLabel("read the whole file into a std::string, then one linear std::string::find");
}

}  // namespace

BENCHMARK(BM_HostKeyLookup_ours)->Name("settings_hostkey_lookup_10k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostKeyLookup_ref)->Name("settings_hostkey_lookup_10k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
