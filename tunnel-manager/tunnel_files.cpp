/*
 * Turns paths and hop names into what a window shows and compares, without touching the disk:
 * recent_menu_items asks the caller's exists function instead. The recent list is a fixed array
 * kept newest first, with count as its fill level. save_as_proposal adds the extension that
 * tunnel_display_name takes off again.
 */
#include "tunnel-manager/tunnel_files.h"

#include "tunnel-manager/tunnel_text.h"

namespace {

constexpr std::u16string_view EXTENSION = u".vtunnel";
constexpr std::u16string_view NOT_IN_NAMES = u"\\/:*?\"<>|";

}  // namespace

uint32_t tunnel_path_hash_units(std::u16string_view lowered_full_path)
{
    uint32_t h = 0x811C9DC5u;
    for (char16_t unit : lowered_full_path) {
        // Each 16-bit unit is mixed in whole rather than as two bytes, so a byte-wise FNV-1a over
        // the same path gives other values.
        h ^= unit;
        h *= 0x01000193u;
    }
    return h ? h : 1;
}

void recent_files_insert(RecentFiles *r, const char16_t *path)
{
    int at = 0;
    while (at < r->count && !text_equal_nocase(r->paths[at], path))
        at++;
    if (at == r->count) {
        if (r->count < RECENT_FILES_MAX)
            r->count++;
        // The slot to give up: the newly added one, or in a full list the last, whose path the
        // shift below overwrites. A known path keeps its own slot instead: inserting b into A, B,
        // C finds 1 and gives b, A, C.
        at = r->count - 1;
    }
    for (int i = at; i > 0; i--)
        text_copy(r->paths[i], r->paths[i - 1], TEXT_LONG);
    text_copy(r->paths[0], path, TEXT_LONG);
}

std::vector<RecentMenuItem> recent_menu_items(const RecentFiles *r,
                                              bool (*exists)(const char16_t *path))
{
    std::vector<RecentMenuItem> items;
    for (int i = 0; i < r->count; i++)
        if (exists(r->paths[i]))
            items.push_back({.entry = i,
                             .text = u"&" + text_number(static_cast<long long>(items.size()) + 1) +
                                     u" " + r->paths[i]});
    return items;
}

std::u16string save_as_proposal(const Tunnel *t)
{
    if (t->hop_count < 1 || !t->hops[t->hop_count - 1].name[0])
        return {};
    std::u16string name = t->hops[t->hop_count - 1].name;
    for (char16_t &c : name)
        if (NOT_IN_NAMES.find(c) != std::u16string_view::npos)
            c = u'_';
    return name + std::u16string(EXTENSION);
}

std::u16string tunnel_display_name(const char16_t *path)
{
    if (!path || !path[0])
        return u"Untitled";
    std::u16string_view p = path;
    size_t slash = p.rfind(u'\\');
    std::u16string_view name = slash == std::u16string_view::npos ? p : p.substr(slash + 1);
    // A file named just ".vtunnel" keeps its name, as the title would be empty otherwise.
    if (name.size() > EXTENSION.size() &&
        text_equal_nocase(name.substr(name.size() - EXTENSION.size()), EXTENSION))
        name.remove_suffix(EXTENSION.size());
    return std::u16string(name);
}
