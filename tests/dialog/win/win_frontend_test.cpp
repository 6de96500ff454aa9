// The terminal window's dialogs under Wine: the event-log store and window with Copy All, the
// host-key question's three answers against the host-key store, the weak-algorithm and
// log-file questions through the message-box answerer.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/eventlog_store.h"
#include "tests/common/missing.h"
#include "scratch.h"
#include "settings/storage.h"
#include "utils/conf.h"
#include "utils/dialogtext.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_frontend.h"
#include "windows/winsys.h"

namespace {

// Pumps messages until the predicate holds or about five seconds pass.
template <class F>
bool pump_until(F done)
{
    for (int i = 0; i < 500; i++) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!eventlog_get_window() || !IsDialogMessageW(eventlog_get_window(), &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (done())
            return true;
        Sleep(10);
    }
    return false;
}

// Returns the clipboard's Unicode text as UTF-8, or an empty string when the clipboard cannot be
// opened or holds no text.
std::string clipboard_text()
{
    std::string out;
    if (!OpenClipboard(nullptr))
        return out;
    // The handle stays the property of the clipboard, so it is locked and unlocked but not freed.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        auto *w = static_cast<const wchar_t *>(GlobalLock(h));
        // With -1 as the length the count includes the terminator: "ab" gives 3, and the resize
        // below cuts the string back to 2.
        int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
        s.resize(std::strlen(s.c_str()));
        out = s;
        GlobalUnlock(h);
    }
    CloseClipboard();
    return out;
}

// Only text ended by "\r\n" counts as a line: "a\r\nb\r\n" gives two, "a\r\nb" only the first. The
// line counts expected below therefore also prove that the last copied line is terminated.
std::vector<std::string> split_crlf(const std::string &s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = s.find("\r\n", start)) != std::string::npos; start = p + 2)
        lines.push_back(s.substr(start, p - start));
    return lines;
}

