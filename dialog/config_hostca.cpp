// The trusted host-CA box: one panel to list, load, edit, save and delete the stored records
// of trusted certification authorities, with live checking of the CA's public key.
#include <climits>
#include <cstring>

#include "dialog/config.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "settings/storage.h"
#include "utils/base64.h"
#include "utils/cert_expr.h"
#include "utils/conf.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

// Working state of the box, shared by its controls through their context pointer. The strings hold
// what the user has typed or loaded, and storage changes only on Save or Delete. The control
// pointers are null until ca_config_box_build has created them.
struct CAConfigState {
    control *name_box, *list, *pubkey_box, *pubkey_info, *validity_box;
    control *permit_boxes[3];
    // Owned heap strings that are non-null once the box is built, so the handlers can dereference
    // them without a test.
    char *name, *pubkey, *validity;
    // Owned copies of the stored names, sorted by ca_name_compare. Row i of the list box is the
    // element at index i.
    tree234 *ca_names;
    // Index 0 is SHA-1, 1 is SHA-256 and 2 is SHA-512, matching permit_boxes and the context2
    // value of each checkbox.
    bool permit[3];
    // The binary key blob for the current pubkey text, or null while that text is empty or fails
    // its check. Save writes this blob, not the text.
    strbuf *decoded_key;
};

namespace {

CAConfigState *state_of(control *ctrl)
{
    return static_cast<CAConfigState *>(ctrl->context.p);
}

// Replaces an owned string. The old one is freed first, so value must not point into it.
void set_str(char **field, const char *value)
{
    mem_free(*field);
    *field = str_dup(value);
}

// Removes the first element until none is left. The tree itself survives and can be refilled.
void clear_names(CAConfigState *st)
{
    while (char *n = static_cast<char *>(delpos234(st->ca_names, 0)))
        mem_free(n);
}

// Does nothing without a dialog or before the info line exists, so the key check can run without a
// place to show its result.
void show_key_info(CAConfigState *st, dlgparam *dp, const char *text)
{
    if (dp && st->pubkey_info)
        dlg_text_set(st->pubkey_info, dp, text);
}

}  // namespace

