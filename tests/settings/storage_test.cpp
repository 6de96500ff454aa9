// The stores of the settings file: host keys, CAs, recent profiles, jump list, session tree
// section, seed file, clean-up, and the settings-file error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "settings/ini.h"
#include "scratch.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

using scratch::read_file;
using scratch::write_file;

// These helpers put real files on disk, because the recent list leaves out profiles whose file is
// gone, and turn enumerations and null-separated lists into vectors that can be compared whole.
class Storage : public scratch::ScratchTest {
protected:
    std::string make_profile(const std::string &name, const std::string &host = "h")
    {
        std::string p = path(name);
        write_file(p, std::string(profile_file_header) + "HostName=" + host + "\r\n");
        return p;
    }

    // Walks the enumeration from start to finish and copies each name out. The buffer is emptied
    // after each entry, so the next one starts at offset 0 and names cannot run together.
    std::vector<std::string> recent()
    {
        std::vector<std::string> out;
        RecentProfilesEnum *e = recent_profiles_enum_start();
        StrbufPtr sb(strbuf_new());
        while (recent_profiles_enum_next(e, sb.get())) {
            out.push_back(sb->s);
            strbuf_truncate(sb.get(), 0);
        }
        recent_profiles_enum_finish(e);
        return out;
    }

    // The list is a run of null-terminated strings ended by an empty one, so stepping by length
    // plus one lands on the next string or on the end: "a\0b\0\0" gives a and b. The strings are
    // copied, so the caller may free the list afterwards.
    static std::vector<std::string> split(const char *list)
    {
        std::vector<std::string> out;
        for (const char *p = list; *p; p += std::strlen(p) + 1)
            out.push_back(p);
        return out;
    }
};

TEST_F(Storage, HostKeysAreFoundCaseInsensitively)
{
    // The check returns 0 when the stored key matches, 1 when nothing is stored for this type,
    // port and host, and 2 when a different key is stored.
    EXPECT_EQ(check_stored_host_key("Example", 2222, "T", "key1"), 1);
    store_host_key(nullptr, "Example", 2222, "T", "key1");
    EXPECT_TRUE(scratch::messages().empty());
    // The entry keeps the host name in the case it was given; only the lookup ignores case.
    EXPECT_NE(read_file(ini_file()).find("[SSH Host Keys]\r\nT@2222:Example=key1\r\n"),
              std::string::npos);
    EXPECT_EQ(check_stored_host_key("example", 2222, "T", "key1"), 0);
    EXPECT_EQ(check_stored_host_key("example", 2222, "T", "key2"), 2);
    // The port is part of the entry name, so a key stored for 2222 says nothing about port 22.
    EXPECT_EQ(check_stored_host_key("example", 22, "T", "key1"), 1);
    EXPECT_TRUE(have_ssh_host_key("EXAMPLE", 2222, "T"));
    EXPECT_FALSE(have_ssh_host_key("example", 2222, "U"));
    // Storing under another spelling of the same host must replace the old value: the lookup as
    // "Example" then has to find key2.
    store_host_key(nullptr, "example", 2222, "T", "key2");
    EXPECT_EQ(check_stored_host_key("Example", 2222, "T", "key2"), 0);
}

TEST_F(Storage, AwkwardHostNamesAreEscaped)
{
    // Several of these hold characters that mean something in an ini line: = splits name from
    // value, [ opens a section, ; and # start comments. Each host also serves as its own key
    // value, so an entry mixed up with another would show as a mismatch.
    const char *hosts[] = {"a=b", ".hidden", "[::1]", "semi;colon", "#hash", "sp ace"};
    for (const char *h : hosts)
        store_host_key(nullptr, h, 22, "ssh-ed25519", h);
    // The name is type@port:host, with awkward characters as % and two hex digits: a leading dot
    // is 2E and the equals sign 3D. The caller frees the returned string.
    char *name = host_key_entry_name(".hidden", 22, "ssh-ed25519");
    EXPECT_STREQ(name, "ssh-ed25519@22:%2Ehidden");
    mem_free(name);
    name = host_key_entry_name("a=b", 22, "ssh-ed25519");
    EXPECT_STREQ(name, "ssh-ed25519@22:a%3Db");
    mem_free(name);
    for (const char *h : hosts)
        EXPECT_EQ(check_stored_host_key(h, 22, "ssh-ed25519", h), 0) << h;
}

