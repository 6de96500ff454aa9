// Reads arbitrary bytes as a handed-over configuration. Whatever the input, reading must not
// stop the program, and whatever was taken must be a well-formed store: it copies, it writes
// out in a form that reads back to the same bytes, and every mapped value has a stored form.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/conf.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

strbuf *serialise(const Conf *conf)
{
    strbuf *sb = strbuf_new();
    conf_serialise(sb, conf);
    return sb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Conf *conf = conf_new();
    // Some entries already there, which the input may replace.
    conf_set_str(conf, CONF_HostName, "host");
    for (int k = 0; k < CONF_N_KEYS; k++) {
        if (conf_key_info[k].enum_map)
            conf_set_int(conf, k, conf_key_info[k].default_int);
    }
    conf_set_str_str(conf, CONF_PortForwardings, "L80", "x:80");

    ByteSource src = byte_source_of(ptrlen_make(data, size));
    conf_deserialise(conf, &src);

    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfKeyInfo &info = conf_key_info[k];
        if (info.enum_map) {
            int stored;
            REQUIRE(conf_enum_to_stored(info.enum_map, conf_get_int(conf, k), &stored));
        }
        if (info.subkey_type == CONF_TYPE_STR) {
            const char *sub = nullptr;
            for (const char *v = conf_get_str_next_subkey(conf, k, nullptr, &sub); v;
                 v = conf_get_str_next_subkey(conf, k, sub, &sub))
                REQUIRE(conf_get_str_str(conf, k, sub) == v);
        }
    }

    strbuf *first = serialise(conf);
    Conf *copy = conf_copy(conf);
    Conf *again = conf_new();
    ByteSource back = byte_source_of(ptrlen_of(first));
    REQUIRE(conf_deserialise(again, &back));
    REQUIRE(get_avail(&back) == 0);
    strbuf *second = serialise(again);
    strbuf *third = serialise(copy);
    REQUIRE(first->len == second->len && !std::memcmp(first->s, second->s, first->len));
    REQUIRE(first->len == third->len && !std::memcmp(first->s, third->s, first->len));

    strbuf_free(first);
    strbuf_free(second);
    strbuf_free(third);
    conf_destroy(copy);
    conf_destroy(again);
    conf_destroy(conf);
    return 0;
}
