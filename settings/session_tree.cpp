/*
 * Holds folders and profiles in one flat array of entries linked by parent id, with 0 as the root,
 * and finds children and ancestors by scanning it. Loading rebuilds the entries from saved key and
 * value pairs, or from the recent sessions when no tree was saved. Saving walks the folders depth
 * first and numbers them afresh, so ids belong to one loaded tree and are not what is stored.
 * Entries are allocated singly: a pointer to one survives growth of the array but not its
 * deletion.
 */
#include "settings/session_tree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass
// unchanged.
unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Ignores ASCII case and treats both slashes alike, so C:/A/x equals c:\a\X. It compares text
// only: a relative path does not equal its full form.
bool same_path(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = fold(static_cast<unsigned char>(*a));
        unsigned char y = fold(static_cast<unsigned char>(*b));
        if (x == '/')
            x = '\\';
        if (y == '/')
            y = '\\';
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

bool contains_nocase(const char *hay, const char *needle)
{
    size_t n = std::strlen(needle);
    for (const char *h = hay; *h; h++) {
        size_t i = 0;
        while (i < n && h[i] &&
               fold(static_cast<unsigned char>(h[i])) == fold(static_cast<unsigned char>(needle[i])))
            i++;
        if (i == n)
            return true;
    }
    return n == 0;
}

void entry_free(SessionTreeEntry *e)
{
    mem_free(e->name);
    mem_free(e->path);
    mem_free(e->host);
    mem_free(e);
}

// The entry starts zeroed, so its strings are null until the caller sets them; a folder's path and
// host stay null. next_id only grows, so the id of a deleted entry is not handed out again.
SessionTreeEntry *add_entry(SessionTree *tree, int parent_id, bool folder)
{
    SessionTreeEntry *e = mem_new_array<SessionTreeEntry>(1);
    std::memset(e, 0, sizeof(*e));
    e->id = tree->next_id++;
    e->parent_id = parent_id;
    e->is_folder = folder;
    size_t cap = static_cast<size_t>(tree->capacity);
    mem_grow(tree->entries, cap, static_cast<size_t>(tree->count), 1);
    tree->capacity = static_cast<int>(cap);
    tree->entries[tree->count++] = e;
    return e;
}

// An unknown id or a profile's id becomes the root, which keeps profiles from acquiring children.
int folder_or_root(SessionTree *tree, int id)
{
    SessionTreeEntry *p = sesstree_find(tree, id);
    return p && p->is_folder ? id : 0;
}

// A decimal number at *p, saturating once past 214748363; false when there is no digit.
bool parse_number(const char **p, int *out)
{
    if (!is_digit(**p))
        return false;
    int v = 0;
    for (; is_digit(**p); (*p)++) {
        // At the limit, 214748363 followed by a 9 gives 2147483639, which still fits an int. Later
        // digits are consumed but not added, so *p still ends up behind the number.
        if (v <= 214748363)
            v = v * 10 + (**p - '0');
    }
    *out = v;
    return true;
}

// Whether key is word (ASCII case-insensitive) followed by digits and nothing else.
bool key_is(const char *key, const char *word, int *number)
{
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; i++) {
        // A key shorter than the word differs at its terminator, so the loop stops before reading
        // past it.
        if (fold(static_cast<unsigned char>(key[i])) != fold(static_cast<unsigned char>(word[i])))
            return false;
    }
    const char *p = key + n;
    return parse_number(&p, number) && !*p;
}

// Both strings keep their terminators, which is how sesstree_load finds where key and value end.
void put_pair(strbuf *sb, const char *key, const char *value)
{
    put_data(sb, key, std::strlen(key) + 1);
    put_data(sb, value, std::strlen(value) + 1);
}

// A folder is written before its contents, so the loader knows a parent before it meets the
// children. Folder A holding folder B holding profile p, both expanded, gives Folder1 = 0,1,A,
// then Folder2 = 1,1,B, then Profile1 = 2,p.
void save_children(SessionTree *tree, int parent_id, int parent_number, int *folders,
                   int *profiles, strbuf *out)
{
    int n;
    int *ids = sesstree_children(tree, parent_id, &n);
    for (int i = 0; i < n; i++) {
        SessionTreeEntry *e = sesstree_find(tree, ids[i]);
        if (e->is_folder) {
            // Counting starts at 1, which leaves 0 to mean the root.
            int number = ++*folders;
            char *key = str_printf("Folder%d", number);
            char *value = str_printf("%d,%d,%s", parent_number, e->expanded ? 1 : 0, e->name);
            put_pair(out, key, value);
            mem_free(key);
            mem_free(value);
            save_children(tree, e->id, number, folders, profiles, out);
        } else {
            char *key = str_printf("Profile%d", ++*profiles);
            char *value = str_printf("%d,%s", parent_number, e->path);
            put_pair(out, key, value);
            mem_free(key);
            mem_free(value);
        }
    }
    mem_free(ids);
}

}  // namespace

