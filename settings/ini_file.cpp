// The INI engine's files: paths beside the program, the lock, reading and the atomic save, over
// the platform's file layer.
#include <string>

#include "settings/ini_file_platform.h"
#include "settings/ini_internal.h"

namespace {

struct IniPaths {
    bool computed;
    std::wstring dir;  // ends in the separator
    std::wstring settings, lock, temp;
};

IniPaths paths;
std::wstring dir_override;
bool have_override;
// Meaningful after a failed call; the functions here do not reset it when they start.
unsigned long last_error;

const IniPaths *get_paths()
{
    if (!paths.computed) {
        // Set before the folder is known, so a failed lookup is remembered too and not tried again
        // until ini_set_program_dir clears the paths.
        paths.computed = true;
        paths.dir = have_override ? dir_override : ini_file_program_dir();
        if (!paths.dir.empty()) {
            paths.settings = paths.dir + L"vantulr.ini";
            paths.lock = paths.settings + L".lock";
            paths.temp = paths.settings + L".tmp";
        }
    }
    return paths.settings.empty() ? nullptr : &paths;
}

bool create_with_header(const std::wstring &path)
{
    return ini_file_create(path, ini_new_file_header, INI_NEW_FILE_HEADER_LEN, &last_error);
}

// Reads the whole file into doc. A missing file reads as empty; any other failure sets
// doc->save_refused.
void read_into(IniDocument *doc, const std::wstring &path)
{
    IniBuffer text{};
    unsigned long err = 0;
    IniReadResult r = ini_file_read(path, &text, &err);
    if (r == IniReadResult::Failed) {
        last_error = err;
        doc->save_refused = err;
    } else if (r == IniReadResult::Read && text.len) {
        // A missing or empty file reaches neither branch: the document stays empty and may still
        // be saved.
        ini_parse(doc, text.data, text.len);
    }
    ini_buffer_free(&text);
}

}  // namespace

void ini_set_program_dir(const wchar_t *dir)
{
    have_override = dir != nullptr;
    dir_override = dir ? dir : L"";
    // Makes the next get_paths compute everything again. Pointers obtained earlier from ini_path
    // or ini_program_dir are no longer valid.
    paths = IniPaths{};
}

const wchar_t *ini_path()
{
    const IniPaths *p = get_paths();
    return p ? p->settings.c_str() : nullptr;
}

const wchar_t *ini_program_dir()
{
    const IniPaths *p = get_paths();
    return p ? p->dir.c_str() : nullptr;
}

unsigned long ini_last_error()
{
    return last_error;
}

bool ini_ensure_file()
{
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (ini_file_exists(p->settings))
        return true;
    // Another program may create the file between the check and the creation, so a failed creation
    // still counts as success if the file exists now.
    return create_with_header(p->settings) || ini_file_exists(p->settings);
}

IniDocument *ini_open(bool want_lock)
{
    const IniPaths *p = get_paths();
    IniDocument *doc = ini_new();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        doc->save_refused = INI_ERROR_PATH_NOT_FOUND;
        return doc;
    }
    // The result is not needed: if the file is still missing, read_into leaves the document empty.
    if (!ini_file_exists(p->settings))
        create_with_header(p->settings);
    // The lock is taken before reading. The other way round, another program could save in
    // between, and this document would later overwrite those changes.
    if (want_lock) {
        unsigned long err = 0;
        doc->lock = ini_file_lock(p->lock, &err);
        if (doc->lock == INI_NO_LOCK) {
            last_error = err;
            // Zero in save_refused means that saving is allowed, so a failure without a code gets
            // a substitute.
            doc->save_refused = err ? err : INI_ERROR_SHARING_VIOLATION;
        }
    }
    // Reading goes ahead without the lock as well, so the settings can be used even though they
    // cannot be saved.
    read_into(doc, p->settings);
    return doc;
}

void ini_close(IniDocument *doc)
{
    if (!doc)
        return;
    if (doc->lock != INI_NO_LOCK)
        ini_file_unlock(doc->lock);
    ini_document_free(doc);
}

bool ini_save(IniDocument *doc)
{
    // Tested first, so an unchanged document reports success even when save_refused is set.
    if (!doc->dirty)
        return true;
    if (doc->save_refused) {
        last_error = doc->save_refused;
        return false;
    }
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    IniBuffer text{};
    ini_serialise(doc, &text);
    // An empty document may leave text.data null, so an empty string is passed with length 0.
    bool ok = ini_file_replace(p->temp, p->settings, text.data ? text.data : "", text.len,
                               &last_error);
    ini_buffer_free(&text);
    // The document stays dirty after a failure, so a later ini_save tries again.
    if (!ok)
        return false;
    doc->dirty = false;
    return true;
}

bool ini_delete_file()
{
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Removes the settings file alone; open documents keep their contents.
    return ini_file_delete(p->settings, &last_error);
}
