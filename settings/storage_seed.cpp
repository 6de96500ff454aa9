// The random pool's seed file, vantulr.rnd beside the program.
#include "settings/ini.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/str.h"

wchar_t *seed_file_path()
{
    const wchar_t *dir = ini_program_dir();
    // The folder and the name are joined without a separator, so ini_program_dir must supply the
    // trailing one. The caller frees the result, which is null when the folder is unknown.
    return dir ? wstr_concat(dir, L"vantulr.rnd", nullptr) : nullptr;
}

// fn may be called several times, once for each block of the file, or not at all.
void read_random_seed(void (*fn)(const void *data, int len))
{
    wchar_t *path = seed_file_path();
    if (path)
        storage_read_blocks(path, fn);
    mem_free(path);
}

void write_random_seed(const void *data, int len)
{
    wchar_t *path = seed_file_path();
    if (path)
        storage_write_whole(path, data, len);
    mem_free(path);
}