// Compares digit runs by value and other characters without ASCII case, so file9 comes before
// file10. Strings that tie this way, such as a01 and a1, are ordered by their bytes, so 0 means
// identical strings.
int natural_compare(const char *a, const char *b)
{
    const char *p = a, *q = b;
    while (*p && *q) {
        if (is_digit(*p) && is_digit(*q)) {
            // Leading zeros are skipped but the last digit is kept, so 000 still counts as the
            // one-digit number 0.
            while (*p == '0' && is_digit(p[1]))
                p++;
            while (*q == '0' && is_digit(q[1]))
                q++;
            const char *pe = p, *qe = q;
            while (is_digit(*pe))
                pe++;
            while (is_digit(*qe))
                qe++;
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare digit by digit. Nothing is converted, so long runs cannot overflow.
            if (pe - p != qe - q)
                return pe - p < qe - q ? -1 : 1;
            if (int c = std::memcmp(p, q, static_cast<size_t>(pe - p)))
                return c < 0 ? -1 : 1;
            p = pe;
            q = qe;
            continue;
        }
        unsigned char x = fold(static_cast<unsigned char>(*p));
        unsigned char y = fold(static_cast<unsigned char>(*q));
        if (x != y)
            return x < y ? -1 : 1;
        p++;
        q++;
    }
    if (*p || *q)
        return *p ? 1 : -1;
    int c = std::strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Folders come first, then name, path and finally id. Since ids differ, two separate entries never
// tie, and siblings with the same name keep a stable order.
int sesstree_entry_compare(const SessionTreeEntry *a, const SessionTreeEntry *b)
{
    if (a->is_folder != b->is_folder)
        return a->is_folder ? -1 : 1;
    if (int c = natural_compare(a->name, b->name))
        return c;
    if (!a->is_folder) {
        if (int c = natural_compare(a->path, b->path))
            return c;
    }
    return a->id < b->id ? -1 : a->id > b->id ? 1 : 0;
}

// Control characters become spaces before the end is trimmed, so a trailing newline goes too: a
// tab, A and a newline give A. The result is a new string and may be empty.
char *sesstree_clean_name(const char *name)
{
    while (*name == ' ' || *name == '\t')
        name++;
    char *s = str_dup(name);
    for (char *p = s; *p; p++) {
        if (static_cast<unsigned char>(*p) < 0x20)
            *p = ' ';
    }
    size_t n = std::strlen(s);
    while (n && s[n - 1] == ' ')
        s[--n] = 0;
    return s;
}

char *sesstree_display_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == ':' || *p == '\\')
            base = p + 1;
    }
    size_t n = std::strlen(base);
    // The ending is cut only if characters remain before it, so the shown name does not become
    // empty.
    if (n > 6 && is_session_profile_path(base))
        n -= 6;
    return ptrlen_to_str(ptrlen_make(base, n));
}

SessionTree *sesstree_new()
{
    SessionTree *t = mem_new_array<SessionTree>(1);
    t->entries = nullptr;
    t->count = 0;
    t->capacity = 0;
    t->next_id = 1;
    return t;
}

void sesstree_free(SessionTree *tree)
{
    if (!tree)
        return;
    for (int i = 0; i < tree->count; i++)
        entry_free(tree->entries[i]);
    mem_free(tree->entries);
    mem_free(tree);
}

SessionTreeEntry *sesstree_find(SessionTree *tree, int id)
{
    for (int i = 0; i < tree->count; i++) {
        if (tree->entries[i]->id == id)
            return tree->entries[i];
    }
    return nullptr;
}

SessionTreeEntry *sesstree_find_profile(SessionTree *tree, const char *path)
{
    for (int i = 0; i < tree->count; i++) {
        SessionTreeEntry *e = tree->entries[i];
        if (!e->is_folder && same_path(e->path, path))
            return e;
    }
    return nullptr;
}