// Drops the time stamp up to the first tab. The ".." line has no tab and comes back whole.
std::string event_text(const std::string &line)
{
    size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

// Adds 300 events to a store that holds 256 lines, with the window open, and checks the list, both
// copy buttons and reopening against what the store keeps.
TEST(WinEventLog, KeepsFirstAndNewestLinesWithElisionAndCopiesThemAll)
{
    // The store outlives a single test, so lines from an earlier one would shift every index
    // below.
    eventlog_store_reset();
    eventlog_show(nullptr);
    HWND box = eventlog_get_window();
    ASSERT_NE(box, nullptr);
    HWND list = GetDlgItem(box, 1001);
    for (int i = 1; i <= 300; i++) {
        char *t = str_printf("event %d", i);
        // The text is freed right after the call; the checks on the stored lines rely on the store
        // having its own copy.
        eventlog_add(nullptr, t);
        mem_free(t);
    }
    // The open window took every line as it came.
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 300);

    // The store has elided lines that the open list still shows: 128 first lines, the ".." line
    // and the 127 newest make 256.
    ASSERT_EQ(eventlog_store_count(), 256);
    const char *first = eventlog_store_line(0);
    // "YYYY-MM-DD HH:MM:SS\t" then the text.
    ASSERT_GE(std::strlen(first), 20u);
    // The stamp takes 19 characters, 0 to 18, which puts the tab at index 19 and the text at 20.
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[19], '\t');

    // Copy All over the stored lines.
    SendMessageW(box, WM_COMMAND, MAKEWPARAM(1003, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, 1003)));
    // SendMessageW returns only after the button's command was handled, so the clipboard can be
    // read at once.
    std::vector<std::string> lines = split_crlf(clipboard_text());
    ASSERT_EQ(lines.size(), 256u);
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(event_text(lines[static_cast<size_t>(i)]), "event " + std::to_string(i + 1));
    EXPECT_EQ(lines[128], "..");
    // The newest 127 of 300 events start at 174: index 129 holds 129 + 45 = 174 and index 255
    // holds 300.
    for (int i = 129; i < 256; i++)
        EXPECT_EQ(event_text(lines[static_cast<size_t>(i)]), "event " + std::to_string(i + 45));

    // Copy takes the selected lines (the ".." line too) and deselects them.
    SendMessageW(list, LB_SETSEL, TRUE, 0);
    // Index 128 is the place of the ".." line in the store, right after the first 128 events.
    SendMessageW(list, LB_SETSEL, TRUE, 128);
    SendMessageW(box, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, 1002)));
    lines = split_crlf(clipboard_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(event_text(lines[0]), "event 1");
    EXPECT_EQ(lines[1], "..");
    EXPECT_EQ(SendMessageW(list, LB_GETSELCOUNT, 0, 0), 0);

    // Closing forgets the window; reopening shows the stored lines at the saved place.
    RECT before;
    // Moves the window to a place of its own, so that finding it there again after reopening shows
    // that closing saved the position.
    SetWindowPos(box, nullptr, 33, 44, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    GetWindowRect(box, &before);
    SendMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(eventlog_get_window(), nullptr);
    eventlog_show(nullptr);
    box = eventlog_get_window();
    ASSERT_NE(box, nullptr);
    RECT after;
    GetWindowRect(box, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    // The new list is filled from the store, so it has 256 rows and no longer the 300 of the first
    // window.
    EXPECT_EQ(SendMessageW(GetDlgItem(box, 1001), LB_GETCOUNT, 0, 0), 256);
    SendMessageW(box, WM_CLOSE, 0, 0);
    EXPECT_EQ(eventlog_get_window(), nullptr);
}

class HostKeyQuestion : public scratch::ScratchTest {
protected:
    std::string emphasis = "example.org";

    // Builds the text that the dialog shows. The caller owns it and releases it with
    // dialog_text_free.
    DialogText *question(bool heading)
    {
        DialogText *dt = dialog_text_new();
        dialog_text_append(dt, DT_TITLE, "Vantu Larimon Security Alert");
        if (heading)
            dialog_text_append(dt, DT_WARNING_HEADING, "WARNING - POTENTIAL SECURITY BREACH!");
        dialog_text_append(dt, DT_PARAGRAPH, "The host key is not cached for this server:");
        // The host goes in as an argument, so a percent sign in it would not be read as a format.
        dialog_text_append(dt, DT_EMPHASIS, "%s (port 22)", emphasis.c_str());
        dialog_text_append(dt, DT_QUESTION, "Store key in cache?");
        dialog_text_append(dt, DT_INFO_LABEL, "Full text of host's public key");
        dialog_text_append(dt, DT_INFO_VALUE_BLOCK, "ssh-ed25519 AAAA");
        return dt;
    }

    // Answers the dialog from another thread with the button id; returns the seat result and
    // what the dialog looked like.
    struct Seen {
        bool heading_shown = false;
        std::string caption;
        std::wstring text;
    };
    // win_confirm_host_key does not return until the dialog is answered, so a helper thread finds
    // the window, records what it shows into `seen` and posts the answer. `seen` may be read once
    // this returns, as the thread has been joined by then.
    SeatPromptResult answer(int id, bool heading, Seen *seen)
    {
        DialogText *dt = question(heading);
        std::atomic<bool> stop{false};
        std::thread t([&] {
            // The flag ends the thread when the call returns without a dialog having appeared;
            // otherwise the join below would wait forever.
            while (!stop) {
                HWND w = FindWindowW(L"VantuHostKeyDialog", nullptr);
                if (w && IsWindowVisible(w)) {
                    wchar_t cap[200] = {};
                    GetWindowTextW(w, cap, 200);
                    char buf[400];
                    WideCharToMultiByte(CP_UTF8, 0, cap, -1, buf, sizeof buf, nullptr, nullptr);
                    seen->caption = buf;
                    // The heading control is expected to exist only when the text has a warning
                    // heading, so its presence is the test.
                    seen->heading_shown = GetDlgItem(w, 99) != nullptr;
                    wchar_t body[2000] = {};
                    GetWindowTextW(GetDlgItem(w, 100), body, 2000);
                    seen->text = body;
                    // Enter (IDOK) answers nothing: the question has no default answer.
                    PostMessageW(w, WM_COMMAND, IDOK, 0);
                    // Messages posted by one thread are taken in order, so this button decides the
                    // result only if IDOK before it left the dialog open.
                    PostMessageW(w, WM_COMMAND, static_cast<WPARAM>(id), 0);
                    return;
                }
                Sleep(20);
            }
        });
        char keystr[] = "0x1234,0x5678";
        SeatPromptResult r = win_confirm_host_key(nullptr, "example.org", 22, "ssh-ed25519",
                                                  keystr, dt, 1, nullptr, nullptr);
        stop = true;
        t.join();
        dialog_text_free(dt);
        return r;
    }
};

TEST_F(HostKeyQuestion, AcceptStoresOnceAndCancelDoNot)
{
    // The accepting case must come last: it leaves the key in the store, and the two before it
    // expect the key to be absent.
    struct Case {
        int id;
        int kind;
        bool stored;
        bool heading;
    } cases[] = {
        {IDC_HK_ONCE, SPRK_ANSWERED, false, false},
        {IDCANCEL, SPRK_USER_ABORT, false, true},
        {IDC_HK_ACCEPT, SPRK_ANSWERED, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Seen seen;
        SeatPromptResult r = answer(c.id, c.heading, &seen);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(seen.caption, "Vantu Larimon Security Alert");
        EXPECT_EQ(seen.heading_shown, c.heading);
        // Here 0 means that the stored key matches and 1 that none is stored for the host.
        EXPECT_EQ(check_stored_host_key("example.org", 22, "ssh-ed25519", "0x1234,0x5678"),
                  c.stored ? 0 : 1);
    }
}

// The question names the host as the settings hold it, in the ANSI code page.
TEST_F(HostKeyQuestion, ShowsAnsiTextAsAnsi)
{
    // What the byte 0xE9 means depends on the system's ANSI code page. Under UTF-8 it is an
    // incomplete sequence and converts to U+FFFD, so there is no character to look for.
    wchar_t e_acute = 0;
    if (MultiByteToWideChar(CP_ACP, 0, "\xe9", 1, &e_acute, 1) != 1 || e_acute == 0xFFFD) {
        VT_MISSING("an ANSI code page with a character at 0xE9");
        return;
    }
    // The dot ends the hex escape; a hex digit in its place would be taken into the character
    // code.
    emphasis = "caf\xe9.example.org";
    Seen seen;
    answer(IDC_HK_ONCE, false, &seen);
    EXPECT_NE(seen.text.find(std::wstring(L"caf") + e_acute + L".example.org (port 22)"),
              std::wstring::npos);
}

// One message box as the code under test asked for it. The strings are copies, so they stay valid
// after the call.
struct Box {
    std::wstring text, caption;
    unsigned style;
};
// The answerer is a plain function and carries no state, so the recorded boxes and the answer to
// give are shared through these two variables.
std::vector<Box> boxes;
int box_answer;

int answerer(const wchar_t *text, const wchar_t *caption, unsigned style)
{
    boxes.push_back({text, caption, style});
    return box_answer;
}

TEST(WinQuestions, WeakCryptoAndLogFileAnswers)
{
    // From here on message boxes are answered by the function above instead of waiting for a user;
    // the last line of the test takes it out again.
    message_box_set_answerer(answerer);
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_TITLE, "Vantu Larimon Security Alert");
    dialog_text_append(dt, DT_PARAGRAPH, "The first cipher is below the threshold:");
    dialog_text_append(dt, DT_EMPHASIS, "arcfour");
    dialog_text_append(dt, DT_ABANDONED, "Connection abandoned.");
    dialog_text_append(dt, DT_QUESTION, "Continue with connection?");
    struct {
        int button, kind;
    } weak[] = {{IDYES, SPRK_ANSWERED}, {IDNO, SPRK_USER_ABORT}};
    for (auto &c : weak) {
        boxes.clear();
        box_answer = c.button;
        EXPECT_EQ(win_confirm_weak_crypto(nullptr, dt, nullptr, nullptr).kind, c.kind);
        ASSERT_EQ(boxes.size(), 1u);
        // The comparison is exact: neither the abandoned text nor the question text may appear in
        // the box.
        EXPECT_EQ(boxes[0].text,
                  L"The first cipher is below the threshold:\r\n\r\narcfour");
        EXPECT_EQ(boxes[0].caption, L"Vantu Larimon Security Alert");
        EXPECT_EQ(boxes[0].style & MB_TYPEMASK, static_cast<unsigned>(MB_YESNO));
        // The second button of a Yes/No box is No, so pressing Enter does not accept the weak
        // algorithm.
        EXPECT_EQ(boxes[0].style & MB_DEFMASK, static_cast<unsigned>(MB_DEFBUTTON2));
    }
    dialog_text_free(dt);

    Filename *fn = filename_from_str("C:\\logs\\session.log");
    struct {
        // IDCLOSE stands for an answer that is none of the three buttons and must give the same 0
        // as Cancel.
        int button, result;
    } logq[] = {{IDYES, 2}, {IDNO, 1}, {IDCANCEL, 0}, {IDCLOSE, 0}};
    for (auto &c : logq) {
        boxes.clear();
        box_answer = c.button;
        EXPECT_EQ(log_exists_box(nullptr, fn, nullptr, nullptr), c.result);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, L"Vantu Larimon Log to File");
        // rfind with position 0 can match only at the very start, so this tests the beginning of
        // the text and leaves the rest open.
        EXPECT_EQ(boxes[0].text.rfind(L"The session log file \"C:\\logs\\session.log\" already "
                                      L"exists.\n",
                                      0),
                  0u);
        EXPECT_EQ(boxes[0].style & MB_DEFMASK, static_cast<unsigned>(MB_DEFBUTTON3));
    }
    filename_free(fn);

    boxes.clear();
    box_answer = IDOK;
    old_keyfile_warning();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"Vantu Larimon Key File Warning");
    EXPECT_NE(boxes[0].text.find(L"Future versions of\nVantu Larimon may stop supporting"),
              std::wstring::npos);
    EXPECT_EQ(boxes[0].style & MB_TYPEMASK, static_cast<unsigned>(MB_OK));
    message_box_set_answerer(nullptr);
}

