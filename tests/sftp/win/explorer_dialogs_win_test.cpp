// The explorer's dialogs shown for real: a driver thread finds each one, reads and sets its
// controls and presses its buttons, and the test checks what the dialog gave back.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sftp-explorer/explorer_dialogs.h"
#include "utils/prompts.h"
#include "utils/str.h"

namespace {

// Each dialog call here is modal and blocks the test's thread, so the answers come from a Driver
// thread that must be created before the call. The Driver polls for a visible window of this
// process by caption, then runs a lambda that reads controls through the text helpers and ends the
// dialog by a button. The lambda writes into locals of the test, so these are checked after
// finish() has joined the thread. Jobs and prompt results handed back by the dialogs are then
// compared with what was typed or clicked.
std::wstring text_of(HWND w)
{
    // Texts longer than 1999 characters are cut. The buffer starts zeroed, so a failed call gives
    // an empty string.
    wchar_t buf[2000] = {};
    GetWindowTextW(w, buf, 2000);
    return buf;
}

// A control that does not exist reads as empty text, the same as an empty control.
std::wstring item_text(HWND dlg, int id)
{
    return text_of(GetDlgItem(dlg, id));
}

// Carries the wanted caption into find_proc and the match out of it. The window stays null when
// nothing matched.
struct Found {
    const wchar_t *caption;
    HWND window;
};

// Returning FALSE ends the enumeration at the first match, so the window is the topmost one with
// that caption.
BOOL CALLBACK find_proc(HWND w, LPARAM lp)
{
    auto *f = reinterpret_cast<Found *>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // The process check comes first, so windows of other programs that happen to have the same
    // caption are passed over and their text is not even read.
    if (pid == GetCurrentProcessId() && IsWindowVisible(w) && text_of(w) == f->caption) {
        f->window = w;
        return FALSE;
    }
    return TRUE;
}

// Every child's text, for boxes whose texts sit in controls of their own.
BOOL CALLBACK collect_proc(HWND w, LPARAM lp)
{
    *reinterpret_cast<std::wstring *>(lp) += text_of(w) + L"\n";
    return TRUE;
}

// EnumChildWindows also visits the children of children and returns only when it is through, so
// passing the address of a local string is fine. The texts come in enumeration order, each
// followed by a newline.
std::wstring all_texts(HWND w)
{
    std::wstring s;
    EnumChildWindows(w, collect_proc, reinterpret_cast<LPARAM>(&s));
    return s;
}

// The whole text must match, including the & of an access key, as GetWindowTextW returns it
// unprocessed. Gives the first match, or null if there is none.
HWND child_with_text(HWND parent, const std::wstring &text)
{
    struct Want {
        std::wstring text;
        HWND found;
    } want{text, nullptr};
    // The lambda captures nothing, since only then does it convert to the plain callback pointer
    // the call takes; the wanted text and the result travel through the LPARAM.
    EnumChildWindows(
        parent,
        [](HWND w, LPARAM lp) -> BOOL {
            auto *x = reinterpret_cast<Want *>(lp);
            if (text_of(w) == x->text) {
                x->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&want));
    return want.found;
}

// Waits on its own thread for our top-level window with the caption and acts on it; the
// action ends the dialog.
class Driver {
public:
    // The thread starts inside the constructor and keeps its own copies of the caption and the
    // action, but it uses this object's flags, so the Driver must stay where it is until finish().
    // It looks up to 500 times with 20 ms between, about ten seconds, and then gives up with seen
    // still false.
    Driver(const wchar_t *caption, std::function<void(HWND)> act)
        : thread([this, caption, act] {
              for (int i = 0; i < 500 && !stop; i++) {
                  Found f{caption, nullptr};
                  EnumWindows(find_proc, reinterpret_cast<LPARAM>(&f));
                  if (f.window) {
                      // Answered once the dialog's thread runs its modal loop.
                      SendMessageW(f.window, WM_NULL, 0, 0);
                      act(f.window);
                      // Set only after the action has returned, so a true result from finish()
                      // means that the action ran to its end.
                      seen = true;
                      return;
                  }
                  Sleep(20);
              }
          })
    {
    }
    // Call it exactly once, after the dialog function has returned. A second join throws, and
    // destroying a thread that was not joined ends the process. Setting stop first keeps the join
    // short when the dialog never appeared.
    bool finish()
    {
        stop = true;
        thread.join();
        return seen;
    }

private:
    // The flags stand before the thread because members are initialised in declaration order: the
    // thread reads stop as soon as it runs.
    std::atomic<bool> stop{false}, seen{false};
    std::thread thread;
};

// Posted, not sent, so the driver goes on without waiting for the dialog to close. A zero high
// word in the WPARAM is BN_CLICKED, so the dialog sees an ordinary button press.
void press(HWND dlg, int id)
{
    PostMessageW(dlg, WM_COMMAND, static_cast<WPARAM>(id), 0);
}

// Boxes 300 to 308 are read, write and execute for owner, group and others, in that order; three
// more follow. The values are those of BM_GETCHECK: 0 unchecked, 1 checked, 2 mixed.
std::vector<int> box_states(HWND dlg)
{
    std::vector<int> s;
    for (int i = 0; i < 12; i++)
        s.push_back(static_cast<int>(SendDlgItemMessageW(dlg, 300 + i, BM_GETCHECK, 0, 0)));
    return s;
}

// The name is widened byte by byte, so it must be ASCII. The mode includes the file type bits, as
// in 0100644 for a plain file; fields not set here are zero or empty.
ListingEntry entry(const char *name, uint32_t mode, bool folder)
{
    ListingEntry e{};
    e.name = name;
    e.wide_name = std::u16string(name, name + strlen(name));
    e.permissions = mode;
    e.has_permissions = true;
    e.is_folder = folder;
    return e;
}

// Two files of 0644 and 0755: execute boxes mixed, empty octal box, preview rw?r-?r-?; 755
// typed checks the boxes of 0755; OK gives set 0755 and clear 7022.
TEST(ExplorerDialogsWin, PermissionsTyped755)
{
    ListingEntry a = entry("a.txt", 0100644, false), b = entry("b.sh", 0100755, false);
    const ListingEntry *sel[] = {&a, &b};
    std::vector<int> before, after;
    std::wstring octal_before, preview_before, octal_after, preview_after;
    bool has_list = true;
    Driver drv(L"Permissions - 2 items", [&](HWND dlg) {
        before = box_states(dlg);
        octal_before = item_text(dlg, 320);
        preview_before = item_text(dlg, 321);
        // List 331 must be missing, as the selection has no folder; has_list starts as true so
        // that a driver that never ran cannot pass for that.
        has_list = GetDlgItem(dlg, 331) != nullptr;
        SendDlgItemMessageW(dlg, 320, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"755"));
        after = box_states(dlg);
        octal_after = item_text(dlg, 320);
        preview_after = item_text(dlg, 321);
        press(dlg, IDOK);
    });
    Job *job = permissions_dialog(nullptr, "/home/u", sel, 2);
    ASSERT_TRUE(drv.finish());
    // 0644 and 0755 agree on everything but the three execute bits, so positions 2, 5 and 8 are
    // mixed.
    EXPECT_EQ(before, (std::vector<int>{1, 1, 2, 1, 0, 2, 1, 0, 2, 0, 0, 0}));
    EXPECT_EQ(octal_before, L"");
    EXPECT_EQ(preview_before, L"rw?r-?r-?");
    EXPECT_FALSE(has_list);
    EXPECT_EQ(after, (std::vector<int>{1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(octal_after, L"755");
    EXPECT_EQ(preview_after, L"rwxr-xr-x");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->set_mask, 0755u);
    // All twelve permission bits that are not set get cleared: 07777 without 0755 is 07022.
    EXPECT_EQ(job->clear_mask, 07022u);
    EXPECT_FALSE(job->recursive);
    EXPECT_EQ(job->items.size(), 2u);
    job_free(job);
}

// With a folder the choice list waits for its check box; a click on a box rewrites the texts;
// Cancel and an unchanged OK queue nothing.
TEST(ExplorerDialogsWin, PermissionsFolderChoiceAndNoChange)
{
    ListingEntry d = entry("dir", 040755, true), f = entry("f", 0100755, false);
    const ListingEntry *sel[] = {&d, &f};
    bool enabled_before = true, enabled_after = false;
    std::wstring octal, preview;
    Driver drv(L"Permissions - 2 items", [&](HWND dlg) {
        HWND list = GetDlgItem(dlg, 331);
        enabled_before = IsWindowEnabled(list);
        SendDlgItemMessageW(dlg, 330, BM_CLICK, 0, 0);
        enabled_after = IsWindowEnabled(list);
        // CB_SETCURSEL sends the dialog no selection notice, so the choice counts only if the
        // dialog reads the list itself. Entry 1 means files only, as the job's two flags show.
        SendMessageW(list, CB_SETCURSEL, 1, 0);
        SendDlgItemMessageW(dlg, 307, BM_CLICK, 0, 0);  // others write on
        octal = item_text(dlg, 320);
        preview = item_text(dlg, 321);
        press(dlg, IDOK);
    });
    Job *job = permissions_dialog(nullptr, "/", sel, 2);
    ASSERT_TRUE(drv.finish());
    EXPECT_FALSE(enabled_before);
    EXPECT_TRUE(enabled_after);
    // Both items start at 0755; box 307 adds 02, which gives 0757.
    EXPECT_EQ(octal, L"757");
    EXPECT_EQ(preview, L"rwxr-xrwx");
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->recursive);
    EXPECT_TRUE(job->apply_to_files);
    EXPECT_FALSE(job->apply_to_folders);
    EXPECT_TRUE(job->items[0].is_folder);
    EXPECT_EQ(job->set_mask, 0757u);
    job_free(job);

    // In the OK round no box is touched, and both items already have the 0755 that the boxes show,
    // so there is no change to make.
    for (int button : {IDCANCEL, IDOK}) {
        Driver again(L"Permissions - 2 items", [&](HWND dlg) { press(dlg, button); });
        EXPECT_EQ(permissions_dialog(nullptr, "/", sel, 2), nullptr) << button;
        ASSERT_TRUE(again.finish());
    }
}

// Frees the prompts on every way out of a test, a failed ASSERT included.
struct PromptsPtr {
    Prompts *p = prompts_new();
    ~PromptsPtr() { prompts_free(p); }
};

// Two prompts, the hidden one masked; OK stores the typed answers, Cancel stores nothing.
TEST(ExplorerDialogsWin, PromptsAnsweredAndCancelled)
{
    for (bool ok : {true, false}) {
        PromptsPtr list;
        list.p->wants_utf8 = true;
        prompts_add(list.p, str_dup("User: "), true);
        prompts_add(list.p, str_dup("Password: "), false);
        // Starts at -1 because 0 is a real answer: the edit control has no mask character.
        LRESULT masks[2] = {-1, -1};
        std::wstring label;
        Driver drv(L"SSH authentication", [&](HWND dlg) {
            masks[0] = SendDlgItemMessageW(dlg, 200, EM_GETPASSWORDCHAR, 0, 0);
            masks[1] = SendDlgItemMessageW(dlg, 201, EM_GETPASSWORDCHAR, 0, 0);
            // Labels count from 110 and edit controls from 200, so 111 is the label of the second
            // prompt.
            label = item_text(dlg, 111);
            SetDlgItemTextW(dlg, 200, L"bob");
            SetDlgItemTextW(dlg, 201, L"s\u00E9cret");
            press(dlg, ok ? IDOK : IDCANCEL);
        });
        intptr_t r = prompts_dialog(nullptr, list.p);
        ASSERT_TRUE(drv.finish());
        EXPECT_EQ(masks[0], 0);
        EXPECT_EQ(masks[1], 0x25CF);
        EXPECT_EQ(label, L"Password: ");
        EXPECT_EQ(r != 0, ok);
        EXPECT_STREQ(prompt_result_text(list.p->prompts[0]), ok ? "bob" : "");
        // The literal is split because a hex escape takes in all hex digits after it, and the c of
        // "cret" would be one of them.
        EXPECT_STREQ(prompt_result_text(list.p->prompts[1]), ok ? "s\xC3\xA9" "cret" : "");
    }
}

TEST(ExplorerDialogsWin, AtMostEightPromptsAndAnInstructionAlone)
{
    PromptsPtr many;
    many.p->name = str_dup("Login");
    for (int i = 0; i < 10; i++)
        prompts_add(many.p, str_dup("Code: "), true);
    // Both start at the failing value. Edit controls count from 200, so 207 is the eighth and 208
    // would be the ninth.
    bool eighth = false, ninth = true;
    Driver drv(L"Login", [&](HWND dlg) {
        eighth = GetDlgItem(dlg, 207) != nullptr;
        ninth = GetDlgItem(dlg, 208) != nullptr;
        press(dlg, IDOK);
    });
    EXPECT_NE(prompts_dialog(nullptr, many.p), 0);
    ASSERT_TRUE(drv.finish());
    EXPECT_TRUE(eighth);
    EXPECT_FALSE(ninth);

    PromptsPtr none;
    none.p->name = str_dup("Notice");
    none.p->instruction = str_dup("Welcome back");
    std::wstring shown;
    Driver box(L"Notice", [&](HWND w) {
        // The instruction is in a child control and not in the window's own text, so all the
        // children are searched.
        shown = all_texts(w);
        press(w, IDOK);
    });
    EXPECT_NE(prompts_dialog(nullptr, none.p), 0);
    ASSERT_TRUE(box.finish());
    EXPECT_NE(shown.find(L"Welcome back"), std::wstring::npos);
}

// A download of 2048 bytes onto an existing file of 5 bytes, with both sizes known; the message
// box test changes it to an upload.
OverwriteQuestion download_question()
{
    return OverwriteQuestion{u"notes.txt", false, 2048, 5, true, true};
}

// The task dialog: Overwrite with the check box, Skip without, Cancel transfer.
TEST(ExplorerDialogsWin, OverwriteTaskDialog)
{
    struct Case {
        const wchar_t *button;
        bool all;
        int answer;
    };
    // The last case checks the box and still expects a plain cancel: the check box must not alter
    // what Cancel transfer means.
    const Case cases[] = {
        {L"&Overwrite", true, OVERWRITE_ALL},
        {L"&Skip", false, OVERWRITE_SKIP},
        {L"Cancel transfer", true, OVERWRITE_CANCEL},
    };
    for (const Case &c : cases) {
        std::wstring texts;
        bool pressed = false;
        Driver drv(L"Vantu Larimon SFTP Explorer", [&](HWND w) {
            texts = all_texts(w);
            if (c.all)
                if (HWND check = child_with_text(w, L"Do this for &all remaining conflicts")) {
                    // What a click does: the box checked, then its notice.
                    SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
                    SendMessageW(w, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(check), BN_CLICKED),
                                 reinterpret_cast<LPARAM>(check));
                }
            if (HWND b = child_with_text(w, c.button)) {
                pressed = true;
                SendMessageW(b, BM_CLICK, 0, 0);
            } else {
                // Without the button the dialog would stay open and block the test for good.
                // Cancelling lets it return, and pressed then reports the failure.
                press(w, IDCANCEL);
            }
        });
        OverwriteQuestion q = download_question();
        int answer = overwrite_dialog(nullptr, &q);
        ASSERT_TRUE(drv.finish());
        SCOPED_TRACE(testing::Message() << c.answer);
        EXPECT_TRUE(pressed);
        EXPECT_NE(texts.find(L"The file already exists on this computer."), std::wstring::npos);
        EXPECT_NE(texts.find(L"Existing file: 5 bytes"), std::wstring::npos);
        EXPECT_EQ(answer, c.answer);
    }
}

// The message box: Yes overwrites, Cancel stops; no answer covers the rest.
TEST(ExplorerDialogsWin, OverwriteMessageBox)
{
    const std::pair<int, int> cases[] = {
        {IDYES, OVERWRITE_YES}, {IDCANCEL, OVERWRITE_CANCEL}};
    for (auto [button, answer] : cases) {
        std::wstring texts;
        Driver drv(L"Vantu Larimon SFTP Explorer", [&](HWND w) {
            texts = all_texts(w);
            press(w, button);
        });
        OverwriteQuestion q = download_question();
        // As an upload the text must name the server, and the unknown size must show as a question
        // mark instead of the 5 still in the structure.
        q.is_upload = true;
        q.existing_size_known = false;
        EXPECT_EQ(overwrite_dialog_box(nullptr, &q), answer);
        ASSERT_TRUE(drv.finish());
        // The expected text ends after the first digit of 2048, so the match does not depend on
        // how the digits are grouped.
        EXPECT_NE(texts.find(L"The file already exists on the server.\n\nnotes.txt\n\n"
                             L"Existing file: ? bytes\nNew file: 2"),
                  std::wstring::npos);
        EXPECT_NE(texts.find(L"Overwrite it?"), std::wstring::npos);
    }
}

}  // namespace
