// Helpers of the cipher tests: a lenient reader for the vector files, the implementations of each
// AES selector, and running a cipher table over a buffer.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto_test_util.h"

// One "KEY = value" record; keys upper-cased, "KEY =" gives an empty value, a bare FAIL line sets
// `fail`. `section` is the last [...] line seen.
struct VectorRecord {
    std::string section;
    std::map<std::string, std::string> f;
    bool fail = false;
    bool has(const std::string &k) const { return f.count(k) != 0; }
    std::string get(const std::string &k) const { return has(k) ? f.at(k) : std::string(); }
    Bytes bytes(const std::string &k) const { return unhex(get(k)); }
};

inline std::vector<VectorRecord> read_vectors(const std::string &path)
{
    std::string text;
    std::vector<VectorRecord> out;
    if (!read_whole_file(path, text))
        return out;
    VectorRecord cur;
    std::string section;
    auto flush = [&]() {
        if (!cur.f.empty()) {
            cur.section = section;
            out.push_back(cur);
        }
        cur = VectorRecord();
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && std::isspace((unsigned char)line.back()))
            line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line[0] == '[') {
            flush();
            section = line;
            continue;
        }
        if (line == "FAIL") {
            cur.fail = true;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        while (!k.empty() && k.back() == ' ')
            k.pop_back();
        while (!v.empty() && v.front() == ' ')
            v.erase(v.begin());
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::toupper(c); });
        cur.f[k] = v;
    }
    flush();
    return out;
}

inline std::string cipher_data(const std::string &name)
{
    return crypto_data_path("ciphers/" + name);
}

// The implementation tables behind an AES selector that this processor can run: the AES-NI one
// (when present and not forced off) and the software one.
inline std::vector<const cipher_alg *> aes_variants(const cipher_alg *selector)
{
    std::vector<const cipher_alg *> v;
    auto *cands = static_cast<const AesSelectorExtra *>(selector->extra)->candidates;
    for (; *cands; cands++) {
        auto *extra = static_cast<const AesImplExtra *>((*cands)->extra);
        ImplProbe probe = {extra->is_available, extra->cache};
        if (probe_cache_check(&probe))
            v.push_back(*cands);
    }
    return v;
}

inline std::vector<const mac_alg *> gcm_mac_variants()
{
    std::vector<const mac_alg *> v;
    for (const mac_alg *m : {&ssh2_aesgcm_mac_clmul, &ssh2_aesgcm_mac_sw}) {
        auto *extra = static_cast<const GcmImplExtra *>(m->extra);
        ImplProbe probe = {extra->is_available, extra->cache};
        if (probe_cache_check(&probe))
            v.push_back(m);
    }
    return v;
}

// While alive, the selectors act as on a processor without AES-NI and carry-less multiply.
struct ForceSoftwareCiphers {
    ForceSoftwareCiphers()
    {
        probe_cache_force(&aes_ni_probe_cache, false);
        probe_cache_force(&aesgcm_clmul_probe_cache, false);
    }
    ~ForceSoftwareCiphers()
    {
        probe_cache_forget(&aes_ni_probe_cache);
        probe_cache_forget(&aesgcm_clmul_probe_cache);
    }
};

// new, setkey, setiv (when given), then one encrypt or decrypt over the data; frees the object.
inline Bytes cipher_run(const cipher_alg *alg, const Bytes &key, const Bytes &iv, Bytes data,
                        bool encrypt = true)
{
    ssh_cipher *c = ssh_cipher_new(alg);
    ssh_cipher_setkey(c, key.data());
    if (!iv.empty())
        ssh_cipher_setiv(c, iv.data());
    if (encrypt)
        ssh_cipher_encrypt(c, data.data(), int(data.size()));
    else
        ssh_cipher_decrypt(c, data.data(), int(data.size()));
    ssh_cipher_free(c);
    return data;
}
