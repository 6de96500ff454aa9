// The session-profile panel over the in-memory dialog, with profile files and vantulr.ini in a
// scratch folder: folders and their names, renaming, dragging, deleting, the search filter,
// loading on selection, Open, Save and Save as.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dialog/config.h"
#include "dialog/config_profiles.h"
#include "fake_dialog.h"
#include "scratch.h"
#include "settings/session_tree.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Shares one Conf between the test, the panel and the fake dialog: a handler's change shows up in
// conf, and a value that a test sets there is what Save writes.
class ProfilePanel : public scratch::ScratchTest {
protected:
    ConfPtr conf{conf_new()};
    controlbox *box = nullptr;
    FakeDialog *fd = nullptr;
    ProfilePanelState *st = nullptr;
    bool reopened = false;

    void open_box(bool midsession = false)
    {
        close_box();
        // The Conf is filled before the controls are built and refreshed, since they take their
        // first contents from it.
        load_open_settings(nullptr, conf.get());
        box = ctrl_new_box();
        config_box_build(box, midsession, 0, 0);
        profile_panel_build(box, midsession);
        fd = new FakeDialog(2);
        // The handlers reach the Conf through dp.data, so it must be set before the refresh at the
        // end.
        fd->dp.data = conf.get();
        fd->layout_path(box, 1, "", 1009, 196, 3, 315);
        fd->layout_path(box, 0, "Session", 1105, 296, 3, 13);
        // The panel's state is reached through the context pointer of its Open button, which is
        // called Apply in mid-session.
        control *open = find("", midsession ? "Apply" : "Open");
        st = static_cast<ProfilePanelState *>(open->context.p);
        // The program's current profile outlives a test: start each test without one.
        if (!reopened) {
            // Only the first box of a test drops the path. A second open_box() in the same test
            // keeps what the first box left. The path is an allocated string, so the old one is
            // freed and the new one is an allocated empty string, not null.
            mem_free(st->current_path);
            st->current_path = str_dup("");
            reopened = true;
        }
        dlg_refresh(nullptr, &fd->dp);
    }
    void close_box()
    {
        // Same order as when building, reversed: the dialog is deleted while the box's controls
        // still exist.
        delete fd;
        fd = nullptr;
        if (box)
            ctrl_free_box(box);
        box = nullptr;
    }
    void TearDown() override
    {
        close_box();
        scratch::ScratchTest::TearDown();
    }

    control *find(const char *path, const char *label, int type = -1)
    {
        // Goes through the control sets of one path only: each call of ctrl_find_set continues
        // after the set it is given, and a negative index ends the search. As a null label matches
        // unlabelled controls of the given type, it needs a type.
        for (int i = ctrl_find_set(box, path, -1); i >= 0; i = ctrl_find_set(box, path, i)) {
            controlset *s = box->ctrlsets[i];
            for (size_t j = 0; j < s->ncontrols; j++) {
                control *c = s->ctrls[j];
                if ((type < 0 || c->type == type) &&
                    (label ? c->label && std::string(c->label) == label : !c->label && c->type == type))
                    return c;
            }
        }
        ADD_FAILURE() << "no control " << (label ? label : "");
        return nullptr;
    }
    control *tree() { return st->tree; }
    // The tree control's record points to a FakeTree, which holds the displayed items. They are a
    // separate copy of what st->sesstree holds and can lag behind it.
    FakeTree *ft() { return static_cast<FakeTree *>(fd->record(tree())->data); }
    void click(const char *label) { fd->user_click(find("Session", label, CTRL_BUTTON)); }
    // The selection is changed before the event is sent, because the handler reads it from the
    // tree control.
    void select(int id)
    {
        ft()->selected = id;
        fd->send(tree(), EVENT_SELCHANGE);
    }
    // Fills in the event fields as the tree control would and then sends the event. What value
    // means depends on the event: the target of a drop, 1 for an expanded item, or the letter of a
    // key. A null edit stands for a rename that was cancelled.
    void tree_event(int event, int item, int value, const char *edit = nullptr)
    {
        FakeTree *t = ft();
        t->common.event_item = item;
        t->common.event_value = value;
        mem_free(t->common.edit_text);
        t->common.edit_text = edit ? str_dup(edit) : nullptr;
        fd->send(tree(), event);
    }
    // An unknown id gives a text that no item has, so a comparison fails with a readable message.
    std::string label_of(int id)
    {
        for (auto &it : ft()->items)
            if (it.id == id)
                return it.text;
        return "<absent>";
    }
    std::vector<std::string> labels()
    {
        std::vector<std::string> out;
        for (auto &it : ft()->items)
            out.push_back(it.text);
        return out;
    }
    // The smallest profile that these tests need: the file header and one HostName line.
    std::string make_profile(const std::string &name, const std::string &host)
    {
        std::string p = path(name);
        scratch::write_file(p, std::string(profile_file_header) + "HostName=" + host + "\r\n");
        return p;
    }
    // Adds the profile to the session tree data only. The displayed items don't change until
    // something makes the panel fill its tree again.
    int add_profile(int folder, const std::string &name, const std::string &host)
    {
        int id = sesstree_add_profile(st->sesstree, folder, make_profile(name, host).c_str());
        return id;
    }
};