// Byte-wise and case-sensitive order. It also defines what counts as a duplicate, and it fits only
// trees whose elements are C strings.
int ca_name_compare(void *a, void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Rebuilds the names from storage. Pointers earlier taken from the tree are dead afterwards, and
// callers must refresh the list box themselves to keep its rows in step.
void ca_reload_names(CAConfigState *st)
{
    clear_names(st);
    HostCAEnum *e = enum_host_ca_start();
    strbuf *sb = strbuf_new();
    while (enum_host_ca_next(e, sb)) {
        char *name = str_dup(sb->s);
        // add234 returns the element already present when an equal one exists, so a different
        // pointer means the copy was not inserted and has to be freed.
        if (add234(st->ca_names, name) != name)
            mem_free(name);
        // The buffer is reused, so it is emptied to keep the next name from running on from this
        // one.
        strbuf_truncate(sb, 0);
    }
    strbuf_free(sb);
    enum_host_ca_finish(e);
}

// Copies the record into the edit state without touching decoded_key. A caller that may already
// hold a decoded key must run ca_validate_pubkey afterwards, as ca_load_selected does.
void ca_state_from_record(CAConfigState *st, const HostCARecord *rec)
{
    set_str(&st->name, rec->name ? rec->name : "");
    if (rec->ca_public_key && rec->ca_public_key->len) {
        strbuf *b64 = base64_encode_strbuf(ptrlen_of(rec->ca_public_key), 0);
        set_str(&st->pubkey, b64->s);
        strbuf_free(b64);
    } else {
        set_str(&st->pubkey, "");
    }
    set_str(&st->validity, rec->validity_expression ? rec->validity_expression : "");
    st->permit[0] = rec->permit_rsa_sha1;
    st->permit[1] = rec->permit_rsa_sha256;
    st->permit[2] = rec->permit_rsa_sha512;
}

// Clean-up callback registered with the controlbox allocation, which is why it also frees the
// state block itself. The names are freed before the tree because the tree does not own its
// elements.
void ca_state_free(void *p)
{
    auto *st = static_cast<CAConfigState *>(p);
    if (st->ca_names) {
        clear_names(st);
        destroy234(st->ca_names);
    }
    mem_free(st->name);
    mem_free(st->pubkey);
    mem_free(st->validity);
    if (st->decoded_key)
        strbuf_free(st->decoded_key);
    mem_free(st);
}

// Turns the pubkey text into decoded_key and shows either a fingerprint or the reason for failure.
// The old blob is dropped first, so each early return leaves decoded_key null and Save refuses.
void ca_validate_pubkey(CAConfigState *st, dlgparam *dp)
{
    if (st->decoded_key) {
        strbuf_free(st->decoded_key);
        st->decoded_key = nullptr;
    }
    if (!*st->pubkey) {
        show_key_info(st, dp, " ");
        return;
    }
    strbuf *blob = strbuf_new();
    ptrlen text = ptrlen_of(st->pubkey);
    // Two input forms are accepted: the bare base64 blob, which is also what this box produces
    // itself, and the text of a public key file.
    if (base64_is_valid(text)) {
        base64_decode_to_sink(&blob->sink, text);
    } else {
        ByteSource src = byte_source_of(text);
        const char *error = nullptr;
        if (!keyfile_read_public(&src, nullptr, &blob->sink, nullptr, &error)) {
            char *msg = str_printf("Cannot decode key: %s", error);
            show_key_info(st, dp, msg);
            mem_free(msg);
            strbuf_free(blob);
            return;
        }
    }
    // The algorithm name is a pointer and length without ownership, so the blob stays alive until
    // the messages that print the name are built.
    ptrlen algname = pubkey_blob_alg_name(ptrlen_of(blob));
    char *msg = nullptr;
    const key_alg *alg = nullptr;
    ssh_key *key = nullptr;
    // The precision of "%.*s" is an int while the length is a size_t, so the length is clamped
    // before the cast.
    int namelen = algname.len > INT_MAX ? INT_MAX : static_cast<int>(algname.len);
    // The tests build on one another: alg is assigned in the second and used in the later ones,
    // and key is assigned in the last. If no message was made, both are non-null.
    if (!algname.len) {
        msg = str_dup("Invalid key (no key type)");
    } else if (!(alg = find_pubkey_alg_by_name(algname))) {
        msg = str_printf("Unrecognised key type '%.*s'", namelen, ptrlen_chars(algname));
    } else if (alg->is_certificate) {
        msg = str_printf("CA key may not be a certificate (type is '%.*s')", namelen,
                         ptrlen_chars(algname));
    } else if (!(key = ssh_key_new_pub(alg, ptrlen_of(blob)))) {
        msg = str_printf("Invalid '%.*s' key data", namelen, ptrlen_chars(algname));
    }
    // The key object is still null whenever a message was set, so only the blob needs freeing.
    if (msg) {
        show_key_info(st, dp, msg);
        mem_free(msg);
        strbuf_free(blob);
        return;
    }
    // The key object serves to prove that the blob parses and to compute the fingerprint; the blob
    // is what is kept.
    char *fp = key_fingerprint_str(key, FPTYPE_SHA256);
    show_key_info(st, dp, fp);
    mem_free(fp);
    ssh_key_free(key);
    // Ownership of the blob passes to the state here.
    st->decoded_key = blob;
}

// Shared by the Load button and by an action on a list row. A failed load leaves the edit fields
// as they were.
void ca_load_selected(CAConfigState *st, dlgparam *dp)
{
    int i = dlg_listbox_index(st->list, dp);
    // The name is borrowed from the tree, which is not reloaded in this function.
    const char *name = i >= 0 ? static_cast<const char *>(index234(st->ca_names, i)) : nullptr;
    if (!name) {
        dlg_beep(dp);
        return;
    }
    HostCARecord *rec = host_ca_load(name);
    if (!rec) {
        char *msg = str_printf("Unable to load host CA record '%s'", name);
        dlg_error_msg(dp, msg);
        mem_free(msg);
        return;
    }
    // The state is filled before the refreshes, because the control handlers draw from it.
    ca_state_from_record(st, rec);
    host_ca_record_free(rec);
    dlg_refresh(st->name_box, dp);
    dlg_refresh(st->pubkey_box, dp);
    dlg_refresh(st->validity_box, dp);
    for (control *c : st->permit_boxes)
        dlg_refresh(c, dp);
    // Until this call decoded_key may still belong to the previously shown key, so the check does
    // not wait for a change event from the box.
    ca_validate_pubkey(st, dp);
}

void ca_name_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    CAConfigState *st = state_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_editbox_set(ctrl, dp, st->name);
    } else if (event == EVENT_VALCHANGE) {
        char *text = dlg_editbox_get(ctrl, dp);
        mem_free(st->name);
        st->name = text;
        int n = count234(st->ca_names);
        if (n > 0) {
            int index;
            // Selects the first stored name not less than the typed text. With "alpha" and "delta"
            // stored, typing "b" selects index 1; typing "z" finds nothing and falls back to the
            // last row, also index 1.
            if (!findrelpos234(st->ca_names, st->name, nullptr, REL234_GE, &index))
                index = n - 1;
            dlg_listbox_select(st->list, dp, index);
        }
    }
}

void ca_list_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    CAConfigState *st = state_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        // index234 gives null past the last element, which ends the loop.
        for (int i = 0; const char *name = static_cast<const char *>(index234(st->ca_names, i));
             i++)
            dlg_listbox_add(ctrl, dp, name);
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_ACTION) {
        ca_load_selected(st, dp);
    }
}

