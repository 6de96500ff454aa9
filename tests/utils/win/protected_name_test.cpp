/*
 * Recomputes the protected name hash step by step and compares it with the result under test, then
 * checks that the agent pipe name ends in that hash. Nothing is compared with a fixed digest,
 * since the encryption key differs between boots.
 */
#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/hash.h"
#include "utils/memory.h"
#include "windows/winsys.h"

namespace {

// The digest of a buffer of the given size holding the text, protected the same way.
std::string expected_hash(const char *text, size_t buflen)
{
    std::string buf(buflen, '\0');
    std::memcpy(buf.data(), text, std::strlen(text));
    // CryptProtectMemory encrypts in place and needs a length that is a multiple of 16. The
    // cross-process flag makes equal input give equal bytes in other processes too.
    CryptProtectMemory(buf.data(), static_cast<DWORD>(buflen), CRYPTPROTECTMEMORY_CROSS_PROCESS);
    ssh_hash *h = hash_start(&ssh_sha256);
    put_string(h->sink, buf.data(), buflen);
    unsigned char d[32];
    hash_finish(h, d);
    char hex[65];
    for (int i = 0; i < 32; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

std::string take(char *s)
{
    std::string r = s;
    mem_free(s);
    return r;
}

TEST(ProtectedNameHash, BufferLengthRule)
{
    // The buffer holds the text and its NUL, rounded up to 16: 15 characters just fit in 16 bytes,
    // 16 characters need 32.
    const struct {
        const char *text;
        size_t buflen;
    } cases[] = {{"", 16}, {"abcdefghijklmno", 16}, {"abcdefghijklmnop", 32}, {"Mavrent", 16}};
    for (const auto &c : cases) {
        std::string got = take(protected_name_hash(c.text));
        EXPECT_EQ(got.size(), 64u);
        EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(got, expected_hash(c.text, c.buflen)) << c.text;
    }
    EXPECT_NE(take(protected_name_hash("a")), take(protected_name_hash("b")));
}

TEST(ProtectedNameHash, AgentPipeName)
{
    std::string name = take(agent_pipe_name());
    std::string user = take(user_name_get());
    std::string prefix = "\\\\.\\pipe\\mavrent." + user + ".";
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_EQ(name.substr(prefix.size()), take(protected_name_hash("Mavrent")));
}

}  // namespace
