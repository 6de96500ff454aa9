// The trusted host-CA box over the in-memory dialog and a scratch settings file: key checking
// against ssh-keygen's keys and fingerprints, certificates refused, validity errors selected,
// save, load, delete and the name box following the list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dialog/config.h"
#include "fake_dialog.h"
#include "scratch.h"
#include "settings/storage.h"
#include "utils/cert_expr.h"
#include "utils/conf.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// The trailing slash lets the tests append a file name directly, as in keydir + "ca_dsa.pub".
const std::string keydir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/";

// Reads the file byte for byte: binary mode keeps the line ends as they are on disk. A file that
// can't be opened gives an empty string and no failure here.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// ssh-keygen's SHA256 fingerprint and bit count of a key file.
std::string keygen_fingerprint(const std::string &file, std::string *bits)
{
    // Each entry is four blank-separated fields. The MD5 field is read only so that the next round
    // starts at the next file name. A file that isn't listed gives "" and leaves *bits as it was,
    // which is why the caller asserts that the result isn't empty.
    std::istringstream in(read_file(keydir + "fingerprints.txt"));
    std::string name, b, sha, md5;
    while (in >> name >> b >> sha >> md5)
        if (name == file) {
            *bits = b;
            return sha;
        }
    return "";
}

// Holds one host-CA box with the fake dialog that shows it. The tests reach windows through
// find(), which gives the control, and the dialog's record of that control, which gives its first
// window id.
class HostCABox : public scratch::ScratchTest {
protected:
    controlbox *box = nullptr;
    FakeDialog *fd = nullptr;

    void open_box()
    {
        // Closing first lets a test call open_box() again and get a fresh box over the settings
        // that it has already stored.
        close_box();
        box = ctrl_new_box();
        ca_config_box_build(box);
        fd = new FakeDialog(1);
        // Both the main part and the pathless set are laid out before the refresh, because the
        // refresh handlers fill the windows that the layout makes.
        fd->layout_path(box, 0, "Main", 1105, 3, 3, 3);
        fd->layout_path(box, 0, "", 1009, 3, 3, 243);
        dlg_refresh(nullptr, &fd->dp);
    }
    void close_box()
    {
        // The dialog goes before the box, while the controls that its records refer to still
        // exist. Both pointers are set back to null, so closing twice, as a test followed by
        // TearDown can do, is harmless.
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

    // Returns the first match in box order. A null label matches only unlabelled controls of the
    // given type, so it has to come with a type: with the default -1 nothing can match. A miss is
    // recorded as a test failure at once.
    control *find(const char *label, int type = -1)
    {
        for (size_t i = 0; i < box->nctrlsets; i++) {
            controlset *s = box->ctrlsets[i];
            for (size_t j = 0; j < s->ncontrols; j++) {
                control *c = s->ctrls[j];
                if (type >= 0 && c->type != type)
                    continue;
                if (label ? (c->label && std::string(c->label) == label)
                          : (!c->label && c->type == type))
                    return c;
            }
        }
        ADD_FAILURE() << "no control " << (label ? label : "(unlabelled)");
        return nullptr;
    }
    // A labelled edit control has two windows: its label at base_id and the edit field at the id
    // after it.
    FakeWindow &edit(const char *label) { return fd->window(fd->record(find(label))->base_id + 1); }
    std::string info()
    {
        // The key information line is found by its control's label, a single space. That label
        // stays the same when the text in the window changes, so the lookup works at any moment.
        return fd->window(fd->record(find(" ", CTRL_TEXT))->base_id).text;
    }
    FakeWindow &list() { return fd->window(fd->record(find(nullptr, CTRL_LISTBOX))->base_id + 1); }
    void click(const char *label) { fd->user_click(find(label, CTRL_BUTTON)); }
    void type(const char *label, const std::string &text) { fd->user_type(find(label), text); }
};

TEST_F(HostCABox, NewBoxIsEmptyWithTheDefaultSignatureTypes)
{
    open_box();
    EXPECT_EQ(edit("Name for this CA (shown in log messages)").text, "");
    EXPECT_EQ(edit("Public key of certification authority").text, "");
    EXPECT_EQ(edit("Valid hosts this key is trusted to certify").text, "");
    // A checkbox is a single window, so its state is at base_id itself, without the + 1 that edit
    // fields need.
    EXPECT_FALSE(fd->window(fd->record(find("SHA-1"))->base_id).checked);
    EXPECT_TRUE(fd->window(fd->record(find("SHA-256"))->base_id).checked);
    EXPECT_TRUE(fd->window(fd->record(find("SHA-512"))->base_id).checked);
    EXPECT_TRUE(list().items.empty());
}

TEST_F(HostCABox, KeyTextShowsTheFingerprintThatSshKeygenShows)
{
    open_box();
    for (const char *file : {"ca_ed25519.pub", "ca_ecdsa256.pub", "ca_ecdsa384.pub", "ca_ecdsa521.pub",
                             "ca_rsa2048.pub", "ca_rsa3072.pub", "ca_dsa.pub"}) {
        SCOPED_TRACE(file);
        std::string bits, sha = keygen_fingerprint(file, &bits);
        // A fatal check, since without a fingerprint the expected text below would be meaningless.
        ASSERT_FALSE(sha.empty());
        std::string line = read_file(keydir + file);
        std::string alg = line.substr(0, line.find(' '));
        if (alg == "ssh-ed25519")
            bits = "255";  // the key's own size; ssh-keygen rounds it up to 256
        // The expected line is algorithm, size and fingerprint with single blanks between them,
        // for example "ssh-ed25519 255 SHA256:...".
        std::string want = alg + " " + bits + " " + sha;

        type("Public key of certification authority", line);
        EXPECT_EQ(info(), want);
        // The base64 blob alone, and the RFC 4716 form, give the same result.
        size_t a = line.find(' ') + 1;
        // a is the index just after the first blank and the second find gives the end of the blob,
        // so both the algorithm name and the trailing comment are cut off. For a line starting
        // with "ssh-rsa " a is 8.
        type("Public key of certification authority", line.substr(a, line.find(' ', a) - a));
        EXPECT_EQ(info(), want);
        std::string rfc = std::string(file);
        // Swaps the four characters ".pub" for ".rfc", so ca_rsa2048.pub becomes ca_rsa2048.rfc.
        rfc.replace(rfc.size() - 4, 4, ".rfc");
        type("Public key of certification authority", read_file(keydir + rfc));
        EXPECT_EQ(info(), want);
    }
    // An empty key box is no error: the information line goes back to the single blank of its
    // label.
    type("Public key of certification authority", "");
    EXPECT_EQ(info(), " ");
}

TEST_F(HostCABox, BadKeysAndCertificatesAreRefusedAndSaveSaysSo)
{
    open_box();
    // Name and hosts are valid from the start, so the key is the only thing that can stop Save.
    type("Name for this CA (shown in log messages)", "corp");
    type("Valid hosts this key is trusted to certify", "*.example.com");
    struct {
        std::string text, info;
    } cases[] = {
        {"AAAA", "Invalid key (no key type)"},
        {"AAAAB2Zvby1iYXI=", "Unrecognised key type 'foo-bar'"},
        {"AAAAC3NzaC1lZDI1NTE5AAAAAQA=", "Invalid 'ssh-ed25519' key data"},
        {"not a key at all", "Cannot decode key: not a public key or a Vantu SSH-2 private key"},
    };
    // The information line tells exactly what is wrong with the text, while Save reports the same
    // general error for each bad key.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        type("Public key of certification authority", c.text);
        EXPECT_EQ(info(), c.info);
        // Cleared before the click, so that the count of one covers this Save alone.
        fd->errors.clear();
        click("Save");
        ASSERT_EQ(fd->errors.size(), 1u);
        EXPECT_EQ(fd->errors[0], "No valid CA public key entered");
    }