TEST_F(ProfilePanel, NewFoldersAreNumberedAndAClashingRenameIsRefused)
{
    open_box();
    EXPECT_EQ(labels(), std::vector<std::string>{"Default Settings"});
    std::vector<int> ids;
    for (int i = 0; i < 3; i++) {
        // Default Settings is selected again each time so that all three folders land side by side
        // at the root, where their names clash and get numbers. Otherwise the folder just made
        // would still be the selected one.
        select(DEFAULT_SETTINGS_ITEM);
        click("New folder");
        ids.push_back(ft()->selected);
        EXPECT_EQ(ft()->editing, ids.back());
    }
    EXPECT_EQ(label_of(ids[0]), "New folder");
    EXPECT_EQ(label_of(ids[1]), "New folder (2)");
    EXPECT_EQ(label_of(ids[2]), "New folder (3)");

    // All cases rename the third folder, in this order. Clashes ignore case and surrounding
    // blanks, though the message still shows the trailing ones. A name of blanks alone is refused,
    // a cancelled edit changes nothing without an error, and the last case is trimmed to
    // "Servers".
    struct {
        const char *text, *error, *name;
    } renames[] = {
        {"new FOLDER", "There is already a folder called \"new FOLDER\" here.", "New folder (3)"},
        {"  New Folder (2)  ", "There is already a folder called \"New Folder (2)  \" here.",
         "New folder (3)"},
        {" \t ", "A folder name can't be empty.", "New folder (3)"},
        {nullptr, nullptr, "New folder (3)"},
        {"  Servers\t", nullptr, "Servers"},
    };
    for (auto &r : renames) {
        SCOPED_TRACE(r.text ? r.text : "(cancelled)");
        fd->errors.clear();
        tree_event(EVENT_TREE_RENAME, ids[2], 0, r.text);
        if (r.error) {
            ASSERT_EQ(fd->errors.size(), 1u);
            EXPECT_EQ(fd->errors[0], r.error);
        } else {
            EXPECT_TRUE(fd->errors.empty());
        }
        // After a refused or cancelled rename the tree must show the old name again, not the text
        // that was typed.
        EXPECT_EQ(label_of(ids[2]), r.name);
    }
    // The tree was saved: a new box shows the same folders.
    open_box();
    std::vector<std::string> l = labels();
    EXPECT_EQ(l, (std::vector<std::string>{"Default Settings", "New folder", "New folder (2)",
                                           "Servers"}));
}

