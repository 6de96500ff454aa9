/*
 * Turns the process's command line into a list of argument records and hands callers a pointer to
 * the public part of a record. A record owns a wide, a UTF-8 and an ANSI copy of its word, while
 * the list also keeps the raw command line and the split words. An argument's index leads back to
 * those, which is how cmdarg_wipe blanks a word in the original line as well as in the copies.
 */
#include <cstring>
#include <cwchar>

#include "utils/cmdline_split.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wide_text.h"
#include "windows/winsys.h"

namespace {

struct CmdlineArgFull {
    CmdlineArg pub;  // first, so that a public pointer is also this record's
    wchar_t *wide;
    char *utf8;
    char *text;
    CmdlineArgList *list;
};

char *narrow(const wchar_t *w, UINT cp)
{
    // Length -1 makes both calls count the terminator, so n is the full buffer size. Text that
    // can't be converted becomes an empty string, not null.
    int n = WideCharToMultiByte(cp, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return str_dup("");
    char *s = mem_new_array<char>(static_cast<size_t>(n));
    WideCharToMultiByte(cp, 0, w, -1, s, n, nullptr, nullptr);
    return s;
}

CmdlineArg *append(CmdlineArgList *list, wchar_t *wide, int index)
{
    CmdlineArgFull *a = mem_new_array<CmdlineArgFull>(1);
    a->wide = wide;
    a->utf8 = narrow(wide, CP_UTF8);
    a->text = narrow(wide, CP_ACP);
    a->list = list;
    a->pub = CmdlineArg{a->wide, a->utf8, a->text, index};
    // Room for two more: the new entry and the null that ends the array.
    mem_grow(list->args, list->argsize, list->nargs, 2);
    list->args[list->nargs++] = &a->pub;
    list->args[list->nargs] = nullptr;
    return &a->pub;
}

CmdlineArgFull *full(CmdlineArg *arg)
{
    return reinterpret_cast<CmdlineArgFull *>(arg);
}

void wipe_string(char *s)
{
    mem_wipe(s, std::strlen(s));
}

}  // namespace

CmdlineArgList *cmdarg_list_from_process()
{
    CmdlineArgList *list = mem_new_array<CmdlineArgList>(1);
    *list = CmdlineArgList{};
    mem_grow(list->args, list->argsize, 0, 1);
    list->args[0] = nullptr;
    list->cmdline = GetCommandLineW();
    list->words = cmdline_split(list->cmdline, true);
    // Word 0 is the program name, so word 1 gets index 0; cmdarg_wipe adds the 1 back.
    for (size_t i = 1; i < list->words->nwords; i++)
        append(list, wstr_dup(list->words->words[i]), static_cast<int>(i - 1));
    return list;
}

CmdlineArg *cmdarg_add_text(CmdlineArgList *list, const char *ansi)
{
    return append(list, wide_from_text(ansi, TextForm::Ansi), -1);
}

const char *cmdarg_utf8(CmdlineArg *arg)
{
    return arg ? arg->utf8 : nullptr;
}

const char *cmdarg_text(CmdlineArg *arg)
{
    return arg ? arg->text : nullptr;
}

void cmdarg_wipe(CmdlineArg *arg)
{
    // Arguments from cmdarg_add_text have index -1 and no word on the command line; they are left
    // as they are.
    if (!arg || arg->index < 0)
        return;
    CmdlineArgFull *a = full(arg);
    cmdline_blank_word(a->list->cmdline, a->list->words, static_cast<size_t>(arg->index) + 1);
    // The split copies of the word held the secret too.
    wchar_t *word = a->list->words->words[arg->index + 1];
    mem_wipe(word, std::wcslen(word) * sizeof(wchar_t));
    mem_wipe(a->wide, std::wcslen(a->wide) * sizeof(wchar_t));
    wipe_string(a->utf8);
    wipe_string(a->text);
}

void cmdarg_list_free(CmdlineArgList *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->nargs; i++) {
        CmdlineArgFull *a = full(list->args[i]);
        mem_wipe_free(a->wide, (std::wcslen(a->wide) + 1) * sizeof(wchar_t));
        str_wipe_free(a->utf8);
        str_wipe_free(a->text);
        mem_free(a);
    }
    mem_free(list->args);
    cmdline_words_free(list->words);
    mem_free(list);
}
