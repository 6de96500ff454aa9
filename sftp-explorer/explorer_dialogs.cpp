/*
 * Builds the data behind the explorer's dialogs: question texts, in-memory templates and the
 * conversions between dialog state and results. For prompts, a Prompts list becomes a
 * PromptDialog, that becomes a template, and the typed answers go back as prompt results. For
 * permissions, the selected entries are reduced to two masks, the box states become result masks,
 * and these become a chmod job. The permission functions share the index order of
 * permission_box_bits, so box numbers, control ids and masks have to change together.
 */
#include "sftp-explorer/explorer_dialogs.h"

#include <cstring>

#include "utils/charset.h"
#include "utils/codepage_system.h"
#include "utils/memory.h"
#include "utils/prompts.h"

const char16_t EXPLORER_TITLE[] = u"Vantu Larimon SFTP Explorer";

namespace {

// Window and control styles of the templates (the system's values).
constexpr uint32_t TPL_TABSTOP = 0x00010000, TPL_GROUP = 0x00020000, TPL_VSCROLL = 0x00200000,
                   TPL_BORDER = 0x00800000;
// These two share the value 0x80 because the low style bits are read per control class, so each
// constant is valid only on its own class.
constexpr uint32_t TPL_STATIC_NOPREFIX = 0x80, TPL_EDIT_AUTOHSCROLL = 0x80;
// Button types are numbers rather than flags, so one control takes just one of them; or-ing two
// would name a different type.
constexpr uint32_t TPL_PUSHBUTTON = 0, TPL_DEFPUSHBUTTON = 1, TPL_AUTOCHECKBOX = 3,
                   TPL_AUTO3STATE = 6, TPL_GROUPBOX = 7;
constexpr uint32_t TPL_DROPDOWNLIST = 3;
constexpr uint16_t TPL_FONT_SIZE = 9;
constexpr wchar_t TPL_FONT[] = L"Segoe UI";
constexpr uint16_t ID_OK = 1, ID_CANCEL = 2;

// Copies unit by unit without decoding surrogates, so a character outside the basic plane stays
// two elements, as a 16-bit wchar_t expects.
std::wstring wtext(const std::u16string &s)
{
    return std::wstring(s.begin(), s.end());
}

void begin(DlgTemplate *t, short cx, short cy, const std::u16string &title)
{
    dlg_template_begin(t, EXPLORER_DIALOG_STYLE, 0, 0, cx, cy, nullptr, wtext(title).c_str(),
                       TPL_FONT_SIZE, TPL_FONT);
}

void item(DlgTemplate *t, uint32_t style, short x, short y, short cx, short cy, uint16_t id,
          uint16_t cls, const std::u16string &text)
{
    dlg_template_item(t, style, 0, x, y, cx, cy, id, cls, wtext(text).c_str());
}

// ok_style adds flags to the OK button alone. The permissions dialog passes TPL_GROUP there, so
// that the two buttons form a group of their own after the controls before them.
void ok_cancel(DlgTemplate *t, uint32_t ok_style, short ok_x, short cancel_x, short y)
{
    item(t, TPL_DEFPUSHBUTTON | ok_style | TPL_TABSTOP, ok_x, y, 50, 14, ID_OK, DLGCLASS_BUTTON,
         u"OK");
    item(t, TPL_PUSHBUTTON, cancel_x, y, 50, 14, ID_CANCEL, DLGCLASS_BUTTON, u"Cancel");
}

std::u16string ascii(const char *s)
{
    return std::u16string(s, s + std::strlen(s));
}

// Both directions of the prompt conversion take their code page from here, so an answer is encoded
// the same way as the prompt was decoded.
int text_codepage(const Prompts *p)
{
    return p->wants_utf8 ? CODEPAGE_UTF8 : cpsys_ansi_codepage();
}

// A null text becomes an empty one. The converted buffer belongs to this function and is released
// once it has been copied.
std::u16string to_wide(int codepage, const char *s)
{
    char16_t *w = str_to_wide_cp(codepage, s ? s : "");
    std::u16string out(w);
    mem_free(w);
    return out;
}

}  // namespace