TEST(WinQuestions, PromptDescriptionsAndBuildInfo)
{
    const PromptDescriptions *d = win_seat_prompt_descriptions(nullptr);
    EXPECT_STREQ(d->accept_action, "press \"Accept\"");
    EXPECT_STREQ(d->connect_once_action, "press \"Connect Once\"");
    EXPECT_STREQ(d->cancel_action, "press \"Cancel\"");
    EXPECT_STREQ(d->cancel_action_sentence, "Pressing \"Cancel\"");
    // The weak-algorithm question is a Yes/No message box, so its wording names those buttons and
    // not the ones of the host-key dialog.
    EXPECT_STREQ(d->weak_accept_action, "press \"Yes\"");
    EXPECT_STREQ(d->weak_cancel_action, "press \"No\"");
    // The argument is put between the lines of the text; the returned string is the caller's to
    // free.
    char *info = build_info_text("|");
    std::string s = info;
    mem_free(info);
    EXPECT_EQ(s.rfind("Build platform: 64-bit x86 Windows|Compiler: ", 0), 0u);
    EXPECT_NE(s.find("|Source commit: "), std::string::npos);
}

TEST(WinAbout, ShowsNameVersionAndBuildInformation)
{
    std::string caption, text;
    std::atomic<bool> stop{false};
    // run_about_box blocks like the host-key question, so this thread reads the window and closes
    // it. The strings are compared only after the join.
    std::thread t([&] {
        while (!stop) {
            HWND w = FindWindowW(nullptr, L"About Vantu Larimon");
            if (w && IsWindowVisible(w)) {
                wchar_t buf[2000] = {};
                GetWindowTextW(w, buf, 2000);
                char out[4000];
                WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, sizeof out, nullptr, nullptr);
                caption = out;
                GetDlgItemTextW(w, 1002, buf, 2000);
                WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, sizeof out, nullptr, nullptr);
                text = out;
                PostMessageW(w, WM_COMMAND, IDOK, 0);
                return;
            }
            Sleep(20);
        }
    });
    run_about_box(nullptr);
    stop = true;
    t.join();
    EXPECT_EQ(caption, "About Vantu Larimon");
    EXPECT_EQ(text.rfind("Vantu Larimon\r\n\r\n", 0), 0u) << text;
    // The same build text, now joined with "\r\n", follows a blank line after the version.
    EXPECT_NE(text.find("\r\n\r\nBuild platform: 64-bit x86 Windows\r\nCompiler: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Source commit: "), std::string::npos);
}

}  // namespace
