// The X authority file reader fed arbitrary files, for local-socket, local TCP and remote TCP
// displays (addresses from the scripted network of the back-end tests).
#include <cstdint>
#include <cstdio>

#include "proxy/x11.h"
#include "tests/backends/fake_net.cpp"
#include "utils/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const hosts[] = {nullptr, "127.0.0.1", "10.1.2.3", "::1"};
    X11DisplayInfo *disp = mem_new_array<X11DisplayInfo>(1);
    *disp = X11DisplayInfo{};
    disp->display_number = (data[0] & 0x0F) - 1;
    const char *host = hosts[(data[0] >> 4) & 3];
    disp->use_local_socket = !host;
    if (host) {
        char *canonical = nullptr;
        disp->addr = sk_namelookup(host, &canonical, 0);
        disp->canonical_host = canonical;
    }
    std::FILE *fp = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (size == 1)
        fp = std::tmpfile();
    x11_read_xauthority(disp, fp);
    std::fclose(fp);
    if (disp->auth_kind != X11_NO_AUTH && disp->auth_data_len < 0)
        abort();
    x11_free_display(disp);
    return 0;
}
