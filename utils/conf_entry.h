// The entries of a Conf, shared by the store and its hand-over form.
#pragma once

#include "utils/conf.h"
#include "utils/tree234.h"

struct ConfEntry {
    int key;
    // Subkey, by the key's subkey type.
    int subkey_int;
    char *subkey_str;
    // Value, by the key's value type.
    bool vbool;
    int vint;
    char *vstr;
    bool vstr_utf8;
    Filename *vfile;
    FontSetting *vfont;
};

struct Conf {
    tree234 *tree;  // of ConfEntry, sorted by key, then subkey
    // A copy's entries are made in one allocation; those are not freed one by one.
    ConfEntry *block;
    int block_len;
};

// A zeroed entry for the key.
ConfEntry *conf_entry_new(int key);
void conf_entry_free(ConfEntry *entry);
// Adds the entry, replacing and freeing one with the same key and subkey.
void conf_insert(Conf *conf, ConfEntry *entry);
