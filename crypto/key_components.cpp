/*
 * Builds and frees a growable list of named key parts, where a part holds either a byte string or
 * a multi-precision integer. The add functions all end in append, which creates the entry with
 * both value pointers null; the caller then fills the one pointer that the type selects.
 * key_components_destroy picks the way to free a value from that same type tag, so tag and filled
 * pointer must always agree.
 */
#include "crypto/key_components.h"

#include "utils/fatal.h"
#include "utils/memory.h"
#include "crypto/mpint.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

KeyComponent *append(KeyComponents *kc, const char *name, int type)
{
    // Growing may move the array, so a pointer to an entry should not be kept across a later add.
    mem_grow(kc->entries, kc->capacity, kc->count, 1);
    KeyComponent *entry = &kc->entries[kc->count++];
    entry->name = str_dup(name);
    entry->type = type;
    entry->str = nullptr;
    entry->mp = nullptr;
    return entry;
}

}  // namespace

KeyComponents *key_components_new()
{
    KeyComponents *kc = mem_new_array<KeyComponents>(1);
    kc->count = 0;
    kc->capacity = 0;
    kc->entries = nullptr;
    return kc;
}

void key_components_add_typed(KeyComponents *kc, const char *name, int type, ptrlen value)
{
    // An integer entry must not come through here: destroy would then pass the unset mp to mp_free
    // and leak the string.
    VT_ASSERT(type == KCT_TEXT || type == KCT_BINARY);
    append(kc, name, type)->str = strbuf_from_ptrlen_secret(value);
}

void key_components_add_text(KeyComponents *kc, const char *name, const char *value)
{
    key_components_add_typed(kc, name, KCT_TEXT, ptrlen_of(value));
}

void key_components_add_text_span(KeyComponents *kc, const char *name, ptrlen value)
{
    key_components_add_typed(kc, name, KCT_TEXT, value);
}

void key_components_add_binary(KeyComponents *kc, const char *name, ptrlen value)
{
    key_components_add_typed(kc, name, KCT_BINARY, value);
}

void key_components_add_mp(KeyComponents *kc, const char *name, const mp_int *value)
{
    append(kc, name, KCT_MPINT)->mp = mp_copy(value);
}

void key_components_add_uint(KeyComponents *kc, const char *name, uint64_t value)
{
    // The list takes its own copy of the integer, so this temporary is still ours to free.
    mp_int *x = mp_from_word(value);
    key_components_add_mp(kc, name, x);
    mp_free(x);
}

void key_components_add_copy(KeyComponents *kc, const char *name, const KeyComponent *entry)
{
    switch (entry->type) {
    case KCT_TEXT:
    case KCT_BINARY:
        key_components_add_typed(kc, name, entry->type, ptrlen_of(entry->str));
        break;
    case KCT_MPINT:
        key_components_add_mp(kc, name, entry->mp);
        break;
    default:
        consistency_stop("bad key component type");
    }
}

void key_components_destroy(KeyComponents *kc)
{
    for (size_t i = 0; i < kc->count; i++) {
        KeyComponent *entry = &kc->entries[i];
        switch (entry->type) {
        case KCT_TEXT:
        case KCT_BINARY:
            strbuf_free(entry->str);  // a secret buffer: wiped over its whole capacity
            break;
        case KCT_MPINT:
            mp_free(entry->mp);  // wipes its words
            break;
        default:
            // Without a known type there is no telling which pointer owns the value.
            consistency_stop("bad key component type");
        }
        mem_free(entry->name);
    }
    mem_free(kc->entries);
    mem_free(kc);
}
