/*
 * Keeps typed settings as entries of one sorted tree, ordered by key number and then by subkey, so
 * the entries of a list-valued key lie side by side. Getters and setters check the key against
 * conf_key_info; getters then search with a probe entry on the stack, while setters build a heap
 * entry and give it to conf_insert, which replaces an equal one. Copying a store puts the copied
 * entries in a single block, whereas entries set later are allocated one by one, and free_entry
 * tells the two apart by address. Setters duplicate the strings, files and fonts they are given,
 * and getters return pointers into the entries.
 */
#include <cstdint>
#include <cstring>

#include "utils/conf.h"
#include "utils/conf_entry.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

int conf_cmp(void *av, void *bv)
{
    const ConfEntry *a = static_cast<const ConfEntry *>(av);
    const ConfEntry *b = static_cast<const ConfEntry *>(bv);
    if (a->key != b->key)
        return a->key < b->key ? -1 : 1;
    // Both keys are equal from here on, so one table lookup serves both entries. Only the subkey
    // field that the key uses is compared, which is why a zeroed probe is enough for a key without
    // subkey.
    switch (conf_key_info[a->key].subkey_type) {
    case CONF_TYPE_NONE:
        return 0;
    case CONF_TYPE_INT:
        // Compared rather than subtracted, since the difference of two ints can overflow.
        return a->subkey_int < b->subkey_int ? -1 : a->subkey_int > b->subkey_int ? 1 : 0;
    case CONF_TYPE_STR:
    case CONF_TYPE_UTF8:
        // strcmp compares as unsigned bytes.
        return std::strcmp(a->subkey_str, b->subkey_str);
    default:
        VT_ASSERT(false && "Unsupported subkey type");
        return 0;
    }
}

// Orders a probe just before every entry of its key, so that the first entry greater than the
// probe is the key's first entry.
int conf_cmp_before_key(void *av, void *bv)
{
    const ConfEntry *a = static_cast<const ConfEntry *>(av);
    const ConfEntry *b = static_cast<const ConfEntry *>(bv);
    // The result is never 0, so the search cannot settle on an entry. Subkeys are left out because
    // the probe has none set: conf_cmp would pass its null string to strcmp.
    return a->key <= b->key ? -1 : 1;
}

ConfEntry probe_of(int key)
{
    ConfEntry probe{};
    probe.key = key;
    return probe;
}

ConfEntry *find_entry(const Conf *conf, ConfEntry *probe)
{
    // The null comparator selects the tree's own, conf_cmp.
    return static_cast<ConfEntry *>(find234(conf->tree, probe, nullptr));
}

ConfEntry *find_plain(const Conf *conf, int key)
{
    ConfEntry probe = probe_of(key);
    return find_entry(conf, &probe);
}

// Copies src into e, a zeroed entry.
void copy_entry_into(ConfEntry *e, const ConfEntry *src)
{
    const ConfKeyInfo &info = conf_key_info[src->key];
    e->key = src->key;
    e->subkey_int = src->subkey_int;
    if (src->subkey_str)
        e->subkey_str = str_dup(src->subkey_str);
    e->vbool = src->vbool;
    e->vint = src->vint;
    if (src->vstr)
        e->vstr = str_dup(src->vstr);
    e->vstr_utf8 = src->vstr_utf8;
    // vfile and vfont are null in entries of other value types, so the key table decides whether
    // there is anything to copy.
    if (info.value_type == CONF_TYPE_FILENAME)
        e->vfile = filename_copy(src->vfile);
    if (info.value_type == CONF_TYPE_FONT)
        e->vfont = font_copy(src->vfont);
}

// Frees what the entry holds, and the entry unless it lies in the store's block.
void free_entry(Conf *conf, ConfEntry *entry)
{
    // The addresses are compared as integers because ordering pointers to unrelated objects is not
    // well defined. A store without a block has start and length 0, so the range is empty and the
    // entry goes to conf_entry_free. A slot inside the block is only emptied, as its memory goes
    // with the block.
    auto at = reinterpret_cast<uintptr_t>(entry), start = reinterpret_cast<uintptr_t>(conf->block);
    if (at >= start && at < start + static_cast<uintptr_t>(conf->block_len) * sizeof(ConfEntry)) {
        str_wipe_free(entry->subkey_str);
        str_wipe_free(entry->vstr);
        filename_free(entry->vfile);
        font_free(entry->vfont);
        *entry = ConfEntry{};
    } else {
        conf_entry_free(entry);
    }
}