// --- Overwrite question ---

std::u16string overwrite_heading(bool is_upload)
{
    return is_upload ? u"The file already exists on the server."
                     : u"The file already exists on this computer.";
}

// The formatter is called only for a known size; an unknown one is shown as "?".
std::u16string overwrite_content(const OverwriteQuestion &q, SizeFormat format)
{
    std::u16string existing = q.existing_size_known ? format(q.existing_size) : u"?";
    std::u16string fresh = q.new_size_known ? format(q.new_size) : u"?";
    return q.name + u"\n\nExisting file: " + existing + u" bytes\nNew file: " + fresh + u" bytes";
}

std::u16string overwrite_fallback_text(const std::u16string &heading, const std::u16string &content)
{
    return heading + u"\n\n" + content +
           u"\n\nOverwrite it?\n(Yes = overwrite, No = skip, Cancel = stop the transfer)";
}

// The tick box turns an answer into its lasting form: Skip with all_remaining gives
// OVERWRITE_SKIP_ALL. Any button value other than the two named ones cancels, so an unexpected
// result cannot overwrite a file.
int overwrite_answer_from_task(int button, bool all_remaining)
{
    switch (button) {
      case OVERWRITE_YES:
        return all_remaining ? OVERWRITE_ALL : OVERWRITE_YES;
      case OVERWRITE_SKIP:
        return all_remaining ? OVERWRITE_SKIP_ALL : OVERWRITE_SKIP;
      default:
        return OVERWRITE_CANCEL;
    }
}

int overwrite_answer_from_box(int box_result)
{
    enum { BOX_YES = 6, BOX_NO = 7 };
    return box_result == BOX_YES ? OVERWRITE_YES
           : box_result == BOX_NO ? OVERWRITE_SKIP
                                  : OVERWRITE_CANCEL;
}

// --- Prompt dialog ---

void wipe_wide(std::u16string *text)
{
    // The wipe has to precede clear, which sets the size to 0 and would leave nothing to measure
    // the wipe by.
    if (!text->empty())
        mem_wipe(text->data(), text->size() * sizeof(char16_t));
    text->clear();
}

PromptDialog::~PromptDialog()
{
    for (PromptDialogItem &item : prompts)
        wipe_wide(&item.answer);
}

void prompt_dialog_template(const PromptDialog &d, DlgTemplate *t)
{
    size_t count = d.prompts.size() < PROMPT_DIALOG_MAX ? d.prompts.size() : PROMPT_DIALOG_MAX;
    // Counts the line breaks plus one, so "a\nb" gives 2 lines. Text that wraps inside the control
    // is not counted, and the cap keeps a long instruction from stretching the dialog.
    size_t lines = 0;
    if (d.has_instruction) {
        lines = 1;
        for (char16_t c : d.instruction)
            lines += c == u'\n';
        if (lines > PROMPT_INSTRUCTION_LINES_MAX)
            lines = PROMPT_INSTRUCTION_LINES_MAX;
    }
    short n = static_cast<short>(count), l = static_cast<short>(lines);
    // The height follows the same steps as y below. With two prompts and a two-line instruction it
    // is 52 + 18 + 42 = 112; the rows start at 31 and end at 83, and the buttons take 87 to 101,
    // leaving 11 units under them. Changing a row's height means changing both.
    begin(t, 260, static_cast<short>(26 * n + (d.has_instruction ? 9 * l + 42 : 36)), d.caption);
    short y = 7;
    if (d.has_instruction) {
        item(t, TPL_STATIC_NOPREFIX, 7, 7, 246, static_cast<short>(9 * l), PROMPT_ID_INSTRUCTION,
             DLGCLASS_STATIC, d.instruction);
        y = static_cast<short>(9 * l + 13);
    }
    // Each prompt takes 26 units, a label with its edit box 10 units lower. Neither hidden nor
    // answer influences the template: the boxes get the same style and start empty.
    for (short i = 0; i < n; i++, y += 26) {
        item(t, 0, 7, y, 246, 9, static_cast<uint16_t>(PROMPT_ID_TEXT + i), DLGCLASS_STATIC,
             d.prompts[i].text);
        item(t, TPL_BORDER | TPL_TABSTOP | TPL_EDIT_AUTOHSCROLL, 7, static_cast<short>(y + 10), 246,
             12, static_cast<uint16_t>(PROMPT_ID_EDIT + i), DLGCLASS_EDIT, u"");
    }
    ok_cancel(t, 0, 149, 203, static_cast<short>(y + 4));
}