    // Host certificates made by ssh-keygen -s: refused as CA keys.
    for (const char *file : {"host_ed25519-cert.pub", "host_rsa-cert.pub"}) {
        SCOPED_TRACE(file);
        std::string text = read_file(keydir + file);
        type("Public key of certification authority", text);
        // The type named in the message is compared with the first word of the certificate file.
        EXPECT_EQ(info(), "CA key may not be a certificate (type is '" + text.substr(0, text.find(' ')) + "')");
        fd->errors.clear();
        click("Save");
        ASSERT_EQ(fd->errors.size(), 1u);
        EXPECT_EQ(fd->errors[0], "No valid CA public key entered");
    }
    // None of the refused saves may have left a record behind under the name typed above.
    EXPECT_EQ(host_ca_load("corp"), nullptr);
}

TEST_F(HostCABox, ReadFromFileFillsTheKeyBox)
{
    open_box();
    control *fs = find("Read from file", CTRL_FILESELECT);
    // Plays a user's choice of file: the name is put where the control keeps its data, then the
    // action event is sent. The pointer is cleared before the name is freed, so the record doesn't
    // keep a dangling one.
    auto choose = [&](const std::string &file) {
        Filename *fn = filename_from_str(file.c_str());
        fd->record(fs)->data = fn;
        fd->send(fs, EVENT_ACTION);
        fd->record(fs)->data = nullptr;
        filename_free(fn);
    };
    std::string bits, sha = keygen_fingerprint("ca_ecdsa384.pub", &bits);
    choose(keydir + "ca_ecdsa384.rfc");
    EXPECT_TRUE(fd->errors.empty());
    std::string line = read_file(keydir + "ca_ecdsa384.pub");
    size_t a = line.find(' ') + 1;
    // The key box gets the bare base64 on one line, whatever the format of the file: here an RFC
    // 4716 file must give the blob of its .pub twin.
    EXPECT_EQ(edit("Public key of certification authority").text,
              line.substr(a, line.find(' ', a) - a));
    EXPECT_EQ(info(), "ecdsa-sha2-nistp384 " + bits + " " + sha);

    choose(keydir + "no-such.pub");
    ASSERT_EQ(fd->errors.size(), 1u);
    // rfind with position 0 tests for a prefix. The reason after the colon is left unchecked.
    EXPECT_EQ(fd->errors[0].rfind("Unable to load public key from '" + keydir + "no-such.pub': ", 0),
              0u);
    // A failed read leaves the key from the first file in place.
    EXPECT_EQ(info(), "ecdsa-sha2-nistp384 " + bits + " " + sha);
}