void free_element(void *ctx, void *e)
{
    free_entry(static_cast<Conf *>(ctx), static_cast<ConfEntry *>(e));
}

// Frees every entry, the block and the tree.
void free_store(Conf *conf)
{
    // The entries must go before the block fields are cleared, because free_entry uses block and
    // block_len to recognise slots that must not be freed singly.
    walk234(conf->tree, free_element, conf);
    destroy234(conf->tree);
    mem_free(conf->block);
    conf->tree = nullptr;
    conf->block = nullptr;
    conf->block_len = 0;
}

void *copy_element(void *ctx, void *e)
{
    // ctx points to copy_store's pointer to the next free slot, so each call takes one slot and
    // moves on. The block has exactly count234 slots, one per entry.
    ConfEntry **next = static_cast<ConfEntry **>(ctx);
    ConfEntry *copy = (*next)++;
    copy_entry_into(copy, static_cast<const ConfEntry *>(e));
    return copy;
}

// Makes dest's tree, holding copies of src's entries in a block of their own.
void copy_store(Conf *dest, const Conf *src)
{
    int n = count234(src->tree);
    dest->block = mem_new_array<ConfEntry>(static_cast<size_t>(n));
    // Slots must be zeroed first: copy_entry_into sets pointers only where there is something to
    // copy, and free_entry later releases whatever they hold.
    for (int i = 0; i < n; i++)
        dest->block[i] = ConfEntry{};
    dest->block_len = n;
    ConfEntry *next = dest->block;
    dest->tree = copy234(src->tree, copy_element, &next);
}

void check_key(int primary)
{
    VT_ASSERT(primary >= 0 && primary < CONF_N_KEYS);
}

}  // namespace

// Uses the variable primary of the calling function. The range check comes first because the next
// two lines index conf_key_info with it.
#define CHECK_TYPES(subkey, value)                                  \
    do {                                                            \
        check_key(primary);                                         \
        VT_ASSERT(conf_key_info[primary].subkey_type == subkey);    \
        VT_ASSERT(conf_key_info[primary].value_type == value);      \
    } while (0)

ConfEntry *conf_entry_new(int key)
{
    ConfEntry *e = mem_new_array<ConfEntry>(1);
    *e = ConfEntry{};
    e->key = key;
    return e;
}

// Only for entries with an allocation of their own. One that may lie in a store's block must go
// through free_entry instead.
void conf_entry_free(ConfEntry *entry)
{
    // Strings may be passwords or key text.
    str_wipe_free(entry->subkey_str);
    str_wipe_free(entry->vstr);
    filename_free(entry->vfile);
    font_free(entry->vfont);
    mem_free(entry);
}

void conf_insert(Conf *conf, ConfEntry *entry)
{
    // The tree takes over the entry. add234 returns the entry itself when it was added, or the
    // equal one already present without adding anything. In the second case the old entry must
    // leave the tree before it is freed, since removal compares against it, and the second add
    // must then succeed.
    ConfEntry *oldentry = static_cast<ConfEntry *>(add234(conf->tree, entry));
    if (oldentry != entry) {
        del234(conf->tree, oldentry);
        free_entry(conf, oldentry);
        oldentry = static_cast<ConfEntry *>(add234(conf->tree, entry));
        VT_ASSERT(oldentry == entry);
    }
}

Conf *conf_new()
{
    Conf *conf = mem_new_array<Conf>(1);
    conf->tree = create234(conf_cmp);
    conf->block = nullptr;
    conf->block_len = 0;
    return conf;
}

void conf_destroy(Conf *conf)
{
    if (!conf)
        return;
    free_store(conf);
    mem_free(conf);
}

Conf *conf_copy(const Conf *conf)
{
    Conf *copy = mem_new_array<Conf>(1);
    copy_store(copy, conf);
    return copy;
}

void conf_copy_into(Conf *dest, const Conf *src)
{
    Conf copy;
    // The copy is complete before dest is emptied, so dest and src may be the same store. The
    // assignment then hands tree and block to dest together, and the local struct must not be
    // freed.
    copy_store(&copy, src);
    free_store(dest);
    *dest = copy;
}