int sesstree_add_folder(SessionTree *tree, int parent_id, const char *name)
{
    SessionTreeEntry *e = add_entry(tree, folder_or_root(tree, parent_id), true);
    e->expanded = true;
    e->name = sesstree_clean_name(name);
    return e->id;
}

// A path already in the tree returns the existing entry's id and leaves that entry where it is,
// whatever parent was asked for.
int sesstree_add_profile(SessionTree *tree, int parent_id, const char *path)
{
    if (SessionTreeEntry *old = sesstree_find_profile(tree, path))
        return old->id;
    SessionTreeEntry *e = add_entry(tree, folder_or_root(tree, parent_id), false);
    e->path = str_dup(path);
    // Gives sesstree_refresh_profile strings that it can free and replace.
    e->name = str_dup("");
    e->host = str_dup("");
    sesstree_refresh_profile(tree, e->id);
    return e->id;
}

// Reads the profile's host again from its file. One that cannot be opened is marked unreadable but
// stays in the tree, and a missing host becomes an empty string, so the filter can search it
// without a null check.
void sesstree_refresh_profile(SessionTree *tree, int id)
{
    SessionTreeEntry *e = sesstree_find(tree, id);
    if (!e || e->is_folder)
        return;
    mem_free(e->name);
    e->name = sesstree_display_name(e->path);
    SettingsReader *r = open_settings_r(e->path);
    e->unreadable = r == nullptr;
    char *host = read_setting_s(r, "HostName");
    mem_free(e->host);
    e->host = host ? host : str_dup("");
    close_settings_r(r);
}

// Returns a new sorted array of ids for the caller to free, direct children only. An entry that
// named itself as parent is left out, which would otherwise make save_children recurse forever.
int *sesstree_children(SessionTree *tree, int parent_id, int *count)
{
    std::vector<SessionTreeEntry *> kids;
    for (int i = 0; i < tree->count; i++) {
        SessionTreeEntry *e = tree->entries[i];
        if (e->parent_id == parent_id && e->id != parent_id)
            kids.push_back(e);
    }
    std::sort(kids.begin(), kids.end(), [](SessionTreeEntry *a, SessionTreeEntry *b) {
        return sesstree_entry_compare(a, b) < 0;
    });
    int *ids = mem_new_array<int>(kids.size());
    for (size_t i = 0; i < kids.size(); i++)
        ids[i] = kids[i]->id;
    *count = static_cast<int>(kids.size());
    return ids;
}

void sesstree_count_descendants(SessionTree *tree, int folder_id, int *folders, int *profiles)
{
    *folders = *profiles = 0;
    for (int i = 0; i < tree->count; i++) {
        SessionTreeEntry *e = tree->entries[i];
        // Tests the parent's chain, so entries at any depth are counted but the folder itself is
        // not.
        if (e->id != folder_id && sesstree_is_ancestor(tree, e->parent_id, folder_id))
            ++*(e->is_folder ? folders : profiles);
    }
}

// Cleans the name first, to compare what would actually be stored. ignore_id lets a folder being
// renamed keep its own name, and profiles do not clash.
bool sesstree_name_clash(SessionTree *tree, int parent_id, const char *name, int ignore_id)
{
    char *clean = sesstree_clean_name(name);
    bool clash = false;
    for (int i = 0; i < tree->count && !clash; i++) {
        SessionTreeEntry *e = tree->entries[i];
        if (e->is_folder && e->parent_id == parent_id && e->id != ignore_id) {
            const char *a = e->name, *b = clean;
            while (*a && fold(static_cast<unsigned char>(*a)) == fold(static_cast<unsigned char>(*b))) {
                a++;
                b++;
            }
            clash = !*a && !*b;
        }
    }
    mem_free(clean);
    return clash;
}

// True also when a and b are the same entry. The walk ends at the root without matching it, so b =
// 0 gives false.
bool sesstree_is_ancestor(SessionTree *tree, int a, int b)
{
    int id = a;
    // A chain without a loop has at most count entries; the step limit ends the walk if parent
    // links ever form a circle.
    for (int steps = 0; id != 0 && steps <= tree->count; steps++) {
        if (id == b)
            return true;
        SessionTreeEntry *e = sesstree_find(tree, id);
        if (!e)
            return false;
        id = e->parent_id;
    }
    return false;
}