TEST_F(ProfilePanel, FoldersCannotBeDroppedIntoThemselvesOrOntoANameInUse)
{
    open_box();
    // The tree is A > B > C > deep at the root, and beside it Other with a folder "b" inside.
    int a = sesstree_add_folder(st->sesstree, 0, "A");
    int b = sesstree_add_folder(st->sesstree, a, "B");
    int c = sesstree_add_folder(st->sesstree, b, "C");
    int other = sesstree_add_folder(st->sesstree, 0, "Other");
    sesstree_add_folder(st->sesstree, other, "b");
    int p = add_profile(c, "deep.vantu", "deep.example");
    // A profile as the target stands for the folder it is in, so dropping A on deep.vantu means
    // dropping it into C, which lies inside A. In the last case "B" meets the "b" in Other, as
    // names are compared without regard to case.
    struct {
        int item, target;
        const char *error;
    } drops[] = {
        {a, b, "A folder can't be moved into itself."},
        {a, c, "A folder can't be moved into itself."},
        {a, p, "A folder can't be moved into itself."},
        {a, a, "A folder can't be moved into itself."},
        {b, other, "There is already a folder called \"B\" there."},
    };
    for (auto &d : drops) {
        fd->errors.clear();
        tree_event(EVENT_TREE_DROP, d.item, d.target);
        ASSERT_EQ(fd->errors.size(), 1u);
        EXPECT_EQ(fd->errors[0], d.error);
    }
    // The refused drops must leave the parents as they were.
    EXPECT_EQ(sesstree_find(st->sesstree, a)->parent_id, 0);
    EXPECT_EQ(sesstree_find(st->sesstree, b)->parent_id, a);

    // A profile dropped onto Default Settings goes to the root; a folder onto a folder.
    fd->errors.clear();
    // The profile leaves C first, so C is empty when it moves to Other. The item dropped last ends
    // up selected.
    tree_event(EVENT_TREE_DROP, p, DEFAULT_SETTINGS_ITEM);
    tree_event(EVENT_TREE_DROP, c, other);
    EXPECT_TRUE(fd->errors.empty());
    EXPECT_EQ(sesstree_find(st->sesstree, p)->parent_id, 0);
    EXPECT_EQ(sesstree_find(st->sesstree, c)->parent_id, other);
    EXPECT_EQ(ft()->selected, c);
    // A second copy is loaded from storage to show that the drops were saved. C and its parent are
    // compared by name, so the check doesn't rely on ids being the same in both copies.
    SessionTree *saved = sesstree_load();
    SessionTreeEntry *sc = nullptr;
    for (int i = 0; i < saved->count; i++)
        if (std::string(saved->entries[i]->name) == "C")
            sc = saved->entries[i];
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(std::string(sesstree_find(saved, sc->parent_id)->name), "Other");
    sesstree_free(saved);
}

TEST_F(ProfilePanel, SearchNarrowsTheTreeAndOpenTakesTheOnlyMatch)
{
    open_box();
    int servers = sesstree_add_folder(st->sesstree, 0, "Servers");
    int web = sesstree_add_folder(st->sesstree, 0, "Web farm");
    add_profile(servers, "mail.vantu", "WebMail.example.org");
    add_profile(servers, "db.vantu", "db.example.org");
    add_profile(0, "router.vantu", "router");
    add_profile(web, "front.vantu", "10.0.0.1");
    add_profile(web, "back.vantu", "10.0.0.2");
    control *search = find("Session", "Search:");

    fd->user_type(search, "db");
    // A profile's label is its file name without the extension, then the host in brackets. The
    // folder is listed only because it leads to a match, and Default Settings is hidden while a
    // search is active.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Servers", "db   (db.example.org)"}));
    for (auto &it : ft()->items) {
        if (it.folder) {
            // Folders in a search result are expanded so that the matches inside are in view.
            EXPECT_TRUE(it.expand);
        }
    }

    // Any case, host or name; a matching folder shows everything below it.
    fd->user_type(search, "WEB");
    // mail is found by its host WebMail. back and front contain no "web" themselves and are listed
    // because their folder Web farm matches.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Servers", "mail   (WebMail.example.org)",
                                                  "Web farm", "back   (10.0.0.2)",
                                                  "front   (10.0.0.1)"}));

    // Open with the search box focused: one match opens it, several beep.
    int beeps = fd->beeps;
    // This is the state that a real click leaves: the button now has the focus, and lastfocused
    // tells that the search box had it before. Open relies on that to take the search result.
    fd->dp.focused = st->open;
    fd->dp.lastfocused = search;
    fd->user_click(st->open);
    EXPECT_FALSE(fd->dp.ended);
    EXPECT_EQ(fd->beeps, beeps + 1);
    // "webmail" leaves one profile, so Open loads it, makes it the current profile and ends the
    // dialog with 1, without any selection in the tree.
    fd->user_type(search, "webmail");
    fd->user_click(st->open);
    EXPECT_TRUE(fd->dp.ended);
    EXPECT_EQ(fd->dp.endresult, 1);
    EXPECT_STREQ(conf_get_str(conf.get(), CONF_HostName), "WebMail.example.org");
    EXPECT_EQ(std::string(get_current_profile_path()), path("mail.vantu"));

    fd->user_type(search, "");
    EXPECT_EQ(labels().front(), "Default Settings");
}