bool conf_get_bool(const Conf *conf, int primary)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_BOOL);
    ConfEntry *entry = find_plain(conf, primary);
    // The table default is not used as a fallback: reading a key that was never set stops here.
    VT_ASSERT(entry);
    return entry->vbool;
}

int conf_get_int(const Conf *conf, int primary)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_INT);
    ConfEntry *entry = find_plain(conf, primary);
    VT_ASSERT(entry);
    return entry->vint;
}

int conf_get_int_int(const Conf *conf, int primary, int secondary)
{
    CHECK_TYPES(CONF_TYPE_INT, CONF_TYPE_INT);
    ConfEntry probe = probe_of(primary);
    probe.subkey_int = secondary;
    ConfEntry *entry = find_entry(conf, &probe);
    VT_ASSERT(entry);
    return entry->vint;
}

const char *conf_get_str(const Conf *conf, int primary)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_STR);
    ConfEntry *entry = find_plain(conf, primary);
    VT_ASSERT(entry);
    return entry->vstr;
}

const char *conf_get_str_ambi(const Conf *conf, int primary, bool *utf8)
{
    check_key(primary);
    VT_ASSERT(conf_key_info[primary].subkey_type == CONF_TYPE_NONE);
    // Three value types are accepted, so CHECK_TYPES, which demands one, does not fit.
    VT_ASSERT(conf_key_info[primary].value_type == CONF_TYPE_STR ||
              conf_key_info[primary].value_type == CONF_TYPE_UTF8 ||
              conf_key_info[primary].value_type == CONF_TYPE_STR_AMBI);
    ConfEntry *entry = find_plain(conf, primary);
    VT_ASSERT(entry);
    if (utf8)
        *utf8 = entry->vstr_utf8;
    return entry->vstr;
}

const Filename *conf_get_filename(const Conf *conf, int primary)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_FILENAME);
    ConfEntry *entry = find_plain(conf, primary);
    VT_ASSERT(entry);
    return entry->vfile;
}

const FontSetting *conf_get_font(const Conf *conf, int primary)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_FONT);
    ConfEntry *entry = find_plain(conf, primary);
    VT_ASSERT(entry);
    return entry->vfont;
}

const char *conf_get_str_str_opt(const Conf *conf, int primary, const char *secondary)
{
    CHECK_TYPES(CONF_TYPE_STR, CONF_TYPE_STR);
    ConfEntry probe = probe_of(primary);
    // The cast only suits the field's type. The probe borrows the string for the comparison and is
    // never freed.
    probe.subkey_str = const_cast<char *>(secondary);
    ConfEntry *entry = find_entry(conf, &probe);
    return entry ? entry->vstr : nullptr;
}

const char *conf_get_str_str(const Conf *conf, int primary, const char *secondary)
{
    const char *ret = conf_get_str_str_opt(conf, primary, secondary);
    VT_ASSERT(ret);
    return ret;
}

const char *conf_get_str_nth_subkey(const Conf *conf, int primary, int n)
{
    CHECK_TYPES(CONF_TYPE_STR, CONF_TYPE_STR);
    if (n < 0)
        return nullptr;
    ConfEntry probe = probe_of(primary);
    int index;
    // Finds the position of the key's first entry or, if the key has none, that of the next
    // greater key.
    if (!findrelpos234(conf->tree, &probe, conf_cmp_before_key, REL234_GT, &index))
        return nullptr;
    // If the key's entries start at position 7, n = 2 reads position 9. Past the end of the tree
    // this gives null, and a position belonging to a later key fails the test below.
    ConfEntry *entry = static_cast<ConfEntry *>(index234(conf->tree, index + n));
    return entry && entry->key == primary ? entry->subkey_str : nullptr;
}

const char *conf_get_str_next_subkey(const Conf *conf, int primary, const char *prev,
                                     const char **subkey)
{
    CHECK_TYPES(CONF_TYPE_STR, CONF_TYPE_STR);
    ConfEntry probe = probe_of(primary);
    ConfEntry *entry;
    if (prev) {
        probe.subkey_str = const_cast<char *>(prev);
        // prev is read during the search, so a caller that deletes the entry while looping needs
        // its own copy of the subkey.
        entry = static_cast<ConfEntry *>(findrel234(conf->tree, &probe, nullptr, REL234_GT));
    } else {
        entry = static_cast<ConfEntry *>(
            findrel234(conf->tree, &probe, conf_cmp_before_key, REL234_GT));
    }
    // The next greater entry may belong to a later key, which ends the list; *subkey is then left
    // as it was.
    if (!entry || entry->key != primary)
        return nullptr;
    *subkey = entry->subkey_str;
    return entry->vstr;
}