TEST_F(Storage, HostKeyStoreFailureShowsTheErrorText)
{
    std::filesystem::create_directory(ini_file());  // unreadable settings file
    store_host_key(nullptr, "h", 22, "T", "k");
    ASSERT_EQ(scratch::messages().size(), 1u);
    // The caller's sentence comes first, then the general settings-file text. The path and the
    // error number depend on the machine, so only the fixed parts around them are compared.
    EXPECT_TRUE(str_has_prefix(scratch::messages()[0].c_str(),
                               "Unable to store the host key.\n\nUnable to write the settings file\n"));
    EXPECT_NE(scratch::messages()[0].find("vantulr.ini\n\nError "), std::string::npos);
}

TEST_F(Storage, HostCAs)
{
    HostCARecord *hca = host_ca_record_new();
    // A new record already owns its strings, so each one is freed before its pointer is replaced.
    mem_free(hca->name);
    hca->name = str_dup("my ca;1");
    // The length is passed explicitly because the key starts with a null byte. The five bytes 00
    // 01 6B 65 79 become AAFrZXk= in the file.
    put_data(hca->ca_public_key, "\x00\x01key", 5);
    mem_free(hca->validity_expression);
    hca->validity_expression = str_dup("*.example.com || \xE9\x01%");
    hca->permit_rsa_sha1 = true;
    hca->permit_rsa_sha512 = false;
    EXPECT_EQ(host_ca_save(hca), nullptr);
    host_ca_record_free(hca);
    std::string text = read_file(ini_file());
    // Section names and values are escaped differently: the space and semicolon of the name become
    // %20 and %3B, while the value keeps its spaces and escapes only E9, 01 and the percent sign.
    // PermitRSASHA256 was not touched above, so its 1 is the default of a new record.
    EXPECT_NE(text.find("[SSH Host CA my%20ca%3B1]\r\nPublicKey=AAFrZXk=\r\n"
                        "Validity=*.example.com || %E9%01%25\r\nPermitRSASHA1=1\r\n"
                        "PermitRSASHA256=1\r\nPermitRSASHA512=0\r\n"),
              std::string::npos)
        << text;

    // Adds a section with a lower-case prefix and only a public key, which must still be listed,
    // and one with an empty name, which must be skipped.
    write_file(ini_file(), text + "\r\n[ssh host ca bare]\r\nPublicKey=AAFrZXk=\r\n\r\n[SSH Host CA ]\r\n");
    HostCAEnum *e = enum_host_ca_start();
    std::vector<std::string> names;
    StrbufPtr sb(strbuf_new());
    while (enum_host_ca_next(e, sb.get())) {
        names.push_back(sb->s);
        strbuf_truncate(sb.get(), 0);
    }
    enum_host_ca_finish(e);
    EXPECT_EQ(names, (std::vector<std::string>{"my ca;1", "bare"}));

    HostCARecord *back = host_ca_load("my ca;1");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name, "my ca;1");
    // Compared by length, since a C string comparison would stop at the leading null byte.
    EXPECT_EQ(std::string(back->ca_public_key->s, back->ca_public_key->len), std::string("\x00\x01key", 5));
    EXPECT_STREQ(back->validity_expression, "*.example.com || \xE9\x01%");
    EXPECT_TRUE(back->permit_rsa_sha1);
    EXPECT_TRUE(back->permit_rsa_sha256);
    EXPECT_FALSE(back->permit_rsa_sha512);
    host_ca_record_free(back);

    HostCARecord *bare = host_ca_load("bare");
    ASSERT_NE(bare, nullptr);
    // Options absent from the section fall back to defaults: SHA-1 off, SHA-256 and SHA-512 on.
    EXPECT_FALSE(bare->permit_rsa_sha1);
    EXPECT_TRUE(bare->permit_rsa_sha256);
    EXPECT_TRUE(bare->permit_rsa_sha512);
    host_ca_record_free(bare);
    EXPECT_EQ(host_ca_load("absent"), nullptr);

    // Saving and deleting return null on success and otherwise an error string that the caller
    // frees. Loading an unknown name gives null.
    EXPECT_EQ(host_ca_delete("my ca;1"), nullptr);
    EXPECT_EQ(host_ca_load("my ca;1"), nullptr);

    HostCARecord *unnamed = host_ca_record_new();
    char *err = host_ca_save(unnamed);
    EXPECT_STREQ(err, "CA record must have a name");
    mem_free(err);
    host_ca_record_free(unnamed);
}