TEST_F(HostCABox, BadValidityExpressionSelectsTheReportedRange)
{
    open_box();
    type("Public key of certification authority", read_file(keydir + "ca_ed25519.pub"));
    type("Name for this CA (shown in log messages)", "corp");
    fd->errors.clear();
    // Key and name are in order here, so the empty expression is what Save complains about.
    click("Save");
    ASSERT_EQ(fd->errors.size(), 1u);
    EXPECT_EQ(fd->errors[0], "No validity expression configured for this key");

    // A dangling operator, a port above 65535, && and || mixed without brackets, and a bracket
    // that is never closed.
    for (const char *expr : {"*.example.com && ", "port:99999", "a || b && c", "(x"}) {
        SCOPED_TRACE(expr);
        char *msg = nullptr;
        ptrlen where;
        // The checker is called directly to learn the expected message and range. The range points
        // into expr itself, so subtracting expr from its start gives the offset that the edit
        // field must select.
        ASSERT_FALSE(cert_expr_check(expr, &msg, &where));
        type("Valid hosts this key is trusted to certify", expr);
        fd->errors.clear();
        click("Save");
        ASSERT_EQ(fd->errors.size(), 1u);
        EXPECT_EQ(fd->errors[0], std::string("Error in expression: ") + msg);
        FakeWindow &w = edit("Valid hosts this key is trusted to certify");
        EXPECT_EQ(w.sel_start, static_cast<int>(ptrlen_chars(where) - expr));
        EXPECT_EQ(w.sel_len, static_cast<int>(where.len));
        EXPECT_EQ(fd->focus_id, fd->record(find("Valid hosts this key is trusted to certify"))->base_id + 1);
        // The message is allocated by the checker and belongs to the caller.
        mem_free(msg);
    }
    EXPECT_EQ(host_ca_load("corp"), nullptr);
}

TEST_F(HostCABox, SaveLoadDeleteAndTheNameBoxFollowsTheList)
{
    open_box();
    std::string key = read_file(keydir + "ca_ed25519.pub");
    type("Public key of certification authority", key);
    type("Valid hosts this key is trusted to certify", "*.example.com || port:2222");
    fd->user_check(find("SHA-1"), true);
    // Four saves with three names: the second "beta" replaces the first, and the list comes out
    // sorted rather than in the order of saving.
    for (const char *name : {"beta", "alpha", "gamma", "beta"}) {
        type("Name for this CA (shown in log messages)", name);
        fd->errors.clear();
        click("Save");
        EXPECT_TRUE(fd->errors.empty());
    }
    std::vector<std::string> names;
    for (auto &it : list().items)
        names.push_back(it.text);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

    HostCARecord *rec = host_ca_load("beta");
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->validity_expression, "*.example.com || port:2222");
    EXPECT_TRUE(rec->permit_rsa_sha1);
    EXPECT_TRUE(rec->permit_rsa_sha256);
    host_ca_record_free(rec);

    // A fresh box lists the stored names; typing follows them.
    open_box();
    ASSERT_EQ(list().items.size(), 3u);
    // With alpha, beta and gamma at 0, 1 and 2, "b" selects beta, the first name that doesn't sort
    // before it. "zzz" sorts after all three and so stays on the last, 2.
    type("Name for this CA (shown in log messages)", "b");
    EXPECT_EQ(list().cursel, 1);
    type("Name for this CA (shown in log messages)", "zzz");
    EXPECT_EQ(list().cursel, 2);

    // Load fills the form and checks the key.
    fd->user_select(find(nullptr, CTRL_LISTBOX), 1);
    click("Load");
    EXPECT_EQ(edit("Name for this CA (shown in log messages)").text, "beta");
    EXPECT_EQ(edit("Valid hosts this key is trusted to certify").text,
              "*.example.com || port:2222");
    EXPECT_TRUE(fd->window(fd->record(find("SHA-1"))->base_id).checked);
    EXPECT_EQ(info().rfind("ssh-ed25519 255 SHA256:", 0), 0u);

    // The list selection is still on beta, so Delete takes that entry out of the list and out of
    // the settings.
    click("Delete");
    names.clear();
    for (auto &it : list().items)
        names.push_back(it.text);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(host_ca_load("beta"), nullptr);

    // Nothing selected: Load and Delete beep.
    list().cursel = -1;
    int beeps = fd->beeps;
    click("Load");
    click("Delete");
    EXPECT_EQ(fd->beeps, beeps + 2);
}

}  // namespace
