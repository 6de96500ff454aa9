// The dialogs' portable side: the template bytes read back by a reader of the classic layout,
// the permission masks, octal text and preview of selections, the job OK queues, the overwrite
// texts and answers, and prompt lists turned into dialogs and back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sftp-explorer/explorer_dialogs.h"
#include "utils/prompts.h"
#include "utils/str.h"

namespace {

std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

// A template read back word by word as the system reads it.
struct ReadItem {
    uint32_t style;
    short x, y, cx, cy;
    uint16_t id, cls;
    std::string text;
};
struct ReadTemplate {
    uint32_t style, exstyle;
    short x, y, cx, cy;
    std::string title, font;
    uint16_t point;
    std::vector<ReadItem> items;
};

struct Reader {
    const std::vector<uint16_t> &w;
    size_t at = 0;
    uint16_t word() { return w.at(at++); }
    uint32_t dword()
    {
        uint32_t lo = word();
        return lo | uint32_t(word()) << 16;
    }
    std::string str()
    {
        std::string s;
        while (uint16_t c = word())
            s += static_cast<char>(c);
        return s;
    }
};

ReadTemplate read_template(const DlgTemplate &t)
{
    Reader r{t.words};
    ReadTemplate out;
    out.style = r.dword();
    out.exstyle = r.dword();
    uint16_t count = r.word();
    out.x = static_cast<short>(r.word());
    out.y = static_cast<short>(r.word());
    out.cx = static_cast<short>(r.word());
    out.cy = static_cast<short>(r.word());
    EXPECT_EQ(r.word(), 0);  // menu
    EXPECT_EQ(r.word(), 0);  // class
    out.title = r.str();
    out.point = r.word();
    out.font = r.str();
    for (uint16_t i = 0; i < count; i++) {
        if (r.at % 2) {
            EXPECT_EQ(r.word(), 0) << "padding before item " << i;
        }
        ReadItem it;
        it.style = r.dword();
        EXPECT_EQ(r.dword(), 0u);  // extended style
        it.x = static_cast<short>(r.word());
        it.y = static_cast<short>(r.word());
        it.cx = static_cast<short>(r.word());
        it.cy = static_cast<short>(r.word());
        it.id = r.word();
        EXPECT_EQ(r.word(), 0xFFFF);
        it.cls = r.word();
        it.text = r.str();
        EXPECT_EQ(r.word(), 0);  // creation data
        out.items.push_back(it);
    }
    EXPECT_EQ(r.at, t.words.size());
    return out;
}

const ReadItem *find(const ReadTemplate &t, uint16_t id)
{
    for (const ReadItem &it : t.items)
        if (it.id == id)
            return &it;
    return nullptr;
}

constexpr uint32_t CHILD_VISIBLE = 0x50000000, TABSTOP = 0x10000, GROUP = 0x20000;

// The exact words of a one-prompt dialog without instruction, written out from the layout.
TEST(ExplorerDialogs, PromptTemplateWords)
{
    PromptDialog d;
    d.caption = u"N";
    d.prompts.push_back({u"P", false, u""});
    DlgTemplate t;
    prompt_dialog_template(d, &t);
    const std::vector<uint16_t> expected = {
        0x08C0, 0x80C8, 0, 0, 4, 0, 0, 260, 26 + 36, 0, 0, 'N', 0, 9,
        'S', 'e', 'g', 'o', 'e', ' ', 'U', 'I', 0,
        0,  // padding
        // static "P" at (7, 7)
        0x0000, 0x5000, 0, 0, 7, 7, 246, 9, 110, 0xFFFF, 0x0082, 'P', 0, 0,
        // edit at (7, 17): border, tab stop, automatic horizontal scrolling
        0x0080, 0x5081, 0, 0, 7, 17, 246, 12, 200, 0xFFFF, 0x0081, 0, 0,
        0,  // padding
        0x0001, 0x5001, 0, 0, 149, 37, 50, 14, 1, 0xFFFF, 0x0080, 'O', 'K', 0, 0,
        0,  // padding
        0x0000, 0x5000, 0, 0, 203, 37, 50, 14, 2, 0xFFFF, 0x0080,
        'C', 'a', 'n', 'c', 'e', 'l', 0, 0,
    };
    EXPECT_EQ(t.words, expected);
}

TEST(ExplorerDialogs, PromptTemplateLayout)
{
    struct Case {
        const char16_t *instruction;  // null: none
        size_t prompts;
        size_t lines, shown;
    };
    const Case cases[] = {
        {nullptr, 2, 0, 2},
        {u"one line", 1, 1, 1},
        {u"a\nb", 2, 2, 2},
        {u"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15", 3, 12, 3},
        {u"x", 10, 1, 8},
    };
    for (const Case &c : cases) {
        PromptDialog d;
        d.caption = u"Cap";
        d.has_instruction = c.instruction != nullptr;
        if (c.instruction)
            d.instruction = c.instruction;
        for (size_t i = 0; i < c.prompts; i++)
            d.prompts.push_back({u"Password: ", i == 1, u""});
        DlgTemplate t;
        prompt_dialog_template(d, &t);
        ReadTemplate r = read_template(t);
        SCOPED_TRACE(c.prompts);
        short n = static_cast<short>(c.shown), l = static_cast<short>(c.lines);
        EXPECT_EQ(r.style, EXPLORER_DIALOG_STYLE);
        EXPECT_EQ(r.title, "Cap");
        EXPECT_EQ(r.cx, 260);
        EXPECT_EQ(r.cy, 26 * n + (c.instruction ? 9 * l + 42 : 36));
        EXPECT_EQ(r.items.size(), 2 * c.shown + (c.instruction ? 3 : 2));
        if (c.instruction) {
            const ReadItem *ins = find(r, 100);
            ASSERT_TRUE(ins);
            EXPECT_EQ(ins->style, CHILD_VISIBLE | 0x80u);  // no prefix processing
            EXPECT_EQ(ins->cy, 9 * l);
        }
        short y = c.instruction ? static_cast<short>(9 * l + 13) : 7;
        for (short i = 0; i < n; i++, y += 26) {
            const ReadItem *label = find(r, static_cast<uint16_t>(110 + i));
            const ReadItem *edit = find(r, static_cast<uint16_t>(200 + i));
            ASSERT_TRUE(label && edit);
            EXPECT_EQ(label->y, y);
            EXPECT_EQ(edit->y, y + 10);
            EXPECT_EQ(edit->cls, DLGCLASS_EDIT);
        }
        EXPECT_FALSE(find(r, static_cast<uint16_t>(200 + n)));
        EXPECT_EQ(find(r, 1)->y, y + 4);
        EXPECT_EQ(find(r, 2)->y, y + 4);
    }
}

ListingEntry entry(const char *name, uint32_t mode, bool folder = false, bool link = false,
                   bool has_permissions = true)
{
    ListingEntry e{};
    e.name = name;
    e.wide_name = std::u16string(name, name + std::strlen(name));
    e.permissions = mode;
    e.has_permissions = has_permissions;
    e.is_folder = folder;
    e.is_link = link;
    return e;
}

struct Selection {
    std::vector<ListingEntry> entries;
    std::vector<const ListingEntry *> pointers;
    explicit Selection(std::vector<ListingEntry> e) : entries(std::move(e))
    {
        for (const ListingEntry &x : entries)
            pointers.push_back(&x);
    }
};

std::vector<int> initial_states(const PermissionsDialog &d)
{
    std::vector<int> s;
    for (size_t i = 0; i < PERMISSION_BOXES; i++)
        s.push_back(permission_box_initial(d, i));
    return s;
}

// Type bits above the permission bits (0x8000 file, 0x4000 folder) do not count.
TEST(ExplorerDialogs, SelectionPreviewAndOctal)
{
    struct Case {
        std::vector<ListingEntry> items;
        const char *preview, *octal, *title;
        bool has_folders;
    };
    const Case cases[] = {
        {{entry("a", 0x81A4), entry("b", 0x81ED)}, "rw?r-?r-?", "", "Permissions - 2 items", false},
        {{entry("run", 0100755)}, "rwxr-xr-x", "755", "Permissions - run", false},
        {{entry("su", 0104755)}, "rwsr-xr-x", "4755", "Permissions - su", false},
        {{entry("tmp", 0x43FF, true)}, "rwxrwxrwt", "1777", "Permissions - tmp", true},
        {{entry("g", 0102644)}, "rw-r-Sr--", "2644", "Permissions - g", false},
        {{entry("s", 04644)}, "rwSr--r--", "4644", "Permissions - s", false},
        // The set-user-id bit differs: the owner's x position cannot be told.
        {{entry("a", 04755), entry("b", 0755)}, "rw?r-xr-x", "", "Permissions - 2 items", false},
        // Set-group-id in both, group x in one only.
        {{entry("a", 02750), entry("b", 02740)}, "rwxr-?---", "", "Permissions - 2 items", false},
        {{entry("a", 0644), entry("n", 0, false, false, false)}, "?????????", "",
         "Permissions - 2 items", false},
        // A link to a folder is no folder here.
        {{entry("l", 0777, true, true), entry("f", 0777)}, "rwxrwxrwx", "777",
         "Permissions - 2 items", false},
        {{entry("d", 0700, true), entry("f", 0700)}, "rwx------", "700", "Permissions - 2 items",
         true},
    };
    for (const Case &c : cases) {
        Selection sel(c.items);
        PermissionsDialog d;
        permissions_from_selection(sel.pointers.data(), sel.pointers.size(), &d);
        std::vector<int> states = initial_states(d);
        SCOPED_TRACE(c.preview);
        EXPECT_EQ(narrow(permissions_preview(states.data())), c.preview);
        EXPECT_EQ(narrow(permissions_octal_text(states.data())), c.octal);
        EXPECT_EQ(narrow(d.title), c.title);
        EXPECT_EQ(d.has_folders, c.has_folders);
    }
}

// 0644 and 0755, then 755 typed: set 0755, clear 7022, a job; what is already so in all is none.
TEST(ExplorerDialogs, OkQueuesOnlyAChange)
{
    Selection sel({entry("a", 0644), entry("b", 0755, true)});
    PermissionsDialog d;
    permissions_from_selection(sel.pointers.data(), 2, &d);
    EXPECT_EQ(d.set_in_all, 0644u);
    EXPECT_EQ(d.clear_in_all, 07022u);

    uint32_t typed = 0;
    ASSERT_TRUE(permissions_parse_octal(u"755", &typed));
    std::vector<int> states;
    for (uint32_t bit : permission_box_bits)
        states.push_back(typed & bit ? BOX_SET : BOX_CLEAR);
    permissions_masks(states.data(), &d.result_set, &d.result_clear);
    EXPECT_EQ(d.result_set, 0755u);
    EXPECT_EQ(d.result_clear, 07022u);
    EXPECT_TRUE(permissions_change_anything(d));

    d.apply_to = APPLY_FOLDERS_ONLY;
    Job *job = permissions_job("/srv/x", sel.pointers.data(), 2, d);
    EXPECT_EQ(job->type, JOB_CHMOD);
    EXPECT_EQ(job->remote_folder, "/srv/x");
    ASSERT_EQ(job->items.size(), 2u);
    EXPECT_EQ(job->items[0].remote_name, "a");
    EXPECT_FALSE(job->items[0].is_folder);
    EXPECT_TRUE(job->items[1].is_folder);
    EXPECT_EQ(job->set_mask, 0755u);
    EXPECT_EQ(job->clear_mask, 07022u);
    EXPECT_FALSE(job->apply_to_files);
    EXPECT_TRUE(job->apply_to_folders);
    EXPECT_TRUE(job->refresh_remote_after);
    job_free(job);

    // OK on the initial boxes changes nothing; the same made recursive does.
    std::vector<int> initial = initial_states(d);
    permissions_masks(initial.data(), &d.result_set, &d.result_clear);
    EXPECT_FALSE(permissions_change_anything(d));
    d.recursive = true;
    EXPECT_TRUE(permissions_change_anything(d));
}

TEST(ExplorerDialogs, OctalTexts)
{
    struct Case {
        const char16_t *text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {u"755", true, 0755}, {u"0644", true, 0644}, {u"4755", true, 04755},
        {u"75", false, 0},    {u"07555", false, 0},  {u"758", false, 0},
        {u"7a5", false, 0},   {u"", false, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(permissions_parse_octal(c.text, &v), c.ok) << narrow(c.text);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(ExplorerDialogs, PermissionsTemplate)
{
    for (bool folders : {false, true}) {
        Selection sel({entry("a", 0644), entry("b", 0755, folders)});
        PermissionsDialog d;
        permissions_from_selection(sel.pointers.data(), 2, &d);
        DlgTemplate t;
        permissions_dialog_template(d, &t);
        ReadTemplate r = read_template(t);
        SCOPED_TRACE(folders);
        EXPECT_EQ(r.style, EXPLORER_DIALOG_STYLE);
        EXPECT_EQ(r.font, "Segoe UI");
        EXPECT_EQ(r.point, 9);
        EXPECT_EQ(r.title, "Permissions - 2 items");
        EXPECT_EQ(r.cx, 200);
        EXPECT_EQ(r.cy, folders ? 170 : 136);
        EXPECT_EQ(r.items.size(), folders ? 26u : 24u);
        // Execute boxes are three-state, the others two-state; the first starts the group.
        for (size_t i = 0; i < PERMISSION_BOXES; i++) {
            const ReadItem *box = find(r, static_cast<uint16_t>(300 + i));
            ASSERT_TRUE(box);
            uint32_t kind = box->style & 0xF;
            EXPECT_EQ(kind, i == 2 || i == 5 || i == 8 ? 6u : 3u) << i;
            EXPECT_TRUE(box->style & TABSTOP);
            EXPECT_EQ(bool(box->style & GROUP), i == 0);
        }
        EXPECT_EQ(find(r, 302)->x, 148);
        EXPECT_EQ(find(r, 306)->y, 31 + 26);
        EXPECT_EQ(find(r, 311)->text, "Stic&ky");
        EXPECT_EQ(find(r, 320)->cls, DLGCLASS_EDIT);
        EXPECT_EQ(find(r, 1)->y, folders ? 149 : 115);
        const ReadItem *list = find(r, 331);
        EXPECT_EQ(list != nullptr, folders);
        if (list) {
            EXPECT_EQ(list->cls, DLGCLASS_COMBOBOX);
        }
    }
}

std::u16string plain(uint64_t v)
{
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

TEST(ExplorerDialogs, OverwriteTextsAndAnswers)
{
    OverwriteQuestion q{u"report.txt", false, 12, 0, true, false};
    EXPECT_EQ(narrow(overwrite_heading(false)), "The file already exists on this computer.");
    EXPECT_EQ(narrow(overwrite_heading(true)), "The file already exists on the server.");
    EXPECT_EQ(narrow(overwrite_content(q, plain)),
              "report.txt\n\nExisting file: ? bytes\nNew file: 12 bytes");
    EXPECT_EQ(narrow(overwrite_fallback_text(u"H", u"C")),
              "H\n\nC\n\nOverwrite it?\n(Yes = overwrite, No = skip, Cancel = stop the transfer)");

    struct Case {
        int button;
        bool all;
        int answer;
    };
    const Case task[] = {
        {1, false, OVERWRITE_YES}, {1, true, OVERWRITE_ALL},     {2, false, OVERWRITE_SKIP},
        {2, true, OVERWRITE_SKIP_ALL}, {5, true, OVERWRITE_CANCEL}, {0, false, OVERWRITE_CANCEL},
    };
    for (const Case &c : task)
        EXPECT_EQ(overwrite_answer_from_task(c.button, c.all), c.answer) << c.button << c.all;
    EXPECT_EQ(overwrite_answer_from_box(6), OVERWRITE_YES);
    EXPECT_EQ(overwrite_answer_from_box(7), OVERWRITE_SKIP);
    EXPECT_EQ(overwrite_answer_from_box(2), OVERWRITE_CANCEL);
}

struct PromptsPtr {
    Prompts *p = prompts_new();
    ~PromptsPtr() { prompts_free(p); }
};

TEST(ExplorerDialogs, PromptListToDialogAndBack)
{
    PromptsPtr list;
    list.p->wants_utf8 = true;
    list.p->instruction = str_dup("Caf\xC3\xA9 login");
    for (int i = 0; i < 10; i++)
        prompts_add(list.p, str_dup(i == 0 ? "User: " : "Password: "), i == 0);
    PromptDialog d;
    prompt_dialog_from_prompts(list.p, &d);
    EXPECT_EQ(d.caption, u"SSH authentication");
    EXPECT_TRUE(d.has_instruction);
    EXPECT_EQ(d.instruction, u"Caf\u00E9 login");
    ASSERT_EQ(d.prompts.size(), PROMPT_DIALOG_MAX);
    EXPECT_FALSE(d.prompts[0].hidden);
    EXPECT_TRUE(d.prompts[1].hidden);
    EXPECT_TRUE(d.prompts[0].answer.empty());

    d.prompts[0].answer = u"j\u00FCrgen";
    d.prompts[1].answer = u"pw";
    prompts_store_answers(d, list.p);
    EXPECT_STREQ(prompt_result_text(list.p->prompts[0]), "j\xC3\xBCrgen");
    EXPECT_STREQ(prompt_result_text(list.p->prompts[1]), "pw");

    list.p->name = str_dup("Server login");
    PromptDialog named;
    prompt_dialog_from_prompts(list.p, &named);
    EXPECT_EQ(named.caption, u"Server login");
}

}  // namespace