TEST_F(Storage, RecentProfilesNewestFirstAtMostSixteen)
{
    std::vector<std::string> p;
    for (int i = 0; i < 18; i++)
        p.push_back(make_profile("s" + std::to_string(i) + ".vantu"));
    // A path without the profile extension is ignored, so the list stays empty.
    add_recent_profile("not-a-profile.txt");
    EXPECT_TRUE(recent().empty());
    // Seventeen additions go into a list of sixteen: s16 ends up in front and s0 falls off the
    // end.
    for (int i = 0; i < 17; i++)
        add_recent_profile(p[static_cast<size_t>(i)].c_str());
    std::vector<std::string> r = recent();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], p[16]);
    EXPECT_EQ(r[15], p[1]);  // the oldest, p[0], was dropped

    add_recent_profile(p[14].c_str());  // third in the list: moves to the front
    r = recent();
    // The others keep their order behind the moved entry, and the unchanged size shows that it was
    // moved and not added twice.
    EXPECT_EQ(r[0], p[14]);
    EXPECT_EQ(r[1], p[16]);
    EXPECT_EQ(r[2], p[15]);
    EXPECT_EQ(r.size(), 16u);

    std::filesystem::remove(p[15]);
    std::filesystem::create_directory(path("folder.vantu"));
    EXPECT_EQ(recent().size(), 15u);  // vanished files are not listed
    add_recent_profile(p[17].c_str());
    r = recent();
    EXPECT_EQ(r[0], p[17]);
    EXPECT_EQ(std::count(r.begin(), r.end(), p[15]), 0);

    // The hook table is global, so the do-nothing hook used during the removal is taken out again
    // before later tests run.
    storage_hooks.jumplist_remove = [](const char *) {};
    remove_recent_profile(p[16].c_str());
    storage_hooks.jumplist_remove = nullptr;
    r = recent();
    EXPECT_EQ(std::count(r.begin(), r.end(), p[16]), 0);
    EXPECT_EQ(r[0], p[17]);
}

TEST_F(Storage, JumpList)
{
    char *list = get_jumplist_entries();
    // An empty list is still a valid one: two null bytes that the caller must free.
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 0);
    mem_free(list);

    std::string a = make_profile("a.vantu"), b = make_profile("b.vantu");
    EXPECT_EQ(add_to_jumplist_ini(a.c_str()), 0);
    EXPECT_EQ(add_to_jumplist_ini("Default Settings"), 0);
    EXPECT_EQ(add_to_jumplist_ini(b.c_str()), 0);
    EXPECT_EQ(add_to_jumplist_ini(a.c_str()), 0);
    list = get_jumplist_entries();
    // Adding a second time moves it to the front instead of repeating it. "Default Settings" is
    // accepted although it is no file path.
    EXPECT_EQ(split(list), (std::vector<std::string>{a, b, "Default Settings"}));
    mem_free(list);

    std::filesystem::remove(b);
    std::string text = read_file(ini_file());
    write_file(ini_file(), text + "\r\n[Jump List]\r\nSession9=plain name\r\n");
    EXPECT_EQ(remove_from_jumplist_ini("Default Settings"), 0);
    list = get_jumplist_entries();
    // Three entries have gone for different reasons: "Default Settings" was removed, the file of b
    // no longer exists, and "plain name" is neither a profile path nor the default name.
    EXPECT_EQ(split(list), (std::vector<std::string>{a}));
    mem_free(list);

    std::filesystem::remove(ini_file());
    std::filesystem::create_directory(ini_file());
    char *out = nullptr;
    // With a directory in place of the settings file the update returns 4 and leaves the output
    // null, so there is nothing to free.
    EXPECT_EQ(jumplist_ini_update(a.c_str(), nullptr, &out), 4);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Storage, SessionTreeSection)
{
    // Starts as true so that the false below can only come from the call.
    bool exists = true;
    write_file(ini_file(), "[Other]\r\nA=1\r\n");
    char *pairs = session_tree_section_read(&exists);
    EXPECT_FALSE(exists);
    EXPECT_EQ(pairs[0], 0);
    mem_free(pairs);

    // The literals are split after each \0 because a digit directly behind it would be read as
    // part of the octal escape. The terminator the compiler adds is the empty string that ends the
    // list.
    const char in[] = "Folder1\0" "0,1,Caf\xE9\0" "Profile1\0" "1,C:\\p.vantu\0";
    EXPECT_EQ(session_tree_section_write(in), nullptr);
    // The file holds UTF-8 and doubles backslashes: byte E9 is written as C3 A9.
    EXPECT_NE(read_file(ini_file()).find("[Session Tree]\r\nFolder1=0,1,Caf\xC3\xA9\r\n"
                                         "Profile1=1,C:\\\\p.vantu\r\n"),
              std::string::npos);
    pairs = session_tree_section_read(&exists);
    EXPECT_TRUE(exists);
    // Comparing sizeof(in) bytes covers the inner nulls and the closing empty string too.
    EXPECT_EQ(std::string(pairs, sizeof(in)), std::string(in, sizeof(in)));
    mem_free(pairs);
}