void prompt_dialog_from_prompts(const Prompts *p, PromptDialog *d)
{
    int cp = text_codepage(p);
    d->caption = p->name && *p->name ? to_wide(cp, p->name) : u"SSH authentication";
    d->has_instruction = p->instruction && *p->instruction;
    d->instruction = d->has_instruction ? to_wide(cp, p->instruction) : u"";
    d->prompts.clear();
    // echo is inverted into hidden. The cap also keeps the control ids apart, since labels use 110
    // to 117 and edits 200 to 207.
    for (size_t i = 0; i < p->n_prompts && i < PROMPT_DIALOG_MAX; i++)
        d->prompts.push_back({to_wide(cp, p->prompts[i]->prompt), !p->prompts[i]->echo, u""});
}

void prompts_store_answers(const PromptDialog &d, Prompts *p)
{
    int cp = text_codepage(p);
    // Stops at the shorter of the two lists, because the dialog may hold fewer prompts than p
    // does.
    for (size_t i = 0; i < d.prompts.size() && i < p->n_prompts; i++) {
        size_t len = 0;
        const std::u16string &a = d.prompts[i].answer;
        // The size is passed explicitly and the resulting length kept, so that the wipe below
        // covers the whole converted answer.
        char *bytes = wide_to_str_cp_len(cp, a.c_str(), a.size(), "?", &len);
        prompt_set_result_text(p->prompts[i], bytes);
        mem_wipe_free(bytes, len);
    }
}

// --- Permissions dialog ---

// Owner, group, others (read, write, execute), then set-user-id, set-group-id, sticky.
const uint32_t permission_box_bits[PERMISSION_BOXES] = {
    0400, 0200, 0100, 040, 020, 010, 04, 02, 01, 04000, 02000, 01000,
};

// Starts with all bits in both masks and removes those an entry contradicts. For 0644 and 0755,
// set ends as 0644 and clear as 07022; the bits left in neither, 0111, are the three execute
// boxes, which show as mixed.
void permissions_from_selection(const ListingEntry *const *items, size_t n, PermissionsDialog *d)
{
    uint32_t set = PERMISSION_BITS, clear = PERMISSION_BITS;
    d->has_folders = false;
    for (size_t i = 0; i < n; i++) {
        const ListingEntry &e = *items[i];
        if (e.has_permissions) {
            set &= e.permissions & PERMISSION_BITS;
            clear &= ~e.permissions & PERMISSION_BITS;
        } else {
            // One entry with unknown permissions makes every box mixed; later entries can only
            // remove bits, so the masks stay 0.
            set = clear = 0;
        }
        // A link to a folder does not count as a folder, the same rule permissions_job uses for
        // its items.
        d->has_folders |= e.is_folder && !e.is_link;
    }
    // With no entries the loop leaves both masks full, which would call each bit set and clear at
    // once.
    if (n == 0)
        set = clear = 0;
    d->set_in_all = set;
    d->clear_in_all = clear;
    d->title = n == 1 ? u"Permissions - " + items[0]->wide_name
                      : u"Permissions - " + ascii(std::to_string(n).c_str()) + u" items";
}

