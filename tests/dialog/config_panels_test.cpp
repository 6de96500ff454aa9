// The settings panels' handlers through the in-memory dialog: session, terminal, window,
// connection, proxy and protocol panels.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "utils/backend_info.h"
#include "utils/str.h"

namespace {

// Joins the gtest fixture to the box helpers, so each test starts with its own conf holding the
// loader's defaults and no box. A test has to call build() and then show() before it can touch a
// window.
struct Panels : ::testing::Test, ConfigBox {};

// Types text into numeric edit boxes and reads back the stored integer. Stored units differ from
// typed ones: seconds are kept times 1000 and stop bits times 2.
TEST_F(Panels, EditFormats)
{
    build();
    show("Terminal/Bell");
    control *n = find("Terminal/Bell", "Over-use means this many bells...");
    control *t = find("Terminal/Bell", "... in this many seconds");
    // Writing to the conf leaves the windows as they were, so the control is refreshed before its
    // text is read. The stored 2000 shows as "2".
    conf_set_int(c(), CONF_BellOverloadT, 2000);
    dlg_refresh(t, &fd->dp);
    EXPECT_EQ(text(t), "2");
    struct {
        control *ctrl;
        const char *typed;
        int key, stored;
    } cases[] = {
        {t, "0.5", CONF_BellOverloadT, 500},
        {t, "2.5", CONF_BellOverloadT, 2500},
        {t, "-0.0019", CONF_BellOverloadT, -1},  // toward zero
        {t, "1e300", CONF_BellOverloadT, INT_MAX},
        {t, "nonsense", CONF_BellOverloadT, 0},
        {n, "42 bells", CONF_BellOverloadN, 42},
        {n, "", CONF_BellOverloadN, 0},
        {n, "x7", CONF_BellOverloadN, 0},
        {n, "-12", CONF_BellOverloadN, -12},
        {n, "99999999999", CONF_BellOverloadN, INT_MAX},
    };
    // The scaled value is cut toward zero and held within int: -0.0019 gives -1.9 and stores -1,
    // while 1e300 stores INT_MAX. Plain integers read leading digits, so "42 bells" gives 42 and
    // "x7" gives 0.
    for (auto &k : cases) {
        fd->user_type(k.ctrl, k.typed);
        EXPECT_EQ(conf_get_int(c(), k.key), k.stored) << k.typed;
    }

    show("Connection/Serial");
    control *stop = find("Connection/Serial", "Stop bits");
    // Three half bits show as "1.5", and typing "2" stores 4.
    conf_set_int(c(), CONF_SerialStopHalfbits, 3);
    dlg_refresh(stop, &fd->dp);
    EXPECT_EQ(text(stop), "1.5");
    fd->user_type(stop, "2");
    EXPECT_EQ(conf_get_int(c(), CONF_SerialStopHalfbits), 4);

    show("Window/Behaviour");
    control *title = find("Window/Behaviour", "Window title:");
    // The two bytes C3 A9 are one accented letter in UTF-8, and both must come back unchanged.
    fd->user_type(title, "caf\xc3\xa9");
    EXPECT_STREQ(conf_get_str(c(), CONF_WinTitle), "caf\xc3\xa9");
}

// The label states the opposite of the stored flag, so the box is ticked when CONF_WinNameAlways
// is false.
TEST_F(Panels, InvertedCheckbox)
{
    build();
    for (bool always : {false, true}) {
        conf_set_bool(c(), CONF_WinNameAlways, always);
        show("Window/Behaviour");
        control *cb = find("Window/Behaviour", "Separate window and icon titles");
        EXPECT_EQ(checked(cb), !always);
        // The box was showing !always, so this flips it. The value expected next differs from the
        // one set at the top of the pass, which means a handler that stored nothing would fail in
        // both passes.
        fd->user_check(cb, always);
        EXPECT_EQ(conf_get_bool(c(), CONF_WinNameAlways), !always);
    }
}

TEST_F(Panels, RadioGroups)
{
    build();
    show("Session");
    control *close = find("Session", "Close window on exit:");
    // For this group the stored number and the button index agree: 1 checks button 1, and button 2
    // stores 2.
    conf_set_int(c(), CONF_CloseOnExit, 1);
    dlg_refresh(close, &fd->dp);
    EXPECT_EQ(checked_button(close), 1);
    fd->user_radio(close, 2);
    EXPECT_EQ(conf_get_int(c(), CONF_CloseOnExit), 2);

    show("Terminal/Keyboard");
    control *bs = find("Terminal/Keyboard", "The Backspace key");
    fd->user_radio(bs, 1);
    EXPECT_TRUE(conf_get_bool(c(), CONF_BackspaceIsDelete));
}

// X11AuthType 0 is a value profiles hold and the loader keeps; the group has no button for it.
TEST_F(Panels, StoredValueWithoutAButtonShowsNoneAndStays)
{
    build();
    conf_set_int(c(), CONF_X11AuthType, 0);
    show("Connection/SSH/X11");
    control *auth = find("Connection/SSH/X11", "Remote X11 authentication protocol");
    // checked_button() gives -1 when no button is checked. Showing the panel must leave the stored
    // 0 alone, since a mere look at the panel is not a choice.
    EXPECT_EQ(checked_button(auth), -1);
    EXPECT_EQ(conf_get_int(c(), CONF_X11AuthType), 0);
    // Here the index and the stored value are one apart: button 1 stores 2.
    fd->user_radio(auth, 1);
    EXPECT_EQ(conf_get_int(c(), CONF_X11AuthType), 2);
}

// The port follows the protocol only while it still holds the default of the protocol being left:
// 22 becomes 23 on the way from SSH to Telnet, but a typed 2222 stays.
TEST_F(Panels, ProtocolSwitchMovesADefaultPortOnly)
{
    build();
    conf_set_int(c(), CONF_Protocol, PROT_SSH);
    conf_set_int(c(), CONF_PortNumber, 22);
    show("Session");
    control *radio = find("Session", nullptr, CTRL_RADIO);
    control *list = find("Session", nullptr, CTRL_LISTBOX);
    control *port = find("Session", "Port");
    control *host = find("Session", "Host Name (or IP address)");
    ASSERT_EQ(radio->radio.nbuttons, 3);
    EXPECT_STREQ(radio->radio.buttons[0], "SSH");
    EXPECT_STREQ(radio->radio.buttons[1], "Serial");
    EXPECT_STREQ(radio->radio.buttons[2], "Other:");
    // The shortcuts are read as exactly three characters, one for each button, so the check does
    // not depend on a terminator.
    EXPECT_EQ(std::string(radio->radio.shortcuts, 3), "srt");
    EXPECT_EQ(rows(list), (std::vector<std::string>{"Telnet", "Rlogin", "SUPDUP", "Raw",
                                                    "Bare ssh-connection"}));
    EXPECT_EQ(checked_button(radio), 0);
    EXPECT_EQ(text(port), "22");

    fd->user_select(list, 0);  // Telnet
    EXPECT_EQ(conf_get_int(c(), CONF_Protocol), PROT_TELNET);
    EXPECT_EQ(conf_get_int(c(), CONF_PortNumber), 23);
    EXPECT_EQ(text(port), "23");
    // Picking a row in the list also moves the radio group to its third button, "Other:".
    EXPECT_EQ(checked_button(radio), 2);

    fd->user_radio(radio, 0);  // back to SSH
    EXPECT_EQ(conf_get_int(c(), CONF_PortNumber), 22);
    fd->user_type(port, "2222");
    fd->user_select(list, 1);  // Rlogin keeps the typed port
    EXPECT_EQ(conf_get_int(c(), CONF_Protocol), PROT_RLOGIN);
    EXPECT_EQ(conf_get_int(c(), CONF_PortNumber), 2222);

    // Other: takes the list's row.
    fd->user_radio(radio, 0);
    // Only the window's row is set here and no event is sent, so the protocol stays SSH until the
    // radio handler below reads the row.
    field(list).cursel = 3;  // Raw
    fd->user_radio(radio, 2);
    EXPECT_EQ(conf_get_int(c(), CONF_Protocol), PROT_RAW);

    // The serial values are put in the conf before the switch, because the switch is what refills
    // the two boxes from them.
    conf_set_str(c(), CONF_SerialLine, "COM3");
    conf_set_int(c(), CONF_SerialSpeed, 115200);
    fd->user_radio(radio, 1);
    // The host and port controls are reused for serial: their labels change, and from here on
    // typing into them writes the serial line and speed instead of the host name and port number.
    EXPECT_EQ(label_of(host).text, "Serial li&ne");
    EXPECT_EQ(label_of(port).text, "S&peed");
    EXPECT_EQ(text(host), "COM3");
    EXPECT_EQ(text(port), "115200");
    fd->user_type(port, "9600");
    EXPECT_EQ(conf_get_int(c(), CONF_SerialSpeed), 9600);
    fd->user_type(host, "COM4");
    EXPECT_STREQ(conf_get_str(c(), CONF_SerialLine), "COM4");
}

TEST_F(Panels, PortZeroShowsEmptyAndUnknownProtocolSelectsFirstRow)
{
    build();
    conf_set_int(c(), CONF_Protocol, PROT_RAW);
    conf_set_int(c(), CONF_PortNumber, 0);
    show("Session");
    EXPECT_EQ(text(find("Session", "Port")), "");
    control *list = find("Session", nullptr, CTRL_LISTBOX);
    // Raw is the fourth row of the list, hence index 3, and the radio group shows "Other:".
    EXPECT_EQ(cursel(list), 3);
    EXPECT_EQ(checked_button(find("Session", nullptr, CTRL_RADIO)), 2);
    // SSH has a radio button of its own and no row in the list, so a refresh falls back to row 0.
    conf_set_int(c(), CONF_Protocol, PROT_SSH);
    dlg_refresh(list, &fd->dp);
    EXPECT_EQ(cursel(list), 0);
}

// The number of logging choices depends on the protocol: three for Telnet and five for SSH.
TEST_F(Panels, LoggingRowsFollowTheProtocol)
{
    // The value 3 belongs to a choice that the Telnet box lacks. Unlike the X11 group above, this
    // one checks button 0 and also writes 0 back to the conf.
    conf_set_int(c(), CONF_LogType, 3);
    build(true, PROT_TELNET, 0);
    show("Session/Logging");
    control *lt = find("Session/Logging", "Session logging:");
    EXPECT_EQ(lt->radio.nbuttons, 3);
    EXPECT_EQ(checked_button(lt), 0);
    EXPECT_EQ(conf_get_int(c(), CONF_LogType), 0);
    EXPECT_EQ(ctrl_find_set(box, "Session/Logging", -1) >= 0, true);

    // Building again frees the earlier box with its controls, so the old lt pointer is dead and
    // has to be looked up again after show().
    build(true, PROT_SSH, 2);
    conf_set_int(c(), CONF_LogType, 4);
    show("Session/Logging");
    lt = find("Session/Logging", "Session logging:");
    EXPECT_EQ(lt->radio.nbuttons, 5);
    EXPECT_EQ(checked_button(lt), 4);
    fd->user_radio(lt, 3);
    EXPECT_EQ(conf_get_int(c(), CONF_LogType), 3);
    // The result is dropped on purpose: find() itself reports a test failure if the label is
    // absent.
    find("Session/Logging", "Omit session data");
}

TEST_F(Panels, ClipboardActionKeepsCustomText)
{
    build();
    // The value 3 has no row among the three offered. The list shows row 0 for it, yet the conf
    // keeps 3 until the user picks a row, so opening the panel loses nothing.
    conf_set_int(c(), CONF_MousePaste, 3);
    conf_set_int(c(), CONF_CtrlShiftIns, 2);
    show("Window/Selection");
    control *mp = find("Window/Selection", "Mouse paste action:");
    control *csi = find("Window/Selection", "{Ctrl,Shift} + Ins:");
    EXPECT_EQ(rows(mp), (std::vector<std::string>{"No action", "Last selected text",
                                                  "System clipboard"}));
    EXPECT_EQ(cursel(mp), 0);
    EXPECT_EQ(cursel(csi), 2);
    EXPECT_EQ(conf_get_int(c(), CONF_MousePaste), 3);
    fd->user_select(mp, 1);
    EXPECT_EQ(conf_get_int(c(), CONF_MousePaste), 1);
}

// The list has one row for each code from 0 to 127, while the table behind it also holds higher
// codes, such as the 200 checked here.
TEST_F(Panels, CharacterClasses)
{
    build();
    show("Window/Selection/Copy");
    control *list = find("Window/Selection/Copy", "Character classes:");
    control *edit = find("Window/Selection/Copy", "Set to class");
    control *set = find("Window/Selection/Copy", "Set");
    ASSERT_EQ(rows(list).size(), 128u);
    // A row is the code, its hex form, the character and the class, split by tabs. Code 32
    // therefore shows a space in the third column.
    EXPECT_EQ(rows(list)[32], "32\t(0x20)\t \t" + std::to_string(conf_get_int_int(c(), CONF_Wordness, 32)));
    // The old classes of a neighbour and of a code beyond the list are kept, to show that Set
    // changes the selected rows and leaves these two alone.
    int before_c = conf_get_int_int(c(), CONF_Wordness, 'C');
    int before_high = conf_get_int_int(c(), CONF_Wordness, 200);
    // Rows 65 and 66 are 'A' and 'B'. One click on Set has to apply the class to both.
    select_rows(list, {65, 66});
    field(edit).text = "2";
    fd->user_click(set);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Wordness, 'A'), 2);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Wordness, 'B'), 2);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Wordness, 'C'), before_c);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Wordness, 200), before_high);
    EXPECT_EQ(rows(list)[65], "65\t(0x41)\tA\t2");
    EXPECT_EQ(rows(list)[66], "66\t(0x42)\tB\t2");
}

