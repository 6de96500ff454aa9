// The hop editor: every field of one hop, its forwardings, a live preview of the tool's command
// line, the checks on OK and the import of a pasted command. It edits a deep copy of the hop.
#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include "tunnel-manager/hop_editor.h"
#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_import.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

namespace {

constexpr wchar_t MONOFONT_PROP[] = L"monofont";
// Limit in UTF-16 units for each forwarding text, applied before the texts are checked.
constexpr size_t FIELD_READ_MAX = 255;
// The order is fixed: the combo box index, type_index and LIST_TYPES all count 0 local, 1 remote,
// 2 dynamic.
constexpr const wchar_t *TYPE_NAMES[] = {L"Local (-L)", L"Remote (-R)", L"Dynamic SOCKS (-D)"};
constexpr const wchar_t *LIST_TYPES[] = {L"Local", L"Remote", L"Dynamic"};
struct Column {
    const wchar_t *title;
    int width;
};
// Widths are in dialog units; on_init turns them into pixels.
constexpr Column FORWARD_COLUMNS[] = {
    {L"Type", 46}, {L"Listen", 70}, {L"Destination", 120}, {L"Comment", 122}};

// State of one open editor. The dialog changes only the copy, and hop_edit_dialog puts it into the
// tunnel after OK. The index may equal the tunnel's hop count, which means a new hop at the end.
// While filling is set, change notifications must not read the fields back.
struct HopDialog {
    Tunnel *tunnel;
    int index;
    Hop copy;
    bool filling;
    HWND dlg;
};

HWND ctl(HopDialog *d, int id)
{
    return GetDlgItem(d->dlg, id);
}

std::u16string field(HopDialog *d, int id)
{
    return window_text(ctl(d, id));
}

void set_field(HopDialog *d, int id, const std::u16string &text)
{
    window_set_text(ctl(d, id), text);
}

void cue(HopDialog *d, int id, const wchar_t *text)
{
    SendMessageW(ctl(d, id), EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(text));
}

void read_into(HopDialog *d, int id, char16_t *dst, size_t size)
{
    std::u16string s = field(d, id);
    text_copy(dst, text_trimmed(s), size);
}

// Zero and negative numbers count as not set and give an empty field, so that the field's cue text
// can show.
std::u16string number_text(int v)
{
    return v > 0 ? text_number(v) : std::u16string();
}

// Whatever is neither remote nor dynamic counts as local.
int type_index(const Forward &f)
{
    return f.type == ForwardType::Remote ? 1 : f.type == ForwardType::Dynamic ? 2 : 0;
}

// The search starts before the first row and gives -1 when no row is selected.
int selected_forward(HopDialog *d)
{
    return static_cast<int>(SendMessageW(ctl(d, IDC_FWD_LIST), LVM_GETNEXTITEM,
                                         static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void focus_field(HopDialog *d, int id)
{
    SetFocus(ctl(d, id));
    SendMessageW(ctl(d, id), EM_SETSEL, 0, -1);
}

// Copies the fields into the hop copy, but not the forwardings: those change in the copy only
// through the Add, Update, Remove and import actions and the question in hop_dialog_validate.
void hop_dialog_read(HopDialog *d)
{
    Hop &h = d->copy;
    read_into(d, IDC_HOP_NAME, h.name, TEXT_SHORT);
    // The first hop has no previous one, so its button state is ignored.
    h.via_previous = d->index > 0 && IsDlgButtonChecked(d->dlg, IDC_HOP_VIA) == BST_CHECKED;
    h.jump_port = text_to_int(text_trimmed(field(d, IDC_HOP_JUMP)));
    read_into(d, IDC_HOP_PROFILE, h.profile, TEXT_LONG);
    read_into(d, IDC_HOP_HOST, h.host, TEXT_SHORT);
    h.port = text_to_int(text_trimmed(field(d, IDC_HOP_PORT)));
    read_into(d, IDC_HOP_USER, h.user, TEXT_SHORT);
    read_into(d, IDC_HOP_KEY, h.key_file, TEXT_LONG);
    read_into(d, IDC_HOP_EXTRA, h.extra, TEXT_LONG);
}

// Works from the controls' present state, so it must run after each change of the route, the
// forwarding type or the selected row.
void hop_dialog_enable(HopDialog *d)
{
    bool via_allowed = d->index > 0;
    bool via = via_allowed && IsDlgButtonChecked(d->dlg, IDC_HOP_VIA) == BST_CHECKED;
    EnableWindow(ctl(d, IDC_HOP_VIA), via_allowed);
    EnableWindow(ctl(d, IDC_HOP_JUMP), via);
    EnableWindow(ctl(d, IDC_HOP_JUMP_LABEL), via);
    int type = static_cast<int>(SendMessageW(ctl(d, IDC_FWD_TYPE), CB_GETCURSEL, 0, 0));
    // A dynamic forwarding, index 2, has no fixed destination.
    EnableWindow(ctl(d, IDC_FWD_DEST), type != 2);
    bool row = selected_forward(d) >= 0;
    EnableWindow(ctl(d, IDC_FWD_UPDATE), row);
    EnableWindow(ctl(d, IDC_FWD_REMOVE), row);
}

// Uses the profile path in the copy, not the one in the field, so hop_dialog_read has to run first
// when the field has changed. The cue texts show where an empty field gets its value from.
void hop_dialog_profile_summary(HopDialog *d)
{
    const Hop &h = d->copy;
    if (!h.profile[0]) {
        set_field(d, IDC_HOP_SUMMARY, u"");
        cue(d, IDC_HOP_HOST, L"");
        cue(d, IDC_HOP_USER, L"");
        cue(d, IDC_HOP_PORT, L"22");
        return;
    }
    ProfileTarget p;
    if (profile_read(h.profile, &p)) {
        // A profile port below 1 is shown as the default port.
        std::u16string s = u"From the profile: host " +
                           std::u16string(p.host[0] ? p.host : u"(none)") + u", port " +
                           text_number(p.port < 1 ? PORT_DEFAULT : p.port);
        if (p.user[0])
            s += u", user " + std::u16string(p.user);
        set_field(d, IDC_HOP_SUMMARY, s);
        cue(d, IDC_HOP_HOST, L"(from the profile)");
        cue(d, IDC_HOP_USER, L"(from the profile)");
        cue(d, IDC_HOP_PORT, L"");
        return;
    }
    set_field(d, IDC_HOP_SUMMARY, u"(profile file not found)");
    cue(d, IDC_HOP_HOST, L"");
    cue(d, IDC_HOP_USER, L"");
    cue(d, IDC_HOP_PORT, L"");
}

// Reads the fields and builds the command from a scratch tunnel, since hop_command_preview needs
// the whole tunnel with the edited hop in its place. The real tunnel stays as it is until OK.
void hop_dialog_preview(HopDialog *d)
{
    // Setting the first field during a fill already sends a change notice. Reading back at that
    // point would overwrite the rest of the copy with fields not yet filled.
    if (d->filling)
        return;
    hop_dialog_read(d);
    Tunnel *scratch = new Tunnel;
    tunnel_init(scratch);
    tunnel_copy(scratch, d->tunnel);
    // An existing slot is released before the edited hop goes in; a new hop extends the count
    // instead, so index 2 in a tunnel of two hops makes it 3.
    if (d->index < scratch->hop_count)
        hop_free(&scratch->hops[d->index]);
    else
        scratch->hop_count = d->index + 1;
    hop_copy(&scratch->hops[d->index], &d->copy);
    Hop &h = scratch->hops[d->index];
    // The default goes into the scratch hop only, so the copy keeps what the user entered.
    if (h.via_previous && h.jump_port < 1)
        h.jump_port = JUMP_PORT_DEFAULT;
    char16_t line[HOP_ARGS_SIZE + TEXT_LONG];
    constexpr size_t line_size = sizeof line / sizeof line[0];
    std::u16string text;
    // On failure the buffer holds the reason instead of a command, which is shown in brackets.
    if (hop_command_preview(scratch, d->index, line, line_size))
        text = line;
    else
        text = u"(" + std::u16string(line) + u")";
    // The previous hop's tool opens the port for this one. The index counts from 0 and the text
    // from 1, so for index 2, shown as hop 3, the text names hop 2.
    if (h.via_previous && d->index > 0) {
        char16_t host[TEXT_SHORT];
        int port = 0;
        hop_effective_target(&h, host, TEXT_SHORT, &port, nullptr, 0);
        text += u"\r\nHop " + text_number(d->index) + u" additionally gets: -L 127.0.0.1:" +
                text_number(h.jump_port) + u":" + (host[0] ? host : u"?") + u":" +
                text_number(port) + u" (this hop starts when that port is listening)";
    }
    set_field(d, IDC_HOP_PREVIEW, text);
    tunnel_free(scratch);
    delete scratch;
}

// Rebuilds the list so that row i is forwards[i], which the Update and Remove buttons and the
// selection handler rely on. A select value out of range, such as -1, leaves no row selected.
void forward_list_fill(HopDialog *d, int select)
{
    HWND list = ctl(d, IDC_FWD_LIST);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (int i = 0; i < d->copy.forward_count; i++) {
        const Forward &f = d->copy.forwards[i];
        LVITEMW it = {};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = const_cast<wchar_t *>(LIST_TYPES[type_index(f)]);
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
        const char16_t *cells[] = {f.listen,
                                   f.type == ForwardType::Dynamic ? u"(SOCKS proxy)" : f.destination,
                                   f.comment};
        for (int c = 0; c < 3; c++) {
            LVITEMW sub = {};
            sub.iSubItem = c + 1;
            sub.pszText = const_cast<wchar_t *>(W(cells[c]));
            SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&sub));
        }
    }
    // Selecting the row raises LVN_ITEMCHANGED, which in turn loads the forwarding into the fields
    // below the list.
    if (select >= 0 && select < d->copy.forward_count) {
        LVITEMW it = {};
        it.stateMask = it.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, select, reinterpret_cast<LPARAM>(&it));
        SendMessageW(list, LVM_ENSUREVISIBLE, select, FALSE);
    }
}

// Builds a forwarding from the fields below the list. With silent set, a problem only gives false;
// otherwise the user gets the message and the focus moves to the field at fault.
bool forward_from_fields(HopDialog *d, bool silent, Forward *out)
{
    int type = static_cast<int>(SendMessageW(ctl(d, IDC_FWD_TYPE), CB_GETCURSEL, 0, 0));
    auto cut = [](std::u16string s) {
        if (s.size() > FIELD_READ_MAX)
            s.resize(FIELD_READ_MAX);
        return s;
    };
    std::u16string listen = cut(field(d, IDC_FWD_LISTEN)), dest = cut(field(d, IDC_FWD_DEST)),
                   comment = cut(field(d, IDC_FWD_COMMENT));
    HopProblem p{};
    if (forward_from_texts(type, listen.c_str(), dest.c_str(), comment.c_str(), out, &p))
        return true;
    if (!silent) {
        window_message(d->dlg, p.message, MB_ICONWARNING | MB_OK);
        focus_field(d, p.field == HopField::Listen ? IDC_FWD_LISTEN : IDC_FWD_DEST);
    }
    return false;
}

// Setting the combo box from code sends no CBN_SELCHANGE, so the callers run hop_dialog_enable
// afterwards to bring the destination field in line with the type.
void forward_to_fields(HopDialog *d, const Forward &f)
{
    SendMessageW(ctl(d, IDC_FWD_TYPE), CB_SETCURSEL, type_index(f), 0);
    set_field(d, IDC_FWD_LISTEN, f.listen);
    set_field(d, IDC_FWD_DEST, f.destination);
    set_field(d, IDC_FWD_COMMENT, f.comment);
}

// Shows the copy in the controls. The steps after the flag is cleared depend on that order,
// because hop_dialog_preview returns at once while filling is set.
void hop_dialog_fill(HopDialog *d)
{
    d->filling = true;
    const Hop &h = d->copy;
    set_field(d, IDC_HOP_NAME, h.name);
    bool via = h.via_previous && d->index > 0;
    CheckRadioButton(d->dlg, IDC_HOP_DIRECT, IDC_HOP_VIA, via ? IDC_HOP_VIA : IDC_HOP_DIRECT);
    set_field(d, IDC_HOP_JUMP, number_text(h.jump_port));
    set_field(d, IDC_HOP_PROFILE, h.profile);
    set_field(d, IDC_HOP_HOST, h.host);
    set_field(d, IDC_HOP_PORT, number_text(h.port));
    set_field(d, IDC_HOP_USER, h.user);
    set_field(d, IDC_HOP_KEY, h.key_file);
    set_field(d, IDC_HOP_EXTRA, h.extra);
    forward_list_fill(d, -1);
    d->filling = false;
    hop_dialog_profile_summary(d);
    hop_dialog_enable(d);
    hop_dialog_preview(d);
}

// Gives 0 for a field without a control here, in which case the focus stays where it is.
int field_control(HopField f)
{
    switch (f) {
    case HopField::Name:
        return IDC_HOP_NAME;
    case HopField::Host:
        return IDC_HOP_HOST;
    case HopField::Port:
        return IDC_HOP_PORT;
    case HopField::JumpPort:
        return IDC_HOP_JUMP;
    case HopField::Listen:
        return IDC_FWD_LISTEN;
    case HopField::Destination:
        return IDC_FWD_DEST;
    default:
        return 0;
    }
}

// Expects the copy to be up to date, so the OK branch calls hop_dialog_read first. May add a
// forwarding to the copy even when a later check then refuses the hop.
bool hop_dialog_validate(HopDialog *d)
{
    if (!text_trimmed(field(d, IDC_FWD_LISTEN)).empty()) {
        Forward f;
        // Clicking a row loads it into these fields, so texts that match a forwarding already in
        // the list are not asked about.
        bool same = forward_from_fields(d, true, &f) && hop_has_forward(&d->copy, &f);
        if (!same) {
            int answer = window_message(
                d->dlg,
                u"The forwarding in the fields below the list has not been added.\n\nAdd it now?",
                MB_ICONQUESTION | MB_YESNOCANCEL);
            if (answer == IDCANCEL)
                return false;
            if (answer == IDYES) {
                // The earlier attempt was silent; this one tells the user what is wrong and keeps
                // the dialog open.
                if (!forward_from_fields(d, false, &f))
                    return false;
                hop_add_forward(&d->copy, &f);
                forward_list_fill(d, d->copy.forward_count - 1);
            }
        }
    }
    // The checks reach the file system and the user only through these callbacks. The lambdas
    // capture nothing, as plain function pointers need, so the dialog travels in ctx.
    HopCheckOps ops = {
        .file_exists = [](void *, const char16_t *path) {
            return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES;
        },
        .ask = [](void *ctx, HopQuestion q) {
            return window_message(static_cast<HopDialog *>(ctx)->dlg, hop_question_text(q),
                                  MB_ICONWARNING | MB_YESNO) == IDYES;
        },
        .ctx = d,
    };
    // The copy holds the port only as a number, so the text as typed is passed along as well.
    std::u16string port_text = field(d, IDC_HOP_PORT);
    HopProblem p{};
    if (hop_validate(d->tunnel, d->index, &d->copy, port_text.c_str(), &ops, &p))
        return true;
    if (!p.message.empty()) {
        window_message(d->dlg, p.message, MB_ICONWARNING | MB_OK);
        if (int id = field_control(p.field))
            focus_field(d, id);
    }
    return false;
}

// Replaces the copy with a hop made from the pasted command, including its forwardings. The name,
// the route and the jump port are kept from the dialog. A command without a host changes nothing.
void hop_dialog_import(HopDialog *d)
{
    std::u16string text;
    if (!import_dialog(d->dlg, &text))
        return;
    Hop fresh;
    hop_init(&fresh);
    if (!import_command(&fresh, text.c_str())) {
        window_message(d->dlg, u"No host name found in the command line.", MB_ICONWARNING | MB_OK);
        hop_free(&fresh);
        return;
    }
    // Picks up what the user has typed, so that the three values kept below are the current ones.
    hop_dialog_read(d);
    text_copy(fresh.name, d->copy.name, TEXT_SHORT);
    fresh.via_previous = d->copy.via_previous;
    fresh.jump_port = d->copy.jump_port;
    std::u16string info = hop_import_localhost(d->index, &fresh);
    if (!info.empty())
        window_message(d->dlg, info, MB_ICONINFORMATION | MB_OK);
    hop_free(&d->copy);
    // A plain struct copy: what fresh holds now belongs to the dialog's copy, so only the old
    // contents are freed.
    d->copy = fresh;
    hop_dialog_fill(d);
}

// Prepares the columns, types and cue texts before hop_dialog_fill, which needs the columns and
// the combo box entries in place.
void on_init(HopDialog *d)
{
    window_set_text(d->dlg, u"Hop " + text_number(d->index + 1));
    HWND list = ctl(d, IDC_FWD_LIST);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                 LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (int c = 0; c < 4; c++) {
        RECT r = {0, 0, FORWARD_COLUMNS[c].width, 0};
        // Converts dialog units to pixels for the dialog's font, so the columns scale with it.
        MapDialogRect(d->dlg, &r);
        LVCOLUMNW col = {};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        col.pszText = const_cast<wchar_t *>(FORWARD_COLUMNS[c].title);
        col.cx = r.right;
        col.iSubItem = c;
        SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&col));
    }
    for (const wchar_t *name : TYPE_NAMES)
        SendMessageW(ctl(d, IDC_FWD_TYPE), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    SendMessageW(ctl(d, IDC_FWD_TYPE), CB_SETCURSEL, 0, 0);
    cue(d, IDC_FWD_LISTEN, L"3320");
    cue(d, IDC_FWD_DEST, L"127.0.0.1:3306");
    cue(d, IDC_HOP_EXTRA, L"e.g. -C   (compression)");
    HDC dc = GetDC(d->dlg);
    // Eight points in pixels: at 96 dpi, 8 * 96 / 72 rounds to 11. The minus sign asks for that
    // character height rather than the cell height.
    int height = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(d->dlg, dc);
    HFONT mono = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             FIXED_PITCH | FF_MODERN, L"Consolas");
    // The preview control does not take ownership of the font, so it is kept here for WM_DESTROY
    // to delete.
    SetPropW(d->dlg, MONOFONT_PROP, mono);
    SendMessageW(ctl(d, IDC_HOP_PREVIEW), WM_SETFONT, reinterpret_cast<WPARAM>(mono), FALSE);
    hop_dialog_fill(d);
    // A hop that already has a host or a profile starts at its name; an empty one starts at the
    // host.
    SetFocus(ctl(d, d->copy.host[0] || d->copy.profile[0] ? IDC_HOP_NAME : IDC_HOP_HOST));
}