bool permission_box_mixed(const PermissionsDialog &d, size_t box)
{
    uint32_t bit = permission_box_bits[box];
    return !(d.set_in_all & bit) && !(d.clear_in_all & bit);
}

int permission_box_initial(const PermissionsDialog &d, size_t box)
{
    uint32_t bit = permission_box_bits[box];
    return d.set_in_all & bit ? BOX_SET : d.clear_in_all & bit ? BOX_CLEAR : BOX_MIXED;
}

void permissions_masks(const int states[PERMISSION_BOXES], uint32_t *set, uint32_t *clear)
{
    *set = *clear = 0;
    for (size_t i = 0; i < PERMISSION_BOXES; i++) {
        if (states[i] == BOX_SET)
            *set |= permission_box_bits[i];
        else if (states[i] == BOX_CLEAR)
            *clear |= permission_box_bits[i];
    }
}

// Gives a number only when each bit is decided, that is when the two masks together cover
// PERMISSION_BITS. A set mask of 0755 starts at shift 6 and gives "755"; 04755 starts at shift 9
// and gives "4755".
std::u16string permissions_octal_text(const int states[PERMISSION_BOXES])
{
    uint32_t set, clear;
    permissions_masks(states, &set, &clear);
    if ((set | clear) != PERMISSION_BITS)
        return u"";
    std::u16string out;
    for (int shift = set & 07000 ? 9 : 6; shift >= 0; shift -= 3)
        out += static_cast<char16_t>(u'0' + ((set >> shift) & 7));
    return out;
}

std::u16string permissions_preview(const int states[PERMISSION_BOXES])
{
    static const char16_t letters[] = u"rwx";
    static const char16_t special_set[] = u"sst", special_clear[] = u"SST";
    std::u16string out;
    for (size_t triple = 0; triple < 3; triple++) {
        for (size_t k = 0; k < 3; k++) {
            int s = states[3 * triple + k];
            out += s == BOX_SET ? letters[k] : s == BOX_CLEAR ? u'-' : u'?';
        }
        // Special box 9 + triple shares the execute column: 04755 shows "rwsr-xr-x", while 04644
        // shows "rwSr--r--". A mixed special box, or a set one over a mixed execute box, gives
        // "?", since the letter depends on both.
        int special = states[9 + triple], x = states[3 * triple + 2];
        if (special == BOX_MIXED)
            out.back() = u'?';
        else if (special == BOX_SET)
            out.back() = x == BOX_SET     ? special_set[triple]
                         : x == BOX_CLEAR ? special_clear[triple]
                                          : u'?';
    }
    return out;
}

// The length limit means the value cannot exceed 07777. "755" runs through 7, 61 and 493, which is
// 0755. On failure *value is left untouched.
bool permissions_parse_octal(const std::u16string &text, uint32_t *value)
{
    if (text.size() < 3 || text.size() > PERM_OCTAL_MAX)
        return false;
    uint32_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'7')
            return false;
        v = v * 8 + static_cast<uint32_t>(c - u'0');
    }
    *value = v;
    return true;
}

// A recursive run counts as a change even with equal masks, because the masks describe the
// selected entries and not what lies inside the folders. Otherwise a bit counts if some entry
// lacks it: setting 0100 where set_in_all is 0644 is a change.
bool permissions_change_anything(const PermissionsDialog &d)
{
    return d.recursive || (d.result_set & ~d.set_in_all) || (d.result_clear & ~d.clear_in_all);
}

// The caller receives the new job. Bits of mixed boxes are in neither mask, so the job names them
// neither for setting nor for clearing.
Job *permissions_job(const std::string &remote_folder, const ListingEntry *const *items, size_t n,
                     const PermissionsDialog &d)
{
    Job *job = job_new(JOB_CHMOD);
    job->remote_folder = remote_folder;
    for (size_t i = 0; i < n; i++)
        job_add_item(job, items[i]->name.c_str(), u"", items[i]->is_folder && !items[i]->is_link);
    job->set_mask = d.result_set;
    job->clear_mask = d.result_clear;
    job->recursive = d.recursive;
    job->apply_to_files = d.apply_to != APPLY_FOLDERS_ONLY;
    job->apply_to_folders = d.apply_to != APPLY_FILES_ONLY;
    job->refresh_remote_after = true;
    return job;
}