// A colour takes three consecutive entries, at row * 3 plus 0, 1 or 2 for red, green and blue. Row
// 8 thus uses entries 24, 25 and 26.
TEST_F(Panels, Colours)
{
    build();
    show("Window/Colours");
    control *list = find("Window/Colours", "Select a colour to adjust:");
    control *red = find("Window/Colours", "Red");
    control *green = find("Window/Colours", "Green");
    control *modify = find("Window/Colours", "Modify");
    ASSERT_EQ(rows(list).size(), 22u);
    EXPECT_EQ(rows(list)[0], "Default Foreground");
    EXPECT_EQ(rows(list)[21], "ANSI White Bold");
    EXPECT_EQ(text(red), "");

    fd->user_type(red, "12");  // no colour selected: nothing stored
    fd->user_click(modify);
    EXPECT_EQ(fd->beeps, 1);
    EXPECT_FALSE(fd->dp.coloursel_wanted);

    // Sets the green entry of row 8, at 8 * 3 + 1 = 25, before the row is selected, since
    // selecting it is what fills the edit boxes.
    conf_set_int_int(c(), CONF_Colour, 8 * 3 + 1, 77);
    fd->user_select(list, 8);  // ANSI Red
    EXPECT_EQ(text(green), "77");
    // Typed components are held to 0..255: 300 stores 255 and -5 stores 0. Text that is not a
    // number stores 0.
    for (auto [typed, stored] : {std::pair{"300", 255}, {"-5", 0}, {"128", 128}, {"abc", 0}}) {
        fd->user_type(red, typed);
        EXPECT_EQ(conf_get_int_int(c(), CONF_Colour, 8 * 3), stored) << typed;
    }
    // Modify does not change the colour by itself. It raises a request with the current components
    // as the starting colour, and the answer arrives later as an event.
    fd->user_click(modify);
    EXPECT_TRUE(fd->dp.coloursel_wanted);
    EXPECT_EQ(fd->dp.coloursel_g, 77);
    // Plays the part of the colour picker: the reply goes into the dialog's fields first, then
    // EVENT_CALLBACK makes the handler store it and refresh the boxes.
    fd->dp.coloursel_ok = true;
    fd->dp.coloursel_r = 1;
    fd->dp.coloursel_g = 2;
    fd->dp.coloursel_b = 3;
    fd->send(modify, EVENT_CALLBACK);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Colour, 8 * 3 + 2), 3);
    EXPECT_EQ(text(green), "2");
    // Row -1 means no selection, which empties the component boxes.
    fd->user_select(list, -1);
    EXPECT_EQ(text(green), "");
}

