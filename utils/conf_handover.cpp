// The hand-over form of a Conf: the entries in store order, each as its key number, subkey and
// value in the forms its key's types prescribe, then 0xFFFFFFFF. The types are not in the
// stream; the reader takes them from conf_key_info, and refuses what no store holds: the unused
// keys, integer subkeys outside their key's range, values its key's map cannot store.
#include <cstdint>

#include "utils/conf.h"
#include "utils/conf_entry.h"
#include "utils/fatal.h"
#include "utils/str.h"

namespace {

constexpr uint32_t end_mark = 0xFFFFFFFF;

void put_int32(ByteSink *bs, int value)
{
    put_uint32(bs, static_cast<uint32_t>(value));
}

int get_int32(ByteSource *src)
{
    return static_cast<int32_t>(get_uint32(src));
}

void write_entry(ByteSink *bs, const ConfEntry *e)
{
    const ConfKeyInfo &info = conf_key_info[e->key];
    put_uint32(bs, static_cast<uint32_t>(e->key));
    switch (info.subkey_type) {
    case CONF_TYPE_NONE:
        break;
    case CONF_TYPE_INT:
        put_int32(bs, e->subkey_int);
        break;
    case CONF_TYPE_STR:
        put_cstring(bs, e->subkey_str);
        break;
    default:
        VT_ASSERT(false && "Unsupported subkey type");
    }
    switch (info.value_type) {
    case CONF_TYPE_BOOL:
        put_bool(bs, e->vbool);
        break;
    case CONF_TYPE_INT:
        put_int32(bs, e->vint);
        break;
    case CONF_TYPE_STR:
    case CONF_TYPE_UTF8:
        put_cstring(bs, e->vstr);
        break;
    case CONF_TYPE_STR_AMBI:
        put_cstring(bs, e->vstr);
        put_bool(bs, e->vstr_utf8);
        break;
    case CONF_TYPE_FILENAME:
        put_cstring(bs, e->vfile->utf8path);
        break;
    case CONF_TYPE_FONT:
        put_cstring(bs, e->vfont->name);
        put_int32(bs, e->vfont->bold ? 1 : 0);
        put_int32(bs, e->vfont->height);
        put_int32(bs, e->vfont->charset);
        break;
    default:
        VT_ASSERT(false && "Unsupported value type");
    }
}

// Reads the subkey and value of one entry; false when the source cannot supply them.
bool read_entry(ConfEntry *e, ByteSource *src)
{
    const ConfKeyInfo &info = conf_key_info[e->key];
    switch (info.subkey_type) {
    case CONF_TYPE_NONE:
        break;
    case CONF_TYPE_INT:
        // Integer subkeys index lists of fixed length; the code trusts them.
        e->subkey_int = get_int32(src);
        if (e->subkey_int < 0 || e->subkey_int >= info.subkey_count)
            return false;
        break;
    case CONF_TYPE_STR:
        e->subkey_str = str_dup(get_cstring(src));
        break;
    default:
        return false;
    }
    switch (info.value_type) {
    case CONF_TYPE_BOOL:
        e->vbool = get_bool(src);
        break;
    case CONF_TYPE_INT:
        e->vint = get_int32(src);
        break;
    case CONF_TYPE_STR:
    case CONF_TYPE_UTF8:
        e->vstr = str_dup(get_cstring(src));
        e->vstr_utf8 = info.value_type == CONF_TYPE_UTF8;
        break;
    case CONF_TYPE_STR_AMBI:
        e->vstr = str_dup(get_cstring(src));
        e->vstr_utf8 = get_bool(src);
        break;
    case CONF_TYPE_FILENAME:
        e->vfile = filename_from_utf8(get_cstring(src));
        break;
    case CONF_TYPE_FONT: {
        const char *name = get_cstring(src);
        bool bold = get_uint32(src) != 0;
        int height = get_int32(src);
        int charset = get_int32(src);
        e->vfont = font_new(name, bold, height, charset);
        break;
    }
    default:
        return false;
    }
    if (get_err(src))
        return false;
    // The stream comes from another process: a value that its key's map cannot store would
    // stop the program when the settings are saved.
    int stored;
    if (info.enum_map && !conf_enum_to_stored(info.enum_map, e->vint, &stored))
        return false;
    return true;
}

}  // namespace

void conf_serialise(ByteSink *bs, const Conf *conf)
{
    for (int i = 0; void *e = index234(conf->tree, i); i++)
        write_entry(bs, static_cast<ConfEntry *>(e));
    put_uint32(bs, end_mark);
}

bool conf_deserialise(Conf *conf, ByteSource *src)
{
    for (;;) {
        uint32_t key = get_uint32(src);
        if (get_err(src))
            return false;
        if (key == end_mark)
            return true;
        // Beyond the table, or a key that never receives an entry: a corrupt stream.
        if (key >= CONF_N_KEYS || key == CONF_unused_112 || key == CONF_unused_113)
            return false;
        ConfEntry *entry = conf_entry_new(static_cast<int>(key));
        if (!read_entry(entry, src)) {
            conf_entry_free(entry);
            return false;
        }
        conf_insert(conf, entry);
    }
}