void on_command(HopDialog *d, int id, int code)
{
    switch (id) {
    case IDC_HOP_DIRECT:
    case IDC_HOP_VIA:
        if (code != BN_CLICKED)
            return;
        // Suggests a port only if the field is empty. Index 1 gets JUMP_PORT_DEFAULT and index 2
        // one more, so the suggestions for different hops of a tunnel do not collide.
        if (id == IDC_HOP_VIA && IsDlgButtonChecked(d->dlg, IDC_HOP_VIA) == BST_CHECKED &&
            text_trimmed(field(d, IDC_HOP_JUMP)).empty())
            set_field(d, IDC_HOP_JUMP, text_number(JUMP_PORT_DEFAULT - 1 + d->index));
        hop_dialog_enable(d);
        hop_dialog_preview(d);
        return;
    case IDC_HOP_NAME:
    case IDC_HOP_JUMP:
    case IDC_HOP_HOST:
    case IDC_HOP_PORT:
    case IDC_HOP_USER:
    case IDC_HOP_KEY:
    case IDC_HOP_EXTRA:
        if (code == EN_CHANGE)
            hop_dialog_preview(d);
        return;
    case IDC_HOP_PROFILE:
        // Without the filling test, the read would take half-filled fields into the copy, as in
        // hop_dialog_preview.
        if (code == EN_CHANGE && !d->filling) {
            hop_dialog_read(d);
            hop_dialog_profile_summary(d);
            hop_dialog_preview(d);
        }
        return;
    case IDC_HOP_PROFILE_BROWSE:
    case IDC_HOP_KEY_BROWSE: {
        bool profile = id == IDC_HOP_PROFILE_BROWSE;
        int target = profile ? IDC_HOP_PROFILE : IDC_HOP_KEY;
        std::u16string chosen;
        // Changing the field raises its own EN_CHANGE, so the summary and the preview follow
        // without a call here.
        if (file_dialog(d->dlg, false, std::u16string(text_trimmed(field(d, target))),
                        profile ? L"Session profiles (*.vantu)\0*.vantu\0All files (*.*)\0*.*\0"
                                : L"Vantu private keys (*.vkf)\0*.vkf\0All files (*.*)\0*.*\0",
                        profile ? L"vantu" : L"vkf", &chosen))
            set_field(d, target, chosen);
        return;
    }
    case IDC_HOP_PROFILE_CLEAR:
        set_field(d, IDC_HOP_PROFILE, u"");
        return;
    // No new preview is needed: the type belongs to the copy only once the forwarding is added or
    // updated.
    case IDC_FWD_TYPE:
        if (code == CBN_SELCHANGE)
            hop_dialog_enable(d);
        return;
    case IDC_FWD_ADD: {
        Forward f;
        if (!forward_from_fields(d, false, &f))
            return;
        hop_add_forward(&d->copy, &f);
        // No row is selected and the fields are emptied below, ready for the next forwarding;
        // empty fields also keep the question in hop_dialog_validate from coming up.
        forward_list_fill(d, -1);
        set_field(d, IDC_FWD_LISTEN, u"");
        set_field(d, IDC_FWD_DEST, u"");
        set_field(d, IDC_FWD_COMMENT, u"");
        SetFocus(ctl(d, IDC_FWD_LISTEN));
        hop_dialog_enable(d);
        hop_dialog_preview(d);
        return;
    }
    case IDC_FWD_UPDATE: {
        int row = selected_forward(d);
        Forward f;
        if (row < 0 || !forward_from_fields(d, false, &f))
            return;
        d->copy.forwards[row] = f;
        forward_list_fill(d, row);
        hop_dialog_preview(d);
        return;
    }
    case IDC_FWD_REMOVE: {
        int row = selected_forward(d);
        if (row < 0)
            return;
        forward_to_fields(d, d->copy.forwards[row]);
        hop_remove_forward(&d->copy, row);
        // The row that moves up is selected, or else the new last one. Of three rows, removing row
        // 1 or row 2 selects row 1; removing the only row gives -1, so none.
        forward_list_fill(d, row < d->copy.forward_count ? row : d->copy.forward_count - 1);
        hop_dialog_enable(d);
        hop_dialog_preview(d);
        return;
    }
    case IDC_HOP_IMPORT:
        hop_dialog_import(d);
        return;
    case IDOK:
        hop_dialog_read(d);
        if (hop_dialog_validate(d))
            EndDialog(d->dlg, IDOK);
        return;
    case IDCANCEL:
        EndDialog(d->dlg, IDCANCEL);
        return;
    default:
        return;
    }
}

