// The explorer's three dialogs, built as templates in memory when they are shown: the overwrite
// question, the prompt dialog (authentication prompts and new names) and the permissions dialog.
// The texts, masks and template bytes are portable; the dialogs themselves live in
// win_dialogs.cpp and take the owner window as a void *, like the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sftp-explorer/worker.h"
#include "windows/dlg_template.h"

struct Prompts;

// Header style of every template: popup, caption, system menu, centred, modal frame, own font.
constexpr uint32_t EXPLORER_DIALOG_STYLE = 0x80C808C0;

// The dialogs' own texts.
extern const char16_t EXPLORER_TITLE[];  // "Vantu Larimon SFTP Explorer"

// --- Overwrite question ---

// Formats a known size for the question (the panes' thousands rule).
using SizeFormat = std::u16string (*)(uint64_t value);
std::u16string overwrite_heading(bool is_upload);
std::u16string overwrite_content(const OverwriteQuestion &q, SizeFormat format);
// The message box's text when the task dialog is not offered.
std::u16string overwrite_fallback_text(const std::u16string &heading,
                                       const std::u16string &content);
// Task-dialog buttons (1 Overwrite, 2 Skip, 5 Cancel transfer) and message-box results (IDYES 6,
// IDNO 7) as OverwriteAnswer.
int overwrite_answer_from_task(int button, bool all_remaining);
int overwrite_answer_from_box(int box_result);

// Asks on the owner window with the task dialog, or with overwrite_dialog_box when the
// common controls do not offer it; the OverwriteAnswer (5 when cancelled).
int overwrite_dialog(void *owner, const OverwriteQuestion *q);
// The Yes, No and Cancel message box: no answer covers the remaining conflicts.
int overwrite_dialog_box(void *owner, const OverwriteQuestion *q);

// --- Prompt dialog ---

constexpr size_t PROMPT_DIALOG_MAX = 8;
constexpr size_t PROMPT_INSTRUCTION_LINES_MAX = 12;
enum : uint16_t { PROMPT_ID_INSTRUCTION = 100, PROMPT_ID_TEXT = 110, PROMPT_ID_EDIT = 200 };

struct PromptDialogItem {
    std::u16string text;
    bool hidden;            // the answer is not echoed
    std::u16string answer;  // the initial text on entry, the answer on exit
};

struct PromptDialog {
    std::u16string caption;
    std::u16string instruction;
    bool has_instruction = false;
    std::vector<PromptDialogItem> prompts;  // at most PROMPT_DIALOG_MAX
    PromptDialog() = default;
    PromptDialog(const PromptDialog &) = delete;
    PromptDialog &operator=(const PromptDialog &) = delete;
    ~PromptDialog();  // wipes the answers
};

// Overwrites the text's units before it is released.
void wipe_wide(std::u16string *text);

void prompt_dialog_template(const PromptDialog &d, DlgTemplate *t);
// The dialog for a prompt list: caption, instruction and the first PROMPT_DIALOG_MAX prompts,
// converted with the list's UTF-8 flag (else the ANSI code page).
void prompt_dialog_from_prompts(const Prompts *p, PromptDialog *d);
// Stores each answer, converted back with the same flag, as its prompt's result; the converted
// copies are wiped.
void prompts_store_answers(const PromptDialog &d, Prompts *p);

// True on OK, with the answers in d->prompts.
bool prompt_dialog_run(void *owner, PromptDialog *d);
// Answers a MSG_PROMPTS list: non-zero when answered. A list without prompts shows its
// instruction (when it has one) and counts as answered.
intptr_t prompts_dialog(void *owner, Prompts *p);

// --- Permissions dialog ---

constexpr uint32_t PERMISSION_BITS = 07777;
constexpr size_t PERMISSION_BOXES = 12;
enum : uint16_t {
    PERM_ID_BOX = 300,  // 300 to 311, in permission_box_bits' order
    PERM_ID_OCTAL = 320,
    PERM_ID_PREVIEW = 321,
    PERM_ID_RECURSIVE = 330,
    PERM_ID_APPLY_TO = 331,
};
constexpr size_t PERM_OCTAL_MAX = 4;
extern const uint32_t permission_box_bits[PERMISSION_BOXES];

// Check-box states, as the system's button states.
enum BoxState : int { BOX_CLEAR = 0, BOX_SET = 1, BOX_MIXED = 2 };
enum PermissionsApplyTo : int {
    APPLY_FILES_AND_FOLDERS = 0,
    APPLY_FILES_ONLY = 1,
    APPLY_FOLDERS_ONLY = 2,
};

struct PermissionsDialog {
    std::u16string title;
    uint32_t set_in_all = 0, clear_in_all = 0;  // both 0 when some item has no permissions
    bool has_folders = false;
    bool writing = false;  // the dialog is writing the octal box itself
    uint32_t result_set = 0, result_clear = 0;
    bool recursive = false;
    int apply_to = APPLY_FILES_AND_FOLDERS;
};

// Masks, folders and title of the selected entries.
void permissions_from_selection(const ListingEntry *const *items, size_t n, PermissionsDialog *d);
int permission_box_initial(const PermissionsDialog &d, size_t box);
// Whether a box shows three states (its bit is neither set in all nor clear in all).
bool permission_box_mixed(const PermissionsDialog &d, size_t box);
// Checked boxes give the set mask, unchecked ones the clear mask; mixed ones neither.
void permissions_masks(const int states[PERMISSION_BOXES], uint32_t *set, uint32_t *clear);
// "%04o" with a special bit, else "%03o"; empty when a box is mixed.
std::u16string permissions_octal_text(const int states[PERMISSION_BOXES]);
// Nine characters, r w x per owner, group and others, with s/S/t/T and "?" for mixed.
std::u16string permissions_preview(const int states[PERMISSION_BOXES]);
// A text of 3 or 4 octal digits.
bool permissions_parse_octal(const std::u16string &text, uint32_t *value);
// Whether OK should queue a job: recursive, or it sets or clears a bit not already so in all.
bool permissions_change_anything(const PermissionsDialog &d);
// The JOB_CHMOD for the selected entries of the remote folder.
Job *permissions_job(const std::string &remote_folder, const ListingEntry *const *items,
                     size_t n, const PermissionsDialog &d);
void permissions_dialog_template(const PermissionsDialog &d, DlgTemplate *t);

// True on OK, with the result fields set.
bool permissions_dialog_run(void *owner, PermissionsDialog *d);
// The dialog for the remote pane's selection in its folder: the job to queue, or null when
// cancelled or nothing would change. The caller has checked the connection.
Job *permissions_dialog(void *owner, const std::string &remote_folder,
                        const ListingEntry *const *items, size_t n);