// Kept at namespace scope because the callbacks below are lambdas without captures, as conversion
// to a plain function pointer requires.
const char *const fake_printers[] = {"Office Laser", "Label Printer"};

TEST_F(Panels, Printer)
{
    ConfigPlatform pl = {
        [](int *count) -> void * {
            *count = 2;
            // A pointer to const data does not convert to void *, so the const is cast away here
            // and put back by the name callback. The array is static, which is why the third
            // callback has nothing to release.
            return const_cast<char **>(fake_printers);
        },
        [](void *e, int i) { return static_cast<const char *const *>(e)[i]; },
        [](void *) {},
        nullptr,
    };
    config_set_platform(&pl);
    conf_set_str(c(), CONF_Printer, "Office Laser");
    build();
    show("Terminal");
    control *pr = find("Terminal", "Printer to send ANSI printer output to:");
    EXPECT_EQ(rows(pr), (std::vector<std::string>{"None (printing disabled)", "Office Laser",
                                                  "Label Printer"}));
    EXPECT_EQ(text(pr), "Office Laser");
    // The first row is a label, not a printer name: choosing it stores an empty string, while
    // other names are stored as they are.
    fd->user_type(pr, "None (printing disabled)");
    EXPECT_STREQ(conf_get_str(c(), CONF_Printer), "");
    fd->user_type(pr, "Label Printer");
    EXPECT_STREQ(conf_get_str(c(), CONF_Printer), "Label Printer");
    // pl is a local of this test, so the platform setting is taken back before it goes out of
    // scope.
    config_set_platform(nullptr);
}