void conf_set_bool(Conf *conf, int primary, bool value)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_BOOL);
    ConfEntry *entry = conf_entry_new(primary);
    entry->vbool = value;
    conf_insert(conf, entry);
}

void conf_set_int(Conf *conf, int primary, int value)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_INT);
    ConfEntry *entry = conf_entry_new(primary);
    entry->vint = value;
    conf_insert(conf, entry);
}

void conf_set_int_int(Conf *conf, int primary, int secondary, int value)
{
    CHECK_TYPES(CONF_TYPE_INT, CONF_TYPE_INT);
    ConfEntry *entry = conf_entry_new(primary);
    entry->subkey_int = secondary;
    entry->vint = value;
    conf_insert(conf, entry);
}

namespace {

// Stores a string on a key without subkey; false (nothing stored) when the key's value type
// refuses this kind of string.
bool set_string(Conf *conf, int primary, const char *value, bool utf8)
{
    check_key(primary);
    VT_ASSERT(conf_key_info[primary].subkey_type == CONF_TYPE_NONE);
    VT_ASSERT(conf_key_info[primary].value_type == CONF_TYPE_STR ||
              conf_key_info[primary].value_type == CONF_TYPE_UTF8 ||
              conf_key_info[primary].value_type == CONF_TYPE_STR_AMBI);
    // The refused type is STR for UTF-8 text and UTF8 for other text. STR_AMBI equals neither, so
    // it takes both. Testing before the entry is made leaves nothing to free on refusal.
    if (conf_key_info[primary].value_type == (utf8 ? CONF_TYPE_STR : CONF_TYPE_UTF8))
        return false;
    ConfEntry *entry = conf_entry_new(primary);
    // Duplicated before conf_insert frees the old entry, so value may be the very string this key
    // holds now.
    entry->vstr = str_dup(value);
    entry->vstr_utf8 = utf8;
    conf_insert(conf, entry);
    return true;
}

}  // namespace

void conf_set_str(Conf *conf, int primary, const char *value)
{
    bool success = set_string(conf, primary, value, false);
    VT_ASSERT(success && "conf_set_str on CONF_TYPE_UTF8");
}

void conf_set_utf8(Conf *conf, int primary, const char *value)
{
    bool success = set_string(conf, primary, value, true);
    VT_ASSERT(success && "conf_set_utf8 on CONF_TYPE_STR");
}

bool conf_try_set_utf8(Conf *conf, int primary, const char *value)
{
    // Only a STR key gives false. A key with a subkey or with a value that is not a string still
    // stops at the assertions in set_string.
    return set_string(conf, primary, value, true);
}

void conf_set_str_str(Conf *conf, int primary, const char *secondary, const char *value)
{
    CHECK_TYPES(CONF_TYPE_STR, CONF_TYPE_STR);
    ConfEntry *entry = conf_entry_new(primary);
    entry->subkey_str = str_dup(secondary);
    entry->vstr = str_dup(value);
    conf_insert(conf, entry);
}

void conf_del_str_str(Conf *conf, int primary, const char *secondary)
{
    CHECK_TYPES(CONF_TYPE_STR, CONF_TYPE_STR);
    ConfEntry probe = probe_of(primary);
    probe.subkey_str = const_cast<char *>(secondary);
    // del234 takes the matching entry out of the tree and returns it, or returns null when there
    // is none, and then nothing changes. The entry may be a block slot, hence free_entry.
    if (void *entry = del234(conf->tree, &probe))
        free_entry(conf, static_cast<ConfEntry *>(entry));
}

void conf_set_filename(Conf *conf, int primary, const Filename *value)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_FILENAME);
    ConfEntry *entry = conf_entry_new(primary);
    entry->vfile = filename_copy(value);
    conf_insert(conf, entry);
}

void conf_set_font(Conf *conf, int primary, const FontSetting *value)
{
    CHECK_TYPES(CONF_TYPE_NONE, CONF_TYPE_FONT);
    ConfEntry *entry = conf_entry_new(primary);
    // The entry owns this copy, so the caller keeps its own font and still has to free it.
    entry->vfont = font_copy(value);
    conf_insert(conf, entry);
}
