// What the window keeps about files: the key that marks a file as open in one window, the
// list of recent files, the name Save As proposes and the name shown in the title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel-manager/tunnel_model.h"

inline constexpr int RECENT_FILES_MAX = 8;
inline constexpr char TUNNEL_SETTINGS_SECTION[] = "Tunnel Manager";

// 32-bit FNV-1a over the UTF-16 units of the full, lower-cased path; never 0.
uint32_t tunnel_path_hash_units(std::u16string_view lowered_full_path);

struct RecentFiles {
    char16_t paths[RECENT_FILES_MAX][TEXT_LONG];
    int count;
};

// The path becomes entry 0; an entry equal to it without regard to case moves up, else the
// oldest drops out of a full list.
void recent_files_insert(RecentFiles *r, const char16_t *path);

struct RecentMenuItem {
    int entry;  // index into the list
    std::u16string text;
};
// "&%d %s" with a running number for each entry whose file exists; none when all are gone.
std::vector<RecentMenuItem> recent_menu_items(const RecentFiles *r,
                                              bool (*exists)(const char16_t *path));

// "<last hop's name>.vtunnel" with the characters a file name cannot hold as "_"; empty
// without hops or without a name.
std::u16string save_as_proposal(const Tunnel *t);
// "Untitled", or the file name without a final ".vtunnel" (any case) when longer than that.
std::u16string tunnel_display_name(const char16_t *path);
