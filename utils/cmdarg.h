// One argument of the process command line, in its three forms. The Windows layer splits the
// real command line into these (windows/winsys.h); the portable code only reads them.
#pragma once

struct Filename;

struct CmdlineArg {
    const wchar_t *wide;
    const char *utf8;
    const char *text;  // ANSI code page
    int index;         // among the original arguments after the program name; -1 if added
};

const char *cmdarg_utf8(CmdlineArg *arg);
const char *cmdarg_text(CmdlineArg *arg);
// Blanks the argument in the process command line and wipes its own copies (take the value
// first); nothing for null or for an added argument. Off Windows the argument's own texts are
// wiped, so they must be writable.
void cmdarg_wipe(CmdlineArg *arg);
// A new Filename from the argument's UTF-16 form (off Windows, its UTF-8 form); null for null.
Filename *cmdarg_filename(CmdlineArg *arg);