void ca_load_button_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION)
        ca_load_selected(state_of(ctrl), dp);
}

// Checks the expression and the key before building a record, so a refused save leaves storage
// untouched. Each refusal shows its own message.
void ca_save_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event != EVENT_ACTION)
        return;
    CAConfigState *st = state_of(ctrl);
    if (!*st->validity) {
        dlg_error_msg(dp, "No validity expression configured for this key");
        return;
    }
    char *error = nullptr;
    ptrlen where;
    if (!cert_expr_check(st->validity, &error, &where)) {
        char *msg = str_printf("Error in expression: %s", error);
        dlg_error_msg(dp, msg);
        mem_free(msg);
        mem_free(error);
        dlg_set_focus(st->validity_box, dp);
        // The failing span points into st->validity, so subtracting the start gives its offset: a
        // span beginning at the sixth character yields 5. This works because the box and the
        // string hold the same text.
        dlg_editbox_select_range(st->validity_box, dp,
                                 static_cast<size_t>(ptrlen_chars(where) - st->validity),
                                 where.len);
        return;
    }
    if (!st->decoded_key) {
        dlg_error_msg(dp, "No valid CA public key entered");
        return;
    }
    HostCARecord *rec = host_ca_record_new();
    set_str(&rec->name, st->name);
    put_data_ptrlen(rec->ca_public_key, ptrlen_of(st->decoded_key));
    set_str(&rec->validity_expression, st->validity);
    rec->permit_rsa_sha1 = st->permit[0];
    rec->permit_rsa_sha256 = st->permit[1];
    rec->permit_rsa_sha512 = st->permit[2];
    // A null result means success; otherwise the message belongs to this function and is freed
    // after display.
    char *err = host_ca_save(rec);
    host_ca_record_free(rec);
    if (err) {
        dlg_error_msg(dp, err);
        mem_free(err);
        return;
    }
    // Names are read back from storage rather than inserted by hand, and this must come before the
    // refresh that draws them.
    ca_reload_names(st);
    dlg_refresh(st->list, dp);
}

// Deletes the selected stored record. The edit fields keep their contents, so the record on screen
// can still be saved again.
void ca_delete_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event != EVENT_ACTION)
        return;
    CAConfigState *st = state_of(ctrl);
    int i = dlg_listbox_index(st->list, dp);
    const char *name = i >= 0 ? static_cast<const char *>(index234(st->ca_names, i)) : nullptr;
    if (!name) {
        dlg_beep(dp);
        return;
    }
    // The name must be used before ca_reload_names frees it.
    char *err = host_ca_delete(name);
    if (err) {
        dlg_error_msg(dp, err);
        mem_free(err);
        return;
    }
    ca_reload_names(st);
    dlg_refresh(st->list, dp);
}

void ca_pubkey_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    CAConfigState *st = state_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_editbox_set(ctrl, dp, st->pubkey);
    } else if (event == EVENT_VALCHANGE) {
        char *text = dlg_editbox_get(ctrl, dp);
        mem_free(st->pubkey);
        st->pubkey = text;
        // Checking on each change keeps decoded_key and the info line in step with the text that
        // Save relies on.
        ca_validate_pubkey(st, dp);
    }
}

// Reads a key file and stores it as base64 in the key box, so the following check takes the base64
// path. If reading fails, the key already in the box stays.
void ca_pubkey_file_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event != EVENT_ACTION)
        return;
    CAConfigState *st = state_of(ctrl);
    Filename *fn = dlg_filesel_get(ctrl, dp);
    strbuf *blob = strbuf_new();
    const char *error = nullptr;
    if (keyfile_load_public(fn, nullptr, &blob->sink, nullptr, &error)) {
        strbuf *b64 = base64_encode_strbuf(ptrlen_of(blob), 0);
        set_str(&st->pubkey, b64->s);
        strbuf_free(b64);
        dlg_refresh(st->pubkey_box, dp);
        // A refresh that changes the box raises its value change; check here as well in
        // case it did not.
        ca_validate_pubkey(st, dp);
    } else {
        char *msg = str_printf("Unable to load public key from '%s': %s", fn->utf8path, error);
        dlg_error_msg(dp, msg);
        mem_free(msg);
    }
    strbuf_free(blob);
    filename_free(fn);
}

// The expression is only stored here; it is parsed when Save is pressed, so half-typed text raises
// no errors.
void ca_validity_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    CAConfigState *st = state_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_editbox_set(ctrl, dp, st->validity);
    } else if (event == EVENT_VALCHANGE) {
        char *text = dlg_editbox_get(ctrl, dp);
        mem_free(st->validity);
        st->validity = text;
    }
}

