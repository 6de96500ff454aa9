// Any text as a pasted tool command line: every field stays within its capacity, and the extra
// options split back into words.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunnel-manager/tunnel_import.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

// Turns the input into UTF-16 text, parses it into a fresh hop and checks the fields and forwards
// that result.
#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        // Bytes pair up low byte first, so 0x41 0x00 gives 'A', and an odd last byte is ignored.
        // Zero units become spaces because c_str() would otherwise end the text early.
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        text += c ? c : u' ';
    }
    Hop h;
    hop_init(&h);
    bool found = import_command(&h, text.c_str());
    REQUIRE(found || (!h.host[0] && !h.profile[0]));
    REQUIRE(text_len(h.host) < TEXT_SHORT && text_len(h.user) < TEXT_SHORT);
    REQUIRE(text_len(h.profile) < TEXT_LONG && text_len(h.key_file) < TEXT_LONG);
    REQUIRE(text_len(h.extra) < TEXT_LONG);
    for (int i = 0; i < h.forward_count; i++) {
        REQUIRE(h.forwards[i].listen[0]);
        // A dynamic forward needs no destination, since its client names one for each connection.
        REQUIRE(h.forwards[i].type == ForwardType::Dynamic || h.forwards[i].destination[0]);
    }
    tunnel_split_command_line((u"x " + std::u16string(h.extra)).c_str());
    hop_free(&h);
    return 0;
}
