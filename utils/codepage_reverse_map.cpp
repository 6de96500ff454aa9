// Reverse maps from UTF-16 to the bytes of a single-byte code page, in a process-wide registry.
// Maps are built once and never freed or changed, so a map found in the registry may be read
// without the lock; the lock covers the registry tree itself.
#include <cstring>
#include <mutex>

#include "utils/charset.h"
#include "utils/charset_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/tree234.h"

struct ReverseMap {
    int codepage;
    unsigned char *pages[256];  // by high byte of the value; null when no value lands there
};

namespace {

std::mutex registry_lock;
tree234 *registry;  // of ReverseMap, by code page; made on first use

int compare_maps(void *a, void *b)
{
    int ca = static_cast<ReverseMap *>(a)->codepage, cb = static_cast<ReverseMap *>(b)->codepage;
    return ca < cb ? -1 : ca > cb ? 1 : 0;
}

int compare_key_map(void *key, void *map)
{
    int ca = *static_cast<int *>(key), cb = static_cast<ReverseMap *>(map)->codepage;
    return ca < cb ? -1 : ca > cb ? 1 : 0;
}

ReverseMap *build(int codepage, const char16_t *table)
{
    ReverseMap *map = mem_new_array<ReverseMap>(1);
    map->codepage = codepage;
    for (auto &page : map->pages)
        page = nullptr;
    for (int b = 0; b < 256; b++) {
        char16_t v = table[b];
        // Undefined positions hold U+FFFD; they must not become the encoding of U+FFFD.
        if ((v >= 0xD800 && v < 0xE000) || v == 0xFFFD)
            continue;
        unsigned char *&page = map->pages[v >> 8];
        if (!page) {
            page = mem_new_array<unsigned char>(256);
            std::memset(page, 0, 256);
        }
        page[v & 0xFF] = static_cast<unsigned char>(b);
    }
    return map;
}

void free_map(ReverseMap *map)
{
    for (auto *page : map->pages)
        mem_free(page);
    mem_free(map);
}

// Callers hold registry_lock.
ReverseMap *find_locked(int codepage)
{
    if (!registry)
        return nullptr;
    return static_cast<ReverseMap *>(find234(registry, &codepage, compare_key_map));
}

ReverseMap *add_locked(ReverseMap *map)
{
    if (!registry)
        registry = create234(compare_maps);
    return static_cast<ReverseMap *>(add234(registry, map));
}

}  // namespace

void codepage_reverse_map_new(int codepage, const char16_t *table)
{
    ReverseMap *rmap = build(codepage, table);
    std::lock_guard<std::mutex> hold(registry_lock);
    ReverseMap *added = add_locked(rmap);
    VT_ASSERT(added == rmap);
}

const ReverseMap *reverse_map_find(int codepage)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    return find_locked(codepage);
}

const ReverseMap *reverse_map_find_or_build(int codepage, const char16_t *table)
{
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        if (ReverseMap *map = find_locked(codepage))
            return map;
    }
    // Built outside the lock; a map registered meanwhile by another thread wins.
    ReverseMap *map = build(codepage, table);
    std::lock_guard<std::mutex> hold(registry_lock);
    ReverseMap *added = add_locked(map);
    if (added != map)
        free_map(map);
    return added;
}

unsigned char reverse_map_lookup(const ReverseMap *map, char16_t value)
{
    const unsigned char *page = map->pages[value >> 8];
    return page ? page[value & 0xFF] : 0;
}
