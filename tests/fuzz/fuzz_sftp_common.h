// An in-memory SFTP transport for the fuzz targets: sent packets are dropped (their ids kept),
// received bytes come from the input.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ssh/sftp.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

struct FuzzTransport {
    SftpTransport vt;
    std::string input;
    std::vector<uint32_t> sent_ids;  // ids of READ packets, in order
};

inline void fuzz_send(SftpTransport *t, const void *data, size_t len)
{
    auto *f = reinterpret_cast<FuzzTransport *>(t);
    auto *p = static_cast<const unsigned char *>(data);
    if (len >= 9 && p[4] == SSH_FXP_READ)
        f->sent_ids.push_back((uint32_t(p[5]) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8]);
}
inline bool fuzz_recv(SftpTransport *t, void *buffer, size_t n)
{
    auto *f = reinterpret_cast<FuzzTransport *>(t);
    if (f->input.size() < n)
        return false;
    std::memcpy(buffer, f->input.data(), n);
    f->input.erase(0, n);
    return true;
}
inline size_t fuzz_backlog(SftpTransport *)
{
    return 0;
}
inline void fuzz_transport_init(FuzzTransport *f)
{
    f->vt = SftpTransport{.send = fuzz_send, .recv = fuzz_recv, .backlog = fuzz_backlog};
    sftp_set_transport(&f->vt);
}
inline std::string fuzz_u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