TEST_F(ProfilePanel, SaveAsProposesACleanNameBesideTheFolderProfiles)
{
    // Characters that Windows forbids in file names become underscores one for one: nine of them
    // before the x in the second case. An empty host gives "session". A current path with the
    // profile extension, in any case, wins over host and folder, while "Default Settings" has no
    // such extension and so the host is used.
    struct {
        const char *current, *host, *dir, *want;
    } cases[] = {
        {"", "a:b/c", "C:\\p\\", "C:\\p\\a_b_c.vantu"},
        {"", "\\/:*?\"<>|x", "", "_________x.vantu"},
        {"", "", "", "session.vantu"},
        {"C:\\q\\old.VANTU", "other", "C:\\p\\", "C:\\q\\old.VANTU"},
        {"Default Settings", "h", "", "h.vantu"},
    };
    for (auto &c : cases) {
        char *p = profile_panel_proposed_name(c.current, c.host, c.dir);
        EXPECT_STREQ(p, c.want);
        // The proposed name is allocated for the caller.
        mem_free(p);
    }

    open_box();
    int folder = sesstree_add_folder(st->sesstree, 0, "Folder");
    std::filesystem::create_directories(dir / "p");
    // The folder's existing profile lies in the subdirectory p, and that is the directory Save as
    // must propose below.
    std::string first = path("p/first.vantu");
    scratch::write_file(first, std::string(profile_file_header) + "HostName=first\r\n");
    sesstree_add_profile(st->sesstree, folder, first.c_str());
    select(folder);
    conf_set_str(conf.get(), CONF_HostName, "a:b/c");
    // Queued in advance as the user's answer to the next file dialog. It has no extension, so the
    // panel has to add .vantu itself.
    fd->file_answers.push_back({path("x")});
    click("Save as...");
    ASSERT_EQ(fd->file_proposals.size(), 1u);
    EXPECT_EQ(fd->file_titles[0], "Save Vantu session profile");
    EXPECT_EQ(fd->file_proposals[0], path("p/") + "a_b_c.vantu");
    EXPECT_TRUE(fd->errors.empty());
    EXPECT_TRUE(std::filesystem::exists(path("x.vantu")));
    SessionTreeEntry *e = sesstree_find_profile(st->sesstree, path("x.vantu").c_str());
    ASSERT_NE(e, nullptr);
    // The new profile goes into the folder that was selected when Save as was clicked.
    EXPECT_EQ(e->parent_id, folder);
    EXPECT_EQ(ft()->selected, e->id);
    EXPECT_EQ(std::string(get_current_profile_path()), path("x.vantu"));

    // Save now writes that file without asking; a cancelled Save as writes nothing.
    conf_set_str(conf.get(), CONF_HostName, "changed");
    click("Save");
    // Still one title, so Save opened no file dialog.
    EXPECT_EQ(fd->file_titles.size(), 1u);
    EXPECT_NE(scratch::read_file(path("x.vantu")).find("HostName=changed"), std::string::npos);
    // The answer queued above is used up, so this dialog counts as cancelled.
    click("Save as...");
    EXPECT_EQ(fd->file_titles.size(), 2u);
}

TEST_F(ProfilePanel, SaveWithDefaultSettingsSelectedWritesTheDefaults)
{
    open_box();
    select(DEFAULT_SETTINGS_ITEM);
    conf_set_str(conf.get(), CONF_HostName, "defaults.example");
    click("Save");
    // No file dialog may open: with this item selected, Save goes to the stored defaults.
    EXPECT_TRUE(fd->file_titles.empty());
    EXPECT_TRUE(fd->errors.empty());
    // A new Conf is loaded, so that the value can only come from storage and not from the Conf
    // edited above.
    Conf *c = conf_new();
    load_settings(DEFAULT_SETTINGS_NAME, c);
    EXPECT_STREQ(conf_get_str(c, CONF_HostName), "defaults.example");
    conf_destroy(c);
}