// Two flags stand behind three buttons. With both set the NetHack button wins, and a click leaves
// at most one of them set.
TEST_F(Panels, NumericKeypad)
{
    build();
    show("Terminal/Keyboard");
    control *kp = find("Terminal/Keyboard", "Initial state of numeric keypad:");
    conf_set_bool(c(), CONF_ApplicationKeypad, true);
    conf_set_bool(c(), CONF_NetHackKeypad, true);
    dlg_refresh(kp, &fd->dp);
    EXPECT_EQ(checked_button(kp), 2);
    // Button 2 is already checked, but clicking it still matters: it clears the application flag
    // that was set beside the NetHack one.
    fd->user_radio(kp, 2);
    EXPECT_FALSE(conf_get_bool(c(), CONF_ApplicationKeypad));
    EXPECT_TRUE(conf_get_bool(c(), CONF_NetHackKeypad));
    fd->user_radio(kp, 1);
    EXPECT_TRUE(conf_get_bool(c(), CONF_ApplicationKeypad));
    EXPECT_FALSE(conf_get_bool(c(), CONF_NetHackKeypad));
    dlg_refresh(kp, &fd->dp);
    EXPECT_EQ(checked_button(kp), 1);
}

TEST_F(Panels, CodePageIsCanonicalised)
{
    build();
    conf_set_str(c(), CONF_LineCodePage, "iso-8859-1");
    show("Window/Translation");
    control *cp = find("Window/Translation", "Remote character set:");
    EXPECT_EQ(rows(cp).front(), "UTF-8");
    EXPECT_EQ(rows(cp).back(), "Use font encoding");
    EXPECT_EQ(text(cp), "ISO-8859-1:1998 (Latin-1, West Europe)");
    // Showing the panel rewrites the stored short name to the full one, so here a refresh does
    // change the conf. Typed names are treated alike, and an unknown one stores an empty string.
    EXPECT_STREQ(conf_get_str(c(), CONF_LineCodePage), "ISO-8859-1:1998 (Latin-1, West Europe)");
    fd->user_type(cp, "koi8-r");
    EXPECT_STREQ(conf_get_str(c(), CONF_LineCodePage), "KOI8-R");
    fd->user_type(cp, "no such code page");
    EXPECT_STREQ(conf_get_str(c(), CONF_LineCodePage), "");
}