// Messages that arrive before WM_INITDIALOG find no state yet, hence the tests of d.
INT_PTR CALLBACK hop_dialog_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam)
{
    auto *d = reinterpret_cast<HopDialog *>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG:
        d = reinterpret_cast<HopDialog *>(lparam);
        d->dlg = dlg;
        // Must come before on_init, whose changes to the controls send WM_COMMAND and WM_NOTIFY
        // back into this procedure.
        SetWindowLongPtrW(dlg, DWLP_USER, lparam);
        on_init(d);
        // FALSE keeps the focus that on_init has set.
        return FALSE;
    case WM_COMMAND:
        if (d)
            on_command(d, LOWORD(wparam), HIWORD(wparam));
        return TRUE;
    case WM_NOTIFY: {
        auto *nm = reinterpret_cast<NMHDR *>(lparam);
        if (d && nm->idFrom == IDC_FWD_LIST && nm->code == LVN_ITEMCHANGED) {
            auto *lv = reinterpret_cast<NMLISTVIEW *>(lparam);
            // The notice also comes for focus changes and for rows losing their selection; only a
            // row that becomes selected is loaded into the fields.
            if ((lv->uNewState & LVIS_SELECTED) && !(lv->uOldState & LVIS_SELECTED) &&
                lv->iItem >= 0 && lv->iItem < d->copy.forward_count)
                forward_to_fields(d, d->copy.forwards[lv->iItem]);
            // Runs for deselection too, so that Update and Remove are disabled once no row is left
            // selected.
            hop_dialog_enable(d);
        }
        return FALSE;
    }
    case WM_DESTROY:
        if (HANDLE font = RemovePropW(dlg, MONOFONT_PROP))
            DeleteObject(font);
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

// Runs the editor as a modal dialog and returns true if the hop was taken over. An index equal to
// the hop count appends; that slot is copied from as well, so the caller must have initialised it.
bool hop_edit_dialog(HWND parent, Tunnel *t, int index)
{
    auto *d = new HopDialog{.tunnel = t, .index = index, .copy = {}, .filling = false, .dlg = nullptr};
    hop_copy(&d->copy, &t->hops[index]);
    INT_PTR r = DialogBoxParamW(g_win.instance, MAKEINTRESOURCEW(IDD_HOP), parent, hop_dialog_proc,
                                reinterpret_cast<LPARAM>(d));
    // Any other result, including a dialog that could not be created, counts as Cancel.
    bool ok = r == IDOK;
    if (ok) {
        if (index < t->hop_count)
            hop_free(&t->hops[index]);
        else
            t->hop_count = index + 1;
        // Ownership of the copy's contents moves to the tunnel, so only the Cancel path frees
        // them.
        t->hops[index] = d->copy;
        if (index == 0)
            t->hops[0].via_previous = false;
    } else {
        hop_free(&d->copy);
    }
    delete d;
    return ok;
}
