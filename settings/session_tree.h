// The folder tree of session profiles that the configuration dialog shows. Folders exist only
// here and in the section "Session Tree"; a profile entry points to its file.
#pragma once

struct SessionTreeEntry {
    int id;         // >= 1
    int parent_id;  // 0: the root
    bool is_folder;
    bool expanded;
    char *name;  // folder name, or the profile's display name
    char *path;  // profiles: the file as added
    char *host;  // profiles: HostName stored in the file, "" when none
    bool unreadable;
};

struct SessionTree {
    SessionTreeEntry **entries;
    int count;
    int capacity;
    int next_id;
};

SessionTree *sesstree_new();
SessionTree *sesstree_load();
// Null on success, otherwise a new error text.
char *sesstree_save(SessionTree *tree);
void sesstree_free(SessionTree *tree);
int sesstree_add_folder(SessionTree *tree, int parent_id, const char *name);
int sesstree_add_profile(SessionTree *tree, int parent_id, const char *path);
void sesstree_refresh_profile(SessionTree *tree, int id);
// A new array (mem_free) of the ids of the children, in display order.
int *sesstree_children(SessionTree *tree, int parent_id, int *count);
void sesstree_count_descendants(SessionTree *tree, int folder_id, int *folders, int *profiles);
SessionTreeEntry *sesstree_find(SessionTree *tree, int id);
SessionTreeEntry *sesstree_find_profile(SessionTree *tree, const char *path);
bool sesstree_name_clash(SessionTree *tree, int parent_id, const char *name, int ignore_id);
bool sesstree_is_ancestor(SessionTree *tree, int a, int b);
bool sesstree_move(SessionTree *tree, int id, int new_parent_id);
void sesstree_rename_folder(SessionTree *tree, int id, const char *name);
void sesstree_delete(SessionTree *tree, int id);
bool sesstree_entry_matches(const SessionTreeEntry *entry, const char *filter);

int natural_compare(const char *a, const char *b);
int sesstree_entry_compare(const SessionTreeEntry *a, const SessionTreeEntry *b);
// A new cleaned folder name: leading blanks and tabs skipped, controls made blanks, trailing
// blanks removed.
char *sesstree_clean_name(const char *name);
// A new display name of a profile path.
char *sesstree_display_name(const char *path);