TEST_F(Panels, EnvironmentList)
{
    build();
    show("Connection/Data");
    control *var = find("Connection/Data", "Variable");
    control *val = find("Connection/Data", "Value");
    control *add = find("Connection/Data", "Add");
    control *rem = find("Connection/Data", "Remove");
    control *list = find("Connection/Data", nullptr, CTRL_LISTBOX);
    // Fills both boxes without sending events, then clicks Add, so the button's handler is the one
    // that reads them.
    auto add_var = [&](const char *n, const char *v) {
        field(var).text = n;
        field(val).text = v;
        fd->user_click(add);
    };
    add_var("TERM", "xterm");
    add_var("LANG", "C");
    add_var("TERM", "vt100");
    // The second TERM replaced the first, since a name is a key. Rows come out in key order and
    // not in the order of adding.
    EXPECT_EQ(rows(list), (std::vector<std::string>{"LANG\tC", "TERM\tvt100"}));
    EXPECT_EQ(text(var), "");
    // Both a name and a value are needed. Each of these attempts beeps and adds no row, and the
    // beep count runs on through the test.
    add_var("", "x");
    add_var("X", "");
    EXPECT_EQ(fd->beeps, 2);
    fd->user_click(rem);  // nothing selected
    EXPECT_EQ(fd->beeps, 3);

    // Row 1 is TERM. Remove puts the pair back into the boxes, so a click on Add with nothing
    // retyped restores it.
    field(list).cursel = 1;
    fd->user_click(rem);
    EXPECT_EQ(rows(list), (std::vector<std::string>{"LANG\tC"}));
    EXPECT_EQ(text(var), "TERM");
    EXPECT_EQ(text(val), "vt100");
    fd->user_click(add);
    EXPECT_STREQ(conf_get_str_str(c(), CONF_Environment, "TERM"), "vt100");
}