void permissions_dialog_template(const PermissionsDialog &d, DlgTemplate *t)
{
    static const char16_t *const columns[] = {u"Read", u"Write", u"Execute"};
    static const char16_t *const rows[] = {u"Owner", u"Group", u"Others"};
    static const char16_t *const specials[] = {u"Set &UID", u"Set &GID", u"Stic&ky"};
    auto box_style = [&](size_t box) {
        // Only a box that starts mixed gets the third state, so a bit that is uniform across the
        // selection can be set or cleared but not made undecided.
        return (permission_box_mixed(d, box) ? TPL_AUTO3STATE : TPL_AUTOCHECKBOX) | TPL_TABSTOP;
    };
    begin(t, 200, d.has_folders ? 170 : 136, d.title);
    item(t, TPL_GROUPBOX, 7, 7, 186, 82, 100, DLGCLASS_BUTTON, u"Permissions");
    for (short c = 0; c < 3; c++)
        item(t, 0, static_cast<short>(62 + 40 * c), 19, 40, 9, static_cast<uint16_t>(101 + c),
             DLGCLASS_STATIC, columns[c]);
    for (short r = 0; r < 3; r++) {
        item(t, 0, 15, static_cast<short>(32 + 13 * r), 50, 9, static_cast<uint16_t>(104 + r),
             DLGCLASS_STATIC, rows[r]);
        for (short c = 0; c < 3; c++) {
            // Row and column give the index into permission_box_bits: group write is 3 * 1 + 1 =
            // 4, so its id is 304 and its bit 020.
            size_t box = static_cast<size_t>(3 * r + c);
            item(t, box_style(box) | (box == 0 ? TPL_GROUP : 0), static_cast<short>(68 + 40 * c),
                 static_cast<short>(31 + 13 * r), 12, 10, static_cast<uint16_t>(PERM_ID_BOX + box),
                 DLGCLASS_BUTTON, u"");
        }
    }
    for (short k = 0; k < 3; k++)
        item(t, box_style(static_cast<size_t>(9 + k)), static_cast<short>(62 + 40 * k), 73, 40, 10,
             static_cast<uint16_t>(PERM_ID_BOX + 9 + k), DLGCLASS_BUTTON, specials[k]);
    // The label has to stay directly before the edit box, since a static control's access key
    // moves the focus to the next control that can take it.
    item(t, 0, 7, 97, 26, 9, 110, DLGCLASS_STATIC, u"&Octal:");
    item(t, TPL_BORDER | TPL_GROUP | TPL_TABSTOP | TPL_EDIT_AUTOHSCROLL, 35, 95, 30, 12,
         PERM_ID_OCTAL, DLGCLASS_EDIT, u"");
    item(t, TPL_STATIC_NOPREFIX, 73, 97, 80, 9, PERM_ID_PREVIEW, DLGCLASS_STATIC, u"");
    if (d.has_folders) {
        item(t, TPL_AUTOCHECKBOX | TPL_GROUP | TPL_TABSTOP, 7, 115, 186, 10, PERM_ID_RECURSIVE,
             DLGCLASS_BUTTON, u"Also apply to the contents of selected &folders");
        // For a drop-down list the height of 60 includes the opened list, so it may reach past the
        // rows below.
        item(t, TPL_DROPDOWNLIST | TPL_VSCROLL | TPL_TABSTOP, 18, 129, 110, 60, PERM_ID_APPLY_TO,
             DLGCLASS_COMBOBOX, u"");
    }
    ok_cancel(t, TPL_GROUP, 89, 143, d.has_folders ? 149 : 115);
}
