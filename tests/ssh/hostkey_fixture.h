// The host keys and certificates of tests/data/ssh/hostkeys (made by its make.sh with
// ssh-keygen), and a scratch settings folder that holds stored host keys and trusted
// authorities for one test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "settings/storage.h"
#include "ssh/kexinit.h"
#include "ssh/ssh_msg.h"
#include "tests/settings/scratch.h"
#include "utils/base64.h"
#include "utils/conf.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace hostkeys {

// Names are relative to the fixture folder, whose location is compiled in through
// VT_TEST_DATA_DIR.
inline std::string path(const std::string &name)
{
    return std::string(VT_TEST_DATA_DIR) + "/ssh/hostkeys/" + name;
}

// The base64 field of a one-line public key file.
inline std::string blob_base64(const std::string &name)
{
    std::ifstream f(path(name));
    std::string alg, b64;
    f >> alg >> b64;
    return b64;
}

// The decoded key blob belongs to the caller, who frees it with strbuf_free.
inline strbuf *blob(const std::string &name)
{
    return base64_decode_strbuf(ptrlen_of(blob_base64(name).c_str()));
}

// The algorithm is found from the blob itself, so plain keys and certificates load the same way.
// Returns null when no algorithm matches; otherwise the caller frees the key.
inline ssh_key *load(const std::string &name)
{
    strbuf *b = blob(name);
    const key_alg *alg = find_pubkey_alg_from_blob(ptrlen_of(b));
    ssh_key *key = alg ? ssh_key_new_pub(alg, ptrlen_of(b)) : nullptr;
    strbuf_free(b);
    return key;
}

// ssh-keygen's fingerprint of the file: field 1 is SHA256, field 2 MD5.
inline std::string keygen_fingerprint(const std::string &name, int field)
{
    std::ifstream f(path("fingerprints.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string file, sha, md5;
        words >> file >> sha >> md5;
        if (file == name)
            return field == 1 ? sha : md5;
    }
    return "";
}

// Gives a test ways to fill its scratch settings with host keys and authorities, and to ask which
// authorities apply to a host.
class Store : public scratch::ScratchTest {
protected:
    void store(const std::string &host, int port, const std::string &key_file,
               const std::string &cache_id)
    {
        ssh_key *key = load(key_file);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(key, nullptr);
        char *s = ssh_key_cache_str(key);
        store_host_key(nullptr, host.c_str(), port, cache_id.c_str(), s);
        mem_free(s);
        ssh_key_free(key);
    }
    void trust(const std::string &name, const std::string &ca_file, const std::string &hosts)
    {
        HostCARecord *hca = host_ca_record_new();
        // A new record comes with its own strings, so each is freed before it is replaced.
        mem_free(hca->name);
        hca->name = str_dup(name.c_str());
        strbuf *b = blob(ca_file);
        put_data_ptrlen(hca->ca_public_key, ptrlen_of(b));
        strbuf_free(b);
        mem_free(hca->validity_expression);
        hca->validity_expression = str_dup(hosts.c_str());
        char *err = host_ca_save(hca);
        // A null result means success; otherwise it is a message to free. EXPECT lets the cleanup
        // below run in either case.
        EXPECT_EQ(err, nullptr);
        mem_free(err);
        host_ca_record_free(hca);
    }
    // The authorities that apply to the host, as our KEXINIT collects them.
    tree234 *applicable_cas(Conf *conf, const char *host, int port)
    {
        // The tree is filled as a side effect of writing the KEXINIT lists, so the real selection
        // code is what gets tested. The caller owns the result.
        tree234 *cas = kexinit_host_ca_tree_new();
        KexinitLists lists = {};
        // These describe the first exchange of a fresh connection, with no earlier host key and no
        // GSSAPI.
        KexinitParams params = {
            .conf = conf,
            .remote_bugs = 0,
            .host = host,
            .port = port,
            .previous_hostkey = nullptr,
            .thc = nullptr,
            .host_cas = cas,
            .first_time = true,
            .can_gssapi_keyex = false,
            .transient_hostkey_mode = false,
        };
        // The written lists are not looked at; the buffer exists because the writer needs
        // somewhere to put them.
        strbuf *k = strbuf_new();
        kexinit_write_lists(&k->sink, &lists, &params);
        strbuf_free(k);
        kexinit_lists_clear(&lists);
        return cas;
    }
};

}  // namespace hostkeys
