// Paths and texts of the help file and the jump-list links.
#include "windows/help.h"

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Length of the directory part: up to and including the last backslash, or a colon after it.
size_t directory_length(const char *path, bool colon_too)
{
    // A path without a separator gives 0, so the joined name then stands alone with no directory.
    // For "C:\bin\app.exe" the last backslash is at index 6, so the length is 7.
    size_t dir = 0;
    for (size_t i = 0; path[i]; i++) {
        if (path[i] == '\\')
            dir = i + 1;
        else if (colon_too && path[i] == ':')
            dir = i + 1;
    }
    return dir;
}

char *join(const char *path, size_t dir, const char *name)
{
    // The precision limits how much of path is copied, so the program's own file name is dropped
    // without changing the input.
    return str_printf("%.*s%s", static_cast<int>(dir), path, name);
}

}  // namespace

char *help_file_for_program(const char *program_path)
{
    // The longest path accepted has 259 characters; a null path also gives null.
    if (!program_path || std::strlen(program_path) >= 260)
        return nullptr;
    return join(program_path, directory_length(program_path, false), "vantu.chm");
}

char *help_topic_target(const char *help_path, const char *topic)
{
    if (!topic)
        return str_dup(help_path);
    // Topic "intro" of "C:\bin\vantu.chm" becomes "C:\bin\vantu.chm::/intro.html>main".
    return str_printf("%s::/%s.html>main", help_path, topic);
}

char *jumplist_companion_path(const char *program_path, const char *file_name)
{
    // Counting the colon lets "C:app.exe" keep "C:" as its directory.
    return join(program_path, directory_length(program_path, true), file_name);
}

char *jumplist_link_arguments(const char *session)
{
    return session ? str_printf(" @%s", session) : str_dup("");
}

char *jumplist_link_description(const char *file_name, const char *session)
{
    if (session)
        return str_printf("Connect to Vantu session '%s'", session);
    // The name is cut at its first dot, so "tool.exe" gives "Run tool"; without a dot it is used
    // whole.
    if (file_name)
        return str_printf("Run %.*s", static_cast<int>(std::strcspn(file_name, ".")), file_name);
    return nullptr;
}

char *jumplist_link_title(const char *file_name, const char *session)
{
    if (session)
        return str_dup(session);
    // Without a session the title equals the description, and is null when file_name is null as
    // well.
    return jumplist_link_description(file_name, nullptr);
}