TEST_F(Panels, ProxyTypeList)
{
    build();
    // Method 5 is the local command, which the list leaves out by default. Row 0 is shown for it
    // and the stored 5 is kept.
    conf_set_int(c(), CONF_ProxyMethod, 5);
    show("Connection/Proxy");
    control *pt = find("Connection/Proxy", "Proxy type:");
    std::vector<std::string> want = {"None", "SOCKS 5", "SOCKS 4", "HTTP CONNECT",
                                     "SSH to proxy and use port forwarding",
                                     "SSH to proxy and execute a command",
                                     "SSH to proxy and invoke a subsystem",
                                     "'Telnet' (send an ad-hoc command)"};
    EXPECT_EQ(rows(pt), want);
    EXPECT_EQ(cursel(pt), 0);
    EXPECT_EQ(conf_get_int(c(), CONF_ProxyMethod), 5);

    pt->context = ctrl_ctx_int(1);  // the platform runs local proxy commands
    dlg_refresh(pt, &fd->dp);
    // The new row goes in before the last one, at index 7, and pushes 'Telnet' to index 8. The
    // stored 5 now finds its row there.
    want.insert(want.end() - 1, "Local (run a subprogram to connect)");
    EXPECT_EQ(rows(pt), want);
    EXPECT_EQ(cursel(pt), 7);
    // Row numbers are not the stored values: row 1, SOCKS 5, stores 2.
    fd->user_select(pt, 1);
    EXPECT_EQ(conf_get_int(c(), CONF_ProxyMethod), 2);

    control *pw = find("Connection/Proxy", "Password");
    EXPECT_TRUE(field(pw).style & LW_ES_PASSWORD);
    fd->user_type(pw, "s3cret");
    EXPECT_STREQ(conf_get_str(c(), CONF_ProxyPassword), "s3cret");
}

