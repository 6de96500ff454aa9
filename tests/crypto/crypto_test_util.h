// Helpers shared by the crypto tests: hex, vector-file reading, and forcing the software
// variants of the hardware-accelerated hashes.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "utils/ptrlen.h"

using Bytes = std::vector<unsigned char>;

inline Bytes unhex(const std::string &hex)
{
    Bytes out;
    auto nyb = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)(nyb(hex[i]) * 16 + nyb(hex[i + 1])));
    return out;
}

inline std::string tohex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const Bytes &b)
{
    return tohex(b.data(), b.size());
}

inline ptrlen pl(const Bytes &b)
{
    return ptrlen_make(b.data(), b.size());
}

inline std::string crypto_data_path(const std::string &rel)
{
    return std::string(VT_TEST_DATA_DIR) + "/crypto/" + rel;
}

inline bool read_whole_file(const std::string &path, std::string &out)
{
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char buf[65536];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    std::fclose(fp);
    return true;
}

// One record of a NIST/RFC "Key = value" file; `section` is the last [...] header seen.
struct RspRecord {
    std::string section;
    std::map<std::string, std::string> fields;
    bool has(const std::string &k) const { return fields.count(k) != 0; }
    const std::string &get(const std::string &k) const { return fields.at(k); }
};

// Records are separated by blank lines; "#" lines are comments.
inline std::vector<RspRecord> read_rsp(const std::string &path)
{
    std::string text;
    std::vector<RspRecord> out;
    if (!read_whole_file(path, text))
        return out;
    RspRecord cur;
    std::string section;
    size_t pos = 0;
    auto flush = [&]() {
        if (!cur.fields.empty()) {
            cur.section = section;
            out.push_back(cur);
        }
        cur = RspRecord();
    };
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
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
        size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        cur.fields[line.substr(0, eq)] = line.substr(eq + 3);
    }
    flush();
    return out;
}

// The message of a record whose Len is in bits ("Len = 0" comes with "Msg = 00").
inline Bytes rsp_message(const RspRecord &r)
{
    Bytes msg = unhex(r.get("Msg"));
    if (r.has("Len"))
        msg.resize(std::stoul(r.get("Len")) / 8);
    return msg;
}

inline Bytes hash_bytes(const hash_alg *alg, const Bytes &data)
{
    ssh_hash *h = hash_start(alg);
    Bytes out(h->vt->hlen);
    put_data(h->sink, data.data(), data.size());
    hash_finish(h, out.data());
    return out;
}

// While alive, the SHA-1 and SHA-256 selectors (and the SHA-NI tables) act as on a processor
// without SHA-NI.
struct ForceSoftwareHashes {
    ForceSoftwareHashes()
    {
        probe_cache_force(&sha1_ni_probe_cache, false);
        probe_cache_force(&sha256_ni_probe_cache, false);
    }
    ~ForceSoftwareHashes()
    {
        probe_cache_forget(&sha1_ni_probe_cache);
        probe_cache_forget(&sha256_ni_probe_cache);
    }
};

// The implementations a SHA-1/SHA-256 test should run on here: the software table, and the
// SHA-NI table when this processor has SHA-NI and it is not forced off.
inline std::vector<const hash_alg *> hash_variants(const hash_alg *selector)
{
    std::vector<const hash_alg *> v;
    if (selector == &ssh_sha1 || selector == &ssh_sha256) {
        const hash_alg *ni = selector == &ssh_sha1 ? &ssh_sha1_ni : &ssh_sha256_ni;
        const hash_alg *sw = selector == &ssh_sha1 ? &ssh_sha1_sw : &ssh_sha256_sw;
        if (probe_cache_check(static_cast<const ImplProbe *>(ni->extra)))
            v.push_back(ni);
        v.push_back(sw);
    } else if (selector == &ssh_sha384) {
        v.push_back(&ssh_sha384_sw);
    } else if (selector == &ssh_sha512) {
        v.push_back(&ssh_sha512_sw);
    } else {
        v.push_back(selector);
    }
    return v;
}
