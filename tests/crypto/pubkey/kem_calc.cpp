// Runs ML-KEM operations named on its input lines, for mlkem_oracle.py:
//   keygen SET SEED      ->  EK DK
//   encaps SET EK M      ->  C K        (or "fail")
//   decaps SET DK C      ->  K          (or "fail")
//   ntru-keygen          ->  ID EK      (the key stays in this process under ID)
//   ntru-encaps EK       ->  C K        (or "fail")
//   ntru-decaps ID C     ->  K          (or "fail")
// SET is 512, 768 or 1024; every value is hex. Random values come from the random pool.
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "crypto/kem.h"
#include "crypto/random.h"
#include "utils/strbuf.h"
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes unhex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string tohex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

ptrlen pl(const Bytes &b)
{
    return ptrlen_make(b.data(), b.size());
}

const MlkemParams *params_for(const std::string &set)
{
    const kem_alg *kem = set == "512" ? &ssh_mlkem512 : set == "768" ? &ssh_mlkem768 : &ssh_mlkem1024;
    return static_cast<const MlkemParams *>(kem->params);
}

std::string hex_of(const strbuf *b)
{
    return tohex(b->u, b->len);
}

std::map<std::string, kem_dk *> ntru_keys;

std::string run_ntru(const std::string &op, const std::string &a, const std::string &b)
{
    StrbufPtr out1(strbuf_new()), out2(strbuf_new());
    if (op == "ntru-keygen") {
        std::string id = std::to_string(ntru_keys.size());
        ntru_keys[id] = kem_keygen(&ssh_ntru, &out1->sink);
        return id + " " + hex_of(out1.get());
    }
    if (op == "ntru-encaps") {
        Bytes ek = unhex(a);
        if (!kem_encaps(&ssh_ntru, &out1->sink, &out2->sink, pl(ek)))
            return "fail";
        return hex_of(out1.get()) + " " + hex_of(out2.get());
    }
    if (op == "ntru-decaps" && ntru_keys.count(a)) {
        Bytes c = unhex(b);
        if (!kem_decaps(ntru_keys[a], &out1->sink, pl(c)))
            return "fail";
        return hex_of(out1.get());
    }
    return "unknown";
}

std::string run(const std::string &line)
{
    std::istringstream in(line);
    std::string op, set, a, b;
    in >> op;
    if (op.rfind("ntru-", 0) == 0) {
        in >> a >> b;
        return run_ntru(op, a, b);
    }
    in >> set >> a >> b;
    const MlkemParams *params = params_for(set);
    StrbufPtr out1(strbuf_new()), out2(strbuf_new());
    if (op == "keygen") {
        Bytes seed = unhex(a);
        if (seed.size() != 64)
            return "fail";
        mlkem_keygen_seeded(&out1->sink, &out2->sink, params, seed.data(), seed.data() + 32);
        return hex_of(out1.get()) + " " + hex_of(out2.get());
    }
    if (op == "encaps") {
        Bytes ek = unhex(a), m = unhex(b);
        if (m.size() != 32 || !mlkem_encaps_internal(&out1->sink, &out2->sink, params, pl(ek), m.data()))
            return "fail";
        return hex_of(out1.get()) + " " + hex_of(out2.get());
    }
    if (op == "decaps") {
        Bytes dk = unhex(a), c = unhex(b);
        if (!mlkem_decaps_internal(&out1->sink, params, pl(dk), pl(c)))
            return "fail";
        return hex_of(out1.get());
    }
    return "unknown";
}

}  // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    random_ref();
    for (std::string line; std::getline(std::cin, line);)
        std::cout << run(line) << std::endl;
    for (auto &[id, dk] : ntru_keys)
        kem_free_dk(dk);
    random_unref();
    return 0;
}
