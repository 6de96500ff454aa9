// The named list of a key's parts that key algorithms fill for display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/ptrlen.h"

struct strbuf;
struct mp_int;

enum KeyComponentType : int {
    KCT_TEXT = 0,
    KCT_BINARY = 1,
    KCT_MPINT = 2,  // a multi-precision integer
};

struct KeyComponent {
    char *name;
    int type;        // a KeyComponentType
    strbuf *str;     // KCT_TEXT and KCT_BINARY: a secret copy of the value
    mp_int *mp;      // KCT_MPINT: a copy of the value
};

struct KeyComponents {
    size_t count, capacity;
    KeyComponent *entries;
};

KeyComponents *key_components_new();
// Names and values are copied.
void key_components_add_text(KeyComponents *kc, const char *name, const char *value);
void key_components_add_text_span(KeyComponents *kc, const char *name, ptrlen value);
void key_components_add_binary(KeyComponents *kc, const char *name, ptrlen value);
// type is KCT_TEXT or KCT_BINARY.
void key_components_add_typed(KeyComponents *kc, const char *name, int type, ptrlen value);
// Stores a copy of the integer.
void key_components_add_mp(KeyComponents *kc, const char *name, const mp_int *value);
void key_components_add_uint(KeyComponents *kc, const char *name, uint64_t value);
// Appends a copy of another list's entry under a new name.
void key_components_add_copy(KeyComponents *kc, const char *name, const KeyComponent *entry);
// Frees the names, wipes and frees the values, then frees the list. An entry of an unknown
// type is a consistency stop.
void key_components_destroy(KeyComponents *kc);