bool sesstree_move(SessionTree *tree, int id, int new_parent_id)
{
    SessionTreeEntry *e = sesstree_find(tree, id);
    if (!e)
        return false;
    int parent = folder_or_root(tree, new_parent_id);
    // Moving a folder into itself or its own contents would cut the branch off from the root, and
    // saving would lose it. If folder 1 holds folder 2, moving 1 into 2 is refused because the
    // chain from 2 reaches 1.
    if (e->is_folder && parent != 0 && sesstree_is_ancestor(tree, parent, id))
        return false;
    e->parent_id = parent;
    return true;
}

void sesstree_rename_folder(SessionTree *tree, int id, const char *name)
{
    SessionTreeEntry *e = sesstree_find(tree, id);
    if (!e || !e->is_folder)
        return;
    mem_free(e->name);
    e->name = sesstree_clean_name(name);
}

// Removes the contents before the entry itself, so no child is left with a parent that is gone.
void sesstree_delete(SessionTree *tree, int id)
{
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < tree->count; i++) {
            SessionTreeEntry *e = tree->entries[i];
            if (e->parent_id == id && e->id != id) {
                sesstree_delete(tree, e->id);
                // The recursive call shifted the array and perhaps removed several entries, so i
                // is stale and the scan starts over.
                again = true;
                break;
            }
        }
    }
    for (int i = 0; i < tree->count; i++) {
        if (tree->entries[i]->id == id) {
            entry_free(tree->entries[i]);
            std::memmove(&tree->entries[i], &tree->entries[i + 1],
                         (tree->count - i - 1) * sizeof(SessionTreeEntry *));
            tree->count--;
            return;
        }
    }
}

bool sesstree_entry_matches(const SessionTreeEntry *entry, const char *filter)
{
    if (!filter || !*filter)
        return true;
    // A folder's host is null, so is_folder must be tested before the host is searched.
    return contains_nocase(entry->name, filter) ||
           (!entry->is_folder && contains_nocase(entry->host, filter));
}

SessionTree *sesstree_load()
{
    SessionTree *tree = sesstree_new();
    bool exists = false;
    char *pairs = session_tree_section_read(&exists);
    // With no saved tree, the recent sessions that are profile paths are placed directly under the
    // root.
    if (!exists) {
        mem_free(pairs);
        SessionList list{};
        session_list_get(&list, true);
        for (int i = 0; i < list.nsessions; i++) {
            if (is_session_profile_path(list.sessions[i]))
                sesstree_add_profile(tree, 0, list.sessions[i]);
        }
        session_list_get(&list, false);
        return tree;
    }
    std::map<int, int> folder_ids;  // folder number -> id of the last folder read with it
    for (const char *p = pairs; *p;) {
        const char *key = p;
        const char *value = key + std::strlen(key) + 1;
        // Moves on to the next pair before anything is checked, so a malformed pair can be skipped
        // with continue. An empty key ends the list.
        p = value + std::strlen(value) + 1;
        const char *v = value;
        int parent_number;
        if (!parse_number(&v, &parent_number) || *v != ',')
            continue;
        v++;
        auto it = folder_ids.find(parent_number);
        // A parent number not read so far, which includes 0, means the root.
        int parent = it == folder_ids.end() ? 0 : it->second;
        int number;
        if (key_is(key, "Folder", &number)) {
            int expanded;
            // A folder without a name is skipped. The name is everything after the second comma,
            // so it may contain commas itself.
            if (!parse_number(&v, &expanded) || *v != ',' || !v[1])
                continue;
            int id = sesstree_add_folder(tree, parent, v + 1);
            // sesstree_add_folder opens new folders, so the saved state is put back afterwards.
            sesstree_find(tree, id)->expanded = expanded != 0;
            folder_ids[number] = id;
        } else if (key_is(key, "Profile", &number)) {
            if (*v)
                sesstree_add_profile(tree, parent, v);
        }
    }
    mem_free(pairs);
    return tree;
}

char *sesstree_save(SessionTree *tree)
{
    strbuf *out = strbuf_new();
    int folders = 0, profiles = 0;
    save_children(tree, 0, 0, &folders, &profiles, out);
    // This extra null reads as the empty key that ends the list in sesstree_load; an empty tree
    // consists of it alone.
    put_byte(out, 0);
    char *err = session_tree_section_write(out->s);
    strbuf_free(out);
    return err;
}
