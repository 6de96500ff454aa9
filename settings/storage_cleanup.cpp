// Deleting the program's files: the seed file, the jump list, the settings file.
#include "settings/ini.h"
#include "settings/settings_hooks.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"

// A step that fails is reported through storage_nonfatal and does not stop the ones after it.
void cleanup_all()
{
    if (wchar_t *seed = seed_file_path()) {
        unsigned long err = 0;
        // A seed file that was never written is no error, so error 2 stays silent; err has a
        // meaning only after storage_delete returned false.
        if (!storage_delete(seed, &err) && err != STORAGE_ERROR_FILE_NOT_FOUND) {
            char *ansi = storage_wide_to_ansi(seed);
            storage_nonfatal("Unable to delete '%s': %s", ansi, storage_error_text(err));
            mem_free(ansi);
        }
        mem_free(seed);
    }
    if (storage_hooks.jumplist_clear)
        storage_hooks.jumplist_clear();
    if (!ini_delete_file())
        storage_nonfatal("Unable to delete '%s': %s", "vantulr.ini",
                         storage_error_text(ini_last_error()));
}