TEST_F(Panels, SerialListsFollowTheMasks)
{
    build();
    conf_set_int(c(), CONF_SerialFlowControl, 3);
    conf_set_int(c(), CONF_SerialParity, 4);
    show("Connection/Serial");
    control *flow = find("Connection/Serial", "Flow control");
    control *par = find("Connection/Serial", "Parity");
    EXPECT_EQ(rows(par), (std::vector<std::string>{"None", "Odd", "Even", "Mark", "Space"}));
    EXPECT_EQ(cursel(par), 4);
    EXPECT_EQ(cursel(flow), 3);
    // Bit n of the mask allows value n, so 0x7 allows 0, 1 and 2 and takes away the stored 3. This
    // list then writes 0 back, unlike the proxy list, which keeps a value it cannot show.
    flow->context = ctrl_ctx_int(0x7);  // no DSR/DTR
    dlg_refresh(flow, &fd->dp);
    EXPECT_EQ(rows(flow), (std::vector<std::string>{"None", "XON/XOFF", "RTS/CTS"}));
    EXPECT_EQ(cursel(flow), 0);
    EXPECT_EQ(conf_get_int(c(), CONF_SerialFlowControl), 0);
    fd->user_select(flow, 2);
    EXPECT_EQ(conf_get_int(c(), CONF_SerialFlowControl), 2);
    fd->user_select(flow, -1);
    EXPECT_EQ(conf_get_int(c(), CONF_SerialFlowControl), 0);
}

TEST_F(Panels, TelnetPanelMidSessionHasOnlyTheCheckboxes)
{
    // controls() walks the box and not the windows, so the panel can be checked without show().
    build(true, PROT_TELNET, 0);
    std::vector<int> kinds;
    for (control *k : controls("Connection/Telnet"))
        kinds.push_back(k->type);
    EXPECT_EQ(kinds, (std::vector<int>{CTRL_CHECKBOX, CTRL_CHECKBOX}));
    build();
    show("Connection/Telnet");
    control *pt = find("Connection/Telnet", "Telnet negotiation mode:");
    fd->user_radio(pt, 0);
    EXPECT_TRUE(conf_get_bool(c(), CONF_PassiveTelnet));
}

TEST_F(Panels, SessionPanelOrderAndUserName)
{
    build();
    std::vector<std::string> names;
    // Passing the last index back in continues the search after it. A set without a name is
    // recorded as "(title)" so that its place in the order is checked too.
    for (int i = ctrl_find_set(box, "Session", -1); i >= 0; i = ctrl_find_set(box, "Session", i))
        names.push_back(box->ctrlsets[i]->boxname ? box->ctrlsets[i]->boxname : "(title)");
    EXPECT_EQ(names, (std::vector<std::string>{"(title)", "hostport", "otheropts"}));
    control *u = find("Connection/Data", "When username is not specified:");
    // The search from position 0 is a starts-with test, because the user name inside the
    // parentheses depends on the machine.
    EXPECT_EQ(std::string(u->radio.buttons[1]).rfind("Use system username (", 0), 0u);
}

}  // namespace