TEST_F(ProfilePanel, DeletingAFolderAsksWithItsCounts)
{
    open_box();
    int one = sesstree_add_folder(st->sesstree, 0, "One");
    add_profile(one, "p1.vantu", "h1");
    // Many holds p2 itself, Sub1 with p3 and p4, and the empty Sub2. The question must count at
    // every depth: 3 profiles and 2 subfolders.
    int many = sesstree_add_folder(st->sesstree, 0, "Many");
    int sub1 = sesstree_add_folder(st->sesstree, many, "Sub1");
    sesstree_add_folder(st->sesstree, many, "Sub2");
    add_profile(many, "p2.vantu", "h2");
    add_profile(sub1, "p3.vantu", "h3");
    add_profile(sub1, "p4.vantu", "h4");
    int empty = sesstree_add_folder(st->sesstree, 0, "Empty");

    select(one);
    click("Remove");
    ASSERT_EQ(fd->questions.size(), 1u);
    // With a single profile the wording is singular, and the part about subfolders is left out
    // when there are none.
    EXPECT_EQ(fd->questions[0], "Delete the folder \"One\" and remove the 1 session profile in it "
                                "from the list?\n\nThe profile files themselves are not deleted.");
    EXPECT_NE(sesstree_find(st->sesstree, one), nullptr);  // answered No

    // A queued answer of Yes. With nothing queued, as for the first folder, the answer is No.
    fd->yesno_answers.push_back(true);
    select(many);
    click("Remove");
    ASSERT_EQ(fd->questions.size(), 2u);
    EXPECT_EQ(fd->questions[1], "Delete the folder \"Many\" and remove the 3 session profiles "
                                "and 2 subfolders in it from the list?\n\nThe profile files "
                                "themselves are not deleted.");
    EXPECT_EQ(sesstree_find(st->sesstree, many), nullptr);
    // Subfolders leave the list along with their parent.
    EXPECT_EQ(sesstree_find(st->sesstree, sub1), nullptr);
    EXPECT_TRUE(std::filesystem::exists(path("p3.vantu")));

    // An empty folder goes without a question, so the count stays at 2.
    select(empty);
    click("Remove");
    EXPECT_EQ(fd->questions.size(), 2u);
    EXPECT_EQ(sesstree_find(st->sesstree, empty), nullptr);

    // Default Settings can be neither removed nor renamed: each click beeps once.
    int beeps = fd->beeps;
    select(DEFAULT_SETTINGS_ITEM);
    click("Remove");
    click("Rename");
    EXPECT_EQ(fd->beeps, beeps + 2);
}

TEST_F(ProfilePanel, SelectingLoadsAndAMissingFileIsMarked)
{
    open_box();
    int a = add_profile(0, "alpha.vantu", "alpha.example");
    int gone = add_profile(0, "gone.vantu", "gone.example");
    dlg_refresh(nullptr, &fd->dp);
    // add_profile() has bypassed the display. With tree_filled cleared, the next refresh event
    // builds the items anew from the session tree.
    st->tree_filled = false;
    fd->send(tree(), EVENT_REFRESH);
    EXPECT_EQ(label_of(a), "alpha   (alpha.example)");

    select(a);
    EXPECT_STREQ(conf_get_str(conf.get(), CONF_HostName), "alpha.example");
    EXPECT_EQ(std::string(get_current_profile_path()), path("alpha.vantu"));

    // The file is deleted only after the tree has been filled, so it is the attempt to load it
    // that finds it missing and changes its label.
    std::filesystem::remove(path("gone.vantu"));
    select(gone);
    ASSERT_EQ(fd->errors.size(), 1u);
    EXPECT_EQ(fd->errors[0], "Unable to read session profile file\n" + path("gone.vantu"));
    EXPECT_EQ(label_of(gone), "gone   (file not found)");
    // A failed load leaves the settings of the profile loaded before.
    EXPECT_STREQ(conf_get_str(conf.get(), CONF_HostName), "alpha.example");

    // Its menu offers Open disabled; the rename of a profile explains itself.
    ft()->menu_answer = -1;
    tree_event(EVENT_TREE_MENU, gone, 0);
    ASSERT_FALSE(ft()->last_menu.empty());
    EXPECT_EQ(ft()->last_menu[0], "-Open");
    fd->errors.clear();
    select(a);
    click("Rename");
    ASSERT_EQ(fd->errors.size(), 1u);
    EXPECT_EQ(fd->errors[0].rfind("The name of a session profile is the name of its file.", 0),
              0u);

    // A double click on a profile with a host starts the session.
    fd->send(tree(), EVENT_ACTION);
    EXPECT_TRUE(fd->dp.ended);
    EXPECT_EQ(fd->dp.endresult, 1);
}