void ca_permit_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    CAConfigState *st = state_of(ctrl);
    int flag = static_cast<int>(ctrl->context2.i);
    if (event == EVENT_REFRESH)
        dlg_checkbox_set(ctrl, dp, st->permit[flag]);
    else if (event == EVENT_VALCHANGE)
        st->permit[flag] = dlg_checkbox_get(ctrl, dp);
}

// Closes the box without writing anything, so edits that were not saved are lost with the state.
void ca_done_handler(control *, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION)
        dlg_end(dp, 0);
}

void ca_config_box_build(controlbox *b)
{
    auto *st = static_cast<CAConfigState *>(
        ctrl_box_alloc_with_free(b, sizeof(CAConfigState), ca_state_free));
    // Zeroing matters: set_str frees the old pointers, and the null tests on the controls and
    // decoded_key depend on it.
    std::memset(st, 0, sizeof *st);
    // The tree has to exist before ca_reload_names, which starts by emptying it.
    st->ca_names = create234(ca_name_compare);
    st->name = str_dup("");
    st->pubkey = str_dup("");
    st->validity = str_dup("");
    ca_reload_names(st);
    // A fresh record supplies the starting values, so the defaults for the permit flags live in
    // one place.
    HostCARecord *empty = host_ca_record_new();
    ca_state_from_record(st, empty);
    host_ca_record_free(empty);

    const char *help = "config-ssh-kex-cert";
    intorptr ctx = ctrl_ctx_ptr(st);

    controlset *s = ctrl_getset(b, "", "", "");
    ctrl_columns(s, 5, 20, 20, 20, 20, 20);
    control *c = ctrl_pushbutton(s, "Done", 'o', help, ca_done_handler, ctx);
    c->column = 4;
    c->button.iscancel = true;

    s = ctrl_getset(b, "Main", "loadsave", "Load, save or delete a host CA record");
    ctrl_columns(s, 2, 75, 25);
    st->name_box = ctrl_editbox(s, "Name for this CA (shown in log messages)", 'n', 100, help,
                                ca_name_handler, ctx, ctrl_ctx_ptr(nullptr));
    st->name_box->column = 0;
    // Switching to one column and back closes the row of the name box, so the list and its buttons
    // start level with each other below it.
    ctrl_columns(s, 1, 100);
    ctrl_columns(s, 2, 75, 25);
    st->list = ctrl_listbox(s, nullptr, 0, help, ca_list_handler, ctx);
    st->list->column = 0;
    st->list->listbox.height = 6;
    c = ctrl_pushbutton(s, "Load", 'l', help, ca_load_button_handler, ctx);
    c->column = 1;
    c = ctrl_pushbutton(s, "Save", 'v', help, ca_save_handler, ctx);
    c->column = 1;
    c = ctrl_pushbutton(s, "Delete", 'd', help, ca_delete_handler, ctx);
    c->column = 1;

    s = ctrl_getset(b, "Main", "pubkey", "Public key for this CA record");
    ctrl_columns(s, 2, 75, 25);
    st->pubkey_box = ctrl_editbox(s, "Public key of certification authority", 'k', 100, help,
                                  ca_pubkey_handler, ctx, ctrl_ctx_ptr(nullptr));
    st->pubkey_box->column = 0;
    c = ctrl_filesel(s, "Read from file", 0, FILTER_ALL_FILES, false,
                     "Select public key file of certification authority", help,
                     ca_pubkey_file_handler, ctx);
    c->fileselect.just_button = true;
    c->align_next_to = st->pubkey_box;
    c->column = 1;
    ctrl_columns(s, 1, 100);
    st->pubkey_info = ctrl_text(s, " ", help);
    st->pubkey_info->text.wrap = false;

    s = ctrl_getset(b, "Main", "options", "What this CA is trusted to do");
    st->validity_box = ctrl_editbox(s, "Valid hosts this key is trusted to certify", 'h', 100,
                                    "config-ssh-cert-valid-expr", ca_validity_handler, ctx,
                                    ctrl_ctx_ptr(nullptr));
    ctrl_columns(s, 4, 44, 18, 18, 18);
    control *t = ctrl_text(s, "Signature types (RSA keys only):", "config-ssh-cert-rsa-hash");
    t->column = 0;
    const char *labels[3] = {"SHA-1", "SHA-256", "SHA-512"};
    // One index ties a checkbox to its flag: "SHA-512" has i = 2, edits permit[2] and sits in
    // column 3, since column 0 holds the caption.
    for (int i = 0; i < 3; i++) {
        c = ctrl_checkbox(s, labels[i], 0, "config-ssh-cert-rsa-hash", ca_permit_handler, ctx);
        c->context2 = ctrl_ctx_int(i);
        c->column = i + 1;
        c->align_next_to = t;
        st->permit_boxes[i] = c;
    }
    ctrl_columns(s, 1, 100);
}
