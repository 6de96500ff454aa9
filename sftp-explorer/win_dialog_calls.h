// The explorer's dialogs as the window calls them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

struct OverwriteQuestion;
struct Prompts;

// The answer to the worker's overwrite question (an OverwriteAnswer).
intptr_t dialog_overwrite(HWND owner, const OverwriteQuestion *question);
// Fills the prompts' results; 1 when answered, 0 when cancelled.
intptr_t dialog_prompts(HWND owner, Prompts *prompts);
// One line of text asked with a caption and a prompt; false when cancelled.
bool dialog_ask_text(HWND owner, const std::u16string &caption, const std::u16string &prompt,
                     std::u16string *text);
// The permissions dialog for the remote selection.
void dialog_permissions(HWND owner);