TEST_F(ProfilePanel, MenusAddingFilesKeysAndExpansion)
{
    open_box();
    int folder = sesstree_add_folder(st->sesstree, 0, "F");
    int sub = sesstree_add_folder(st->sesstree, folder, "G");
    int p = add_profile(folder, "p.vantu", "p.example");
    // Set directly, so that Collapse all has two flags to clear.
    sesstree_find(st->sesstree, folder)->expanded = true;
    sesstree_find(st->sesstree, sub)->expanded = true;

    using Rows = std::vector<std::string>;
    ft()->menu_answer = -1;
    tree_event(EVENT_TREE_MENU, p, 0);
    EXPECT_EQ(ft()->last_menu, (Rows{"Open", "Remove from list", "", "New folder", "Add profiles..."}));
    // Item 0 is the root, which can't be renamed or deleted, so its menu has no such rows.
    tree_event(EVENT_TREE_MENU, 0, 0);
    EXPECT_EQ(ft()->last_menu, (Rows{"New folder", "Add profiles...", "", "Expand all", "Collapse all"}));

    // Collapse all below a folder, and the flag is saved.
    ft()->menu_answer = 7;
    tree_event(EVENT_TREE_MENU, folder, 0);
    EXPECT_EQ(ft()->last_menu, (Rows{"New subfolder", "Rename", "Delete folder", "", "Add profiles...",
                                     "", "Expand all", "Collapse all"}));
    EXPECT_FALSE(sesstree_find(st->sesstree, folder)->expanded);
    EXPECT_FALSE(sesstree_find(st->sesstree, sub)->expanded);
    // An expand event records the flag.
    tree_event(EVENT_TREE_EXPAND, sub, 1);
    EXPECT_TRUE(sesstree_find(st->sesstree, sub)->expanded);

    // Add profiles into the folder: files without the extension are skipped with a message.
    std::string q = make_profile("q.vantu", "q.example");
    std::string txt = path("notes.txt");
    // The text file does exist, so its extension is the only reason to refuse it.
    scratch::write_file(txt, "x");
    ft()->menu_answer = 4;
    fd->file_answers.push_back({q, txt});
    tree_event(EVENT_TREE_MENU, folder, 0);
    EXPECT_EQ(fd->file_titles.back(), "Add Vantu session profiles");
    // The file dialog starts from the profile that the folder already holds.
    EXPECT_EQ(fd->file_proposals.back(), path("p.vantu"));
    // One bad file doesn't stop the others: q is still added and becomes the selected item.
    ASSERT_EQ(fd->errors.size(), 1u);
    EXPECT_EQ(fd->errors[0], "Session profile files must have the extension .vantu.");
    SessionTreeEntry *qe = sesstree_find_profile(st->sesstree, q.c_str());
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->parent_id, folder);
    EXPECT_EQ(ft()->selected, qe->id);

    // Load... with one file adds it at the root and loads it.
    std::string r = make_profile("r.vantu", "r.example");
    // Moves the selection away from folder F, so that the loaded profile is added at the root.
    select(DEFAULT_SETTINGS_ITEM);
    fd->file_answers.push_back({r});
    click("Load...");
    EXPECT_EQ(fd->file_titles.back(), "Load Vantu session profile");
    EXPECT_STREQ(conf_get_str(conf.get(), CONF_HostName), "r.example");
    SessionTreeEntry *re = sesstree_find_profile(st->sesstree, r.c_str());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->parent_id, 0);

    // The Delete key removes the selected profile from the list, and from the recent list.
    int rid = re->id;
    // Put on the recent list first, so that the loop below has something to catch if the removal
    // leaves it there.
    add_recent_profile(r.c_str());
    select(rid);
    tree_event(EVENT_TREE_KEY, 0, 'D');
    EXPECT_EQ(sesstree_find(st->sesstree, rid), nullptr);
    EXPECT_TRUE(std::filesystem::exists(r));
    RecentProfilesEnum *e = recent_profiles_enum_start();
    strbuf *sb = strbuf_new();
    while (recent_profiles_enum_next(e, sb)) {
        EXPECT_NE(std::string(sb->s), r);
        // The buffer is reused, so it is emptied after each path to hold just one at a time.
        strbuf_truncate(sb, 0);
    }
    strbuf_free(sb);
    recent_profiles_enum_finish(e);
    // F2 on a folder starts editing its label.
    select(folder);
    tree_event(EVENT_TREE_KEY, 0, 'R');
    EXPECT_EQ(ft()->editing, folder);
}

TEST_F(ProfilePanel, MidSessionStatusLineFollowsTheFirstSaveAs)
{
    open_box(true);
    control *status = find("Session", "", CTRL_TEXT);
    // Looks the window up at each call, so it gives the text of that moment.
    auto status_text = [&] { return fd->window(fd->record(status)->base_id).text; };
    EXPECT_EQ(status_text(), "Not saved in a profile file yet.");
    fd->file_answers.push_back({path("mid.vantu")});
    click("Save as...");
    EXPECT_EQ(status_text(), "Profile: " + path("mid.vantu"));
}

}  // namespace