// At namespace scope because a lambda without captures can reach only variables of static storage.
std::vector<int> seed_blocks;

TEST_F(Storage, SeedFileInBlocksOf1024)
{
    wchar_t *seed = seed_file_path();
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(std::filesystem::path(seed), dir / "vantulr.rnd");
    mem_free(seed);

    seed_blocks.clear();
    read_random_seed([](const void *, int len) { seed_blocks.push_back(len); });
    // Without a seed file the callback is not called at all.
    EXPECT_TRUE(seed_blocks.empty());

    // 2500 bytes make two full blocks of 1024 and a rest of 452. Multiplying by 7 runs through all
    // 256 byte values, including null, CR and LF, which text-mode file access could alter.
    std::string data(2500, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    write_random_seed(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(read_file(dir / "vantulr.rnd"), data);
    static std::string got;
    got.clear();
    read_random_seed([](const void *d, int len) {
        seed_blocks.push_back(len);
        got.append(static_cast<const char *>(d), static_cast<size_t>(len));
    });
    EXPECT_EQ(seed_blocks, (std::vector<int>{1024, 1024, 452}));
    EXPECT_EQ(got, data);
}

TEST_F(Storage, CleanupDeletesSeedAndSettingsQuietly)
{
    ASSERT_TRUE(ini_ensure_file());
    static int cleared;
    cleared = 0;
    storage_hooks.jumplist_clear = [] { cleared++; };
    cleanup_all();  // no seed file: no message for it
    storage_hooks.jumplist_clear = nullptr;
    EXPECT_TRUE(scratch::messages().empty());
    EXPECT_EQ(cleared, 1);
    EXPECT_FALSE(std::filesystem::exists(ini_file()));

    // The second round has a seed file to delete and runs with a null jumplist_clear hook, which
    // cleanup_all must tolerate.
    write_random_seed("x", 1);
    ini_ensure_file();
    cleanup_all();
    EXPECT_FALSE(std::filesystem::exists(dir / "vantulr.rnd"));
    EXPECT_TRUE(scratch::messages().empty());
}

TEST_F(Storage, SettingsFileErrorText)
{
    std::filesystem::create_directory(ini_file());
    // Opening yields a usable document even though the file cannot be read; the failure surfaces
    // at ini_save, and the document still has to be closed.
    IniDocument *doc = ini_open(true);
    ini_set(doc, "A", "b", "c");
    EXPECT_FALSE(ini_save(doc));
    ini_close(doc);
    char *text = settings_file_error_text();
    std::string expect = "Unable to write the settings file\n" + ini_file().string() + "\n\nError ";
    EXPECT_TRUE(str_has_prefix(text, expect.c_str())) << text;
    mem_free(text);
}

}  // namespace
