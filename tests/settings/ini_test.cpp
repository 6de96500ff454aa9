// The INI document model: parsing, writing out, changes, and the name escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/ini.h"
#include "settings/ini_escape.h"
#include "utils/strbuf.h"

namespace {

// Checks the INI document model by parsing text into an IniDocument, reading or changing it
// through the ini_ calls and comparing the text written out with the expected bytes. Doc ties
// these steps together: construction parses, text() writes out and destruction closes, so tests
// share no document. The corpus tests get their input through data_file, which reads in binary
// mode so that line endings are compared too. Several tests parse their own output again, to show
// that the saved form reads back unchanged. The name escapes are tested apart from documents, on
// string buffers.
std::string data_file(const std::string &name)
{
    std::ifstream f(std::string(VT_TEST_DATA_DIR) + "/settings/ini/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Owns its document through a raw pointer. A copy would close the same document twice, so pass it
// by reference.
struct Doc {
    IniDocument *doc = ini_new();
    // The length is passed along, so bytes after a NUL reach the parser too; the NUL cases below
    // depend on it.
    explicit Doc(const std::string &text = "") { ini_parse(doc, text.data(), text.size()); }
    ~Doc() { ini_close(doc); }
    std::string text() const
    {
        IniBuffer b{};
        ini_serialise(doc, &b);
        // Copied by length before the buffer is freed. A null data pointer, as b{} leaves it,
        // gives an empty string.
        std::string s(b.data ? b.data : "", b.len);
        ini_buffer_free(&b);
        return s;
    }
};

std::string escaped(const char *s, bool key)
{
    StrbufPtr sb(strbuf_new());
    if (key)
        ini_key_escape(s, sb.get());
    else
        ini_section_name_escape(s, sb.get());
    // The return value is a copy made while sb still owns the characters; the buffer goes away
    // with this scope.
    return sb->s;
}

TEST(IniCorpus, CanonicalFilesRoundTripByteForByte)
{
    // These files are already in the form the writer produces, so one pass through parser and
    // writer must change nothing.
    for (const char *name : {"header.ini", "canonical.ini"}) {
        std::string text = data_file(name);
        Doc d(text);
        EXPECT_EQ(d.text(), text) << name;
    }
}

TEST(IniCorpus, AwkwardFilesAreWrittenInTheirSavedForm)
{
    // Each name stands for a pair of files: the .in text is parsed and must be written as the .out
    // text.
    for (const char *name : {"awkward", "blank-tails"}) {
        std::string in = data_file(std::string(name) + ".in");
        std::string out = data_file(std::string(name) + ".out");
        Doc d(in);
        EXPECT_EQ(d.text(), out) << name;
        // The saved form is a fixed point.
        Doc again(out);
        EXPECT_EQ(again.text(), out) << name;
    }
}

TEST(IniDocument, NewFileHeaderIsExactAndParsesAsSpecified)
{
    // The constant must leave out the terminating NUL, so it is compared with strlen.
    ASSERT_EQ(std::strlen(ini_new_file_header), INI_NEW_FILE_HEADER_LEN);
    EXPECT_EQ(INI_NEW_FILE_HEADER_LEN, 346u);
    Doc d(ini_new_file_header);
    // An assertion that stops the test, because the lines below index both sections.
    ASSERT_EQ(d.doc->count, 2);
    const IniSection &top = d.doc->sections[0];
    EXPECT_EQ(top.name, nullptr);
    // Seven comment lines and a blank one. A line without a key is stored with a null key and its
    // whole text in value, so comments and blank lines survive a save.
    ASSERT_EQ(top.count, 8);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(top.pairs[i].key, nullptr);
        EXPECT_EQ(top.pairs[i].value[0], ';');
    }
    EXPECT_STREQ(top.pairs[7].value, "");
    EXPECT_STREQ(d.doc->sections[1].name, "Default Settings");
    EXPECT_EQ(d.doc->sections[1].count, 0);
    EXPECT_EQ(d.text(), std::string(ini_new_file_header));
}

TEST(IniDocument, KeysAndValuesAsParsed)
{
    // Blanks around a key are dropped, but what follows the equals sign is kept, so the first
    // value is two spaces, the word and one space. In v, the escapes for line feed, carriage
    // return and backslash are decoded, while the unknown \x and the lone backslash at the end
    // stay as they are.
    Doc d("[S]\r\n  key  =  value \r\nv=a\\nb\\rc\\\\d\\x\\\r\nEnd=tail\\\r\n");
    EXPECT_STREQ(ini_get(d.doc, "S", "key"), "  value ");
    EXPECT_STREQ(ini_get(d.doc, "s", "KEY"), "  value ");
    EXPECT_STREQ(ini_get(d.doc, "S", "v"), "a\nb\rc\\d\\x\\");
    EXPECT_STREQ(ini_get(d.doc, "S", "End"), "tail\\");
    // Writing doubles each backslash of the value, so \x comes out as \\x. The text differs from
    // the input, but it stands for the same value.
    EXPECT_EQ(d.text(), "[S]\r\nkey=  value \r\nv=a\\nb\\rc\\\\d\\\\x\\\\\r\nEnd=tail\\\\\r\n");
}

TEST(IniDocument, VerbatimLines)
{
    // None of the four lines is a setting: two have nothing but blanks before the equals sign, one
    // is a header without its closing bracket and one has no equals sign. They count as entries of
    // the section but are not enumerated as keys.
    Doc d("[S]\n=no key\n[no close\n   =blank key\nplain words\n");
    const char *k, *v;
    EXPECT_FALSE(ini_enum_key(d.doc, "S", 0, &k, &v));
    EXPECT_EQ(d.doc->sections[0].count, 4);
    EXPECT_EQ(d.text(), "[S]\r\n=no key\r\n[no close\r\n   =blank key\r\nplain words\r\n");
}

TEST(IniDocument, DuplicateKeyInOtherCaseReplacesAndMovesToTheEnd)
{
    // NAME=3 takes away Name=1 and is added behind Other, so the enumeration gives Other and then
    // NAME, in the later spelling.
    Doc d("[S]\nName=1\nOther=2\nNAME=3\n");
    const char *k, *v;
    ASSERT_TRUE(ini_enum_key(d.doc, "S", 0, &k, &v));
    EXPECT_STREQ(k, "Other");
    ASSERT_TRUE(ini_enum_key(d.doc, "S", 1, &k, &v));
    EXPECT_STREQ(k, "NAME");
    EXPECT_STREQ(v, "3");
    EXPECT_FALSE(ini_enum_key(d.doc, "S", 2, &k, &v));
}

TEST(IniDocument, SetKeepsDocumentCleanForAnEqualValue)
{
    Doc d("[S]\nA=1\n");
    // The lookup ignores case, so this finds A with the same value and must not mark the document
    // as changed.
    ini_set(d.doc, "S", "a", "1");
    EXPECT_FALSE(d.doc->dirty);
    EXPECT_TRUE(ini_save(d.doc));  // nothing to write: no file is touched
    ini_set(d.doc, "S", "A", "2");
    EXPECT_TRUE(d.doc->dirty);
    EXPECT_STREQ(ini_get(d.doc, "S", "A"), "2");
}

TEST(IniDocument, NewKeyGoesBeforeTrailingComments)
{
    Doc d("[S]\nA=1\n; about A\n\n[T]\n; only a comment\n");
    // B goes right after A, the last key, and ahead of the comment and the blank line. [T] has no
    // key to follow, so C lands after its comment.
    ini_set(d.doc, "S", "B", "2");
    ini_set(d.doc, "T", "C", "3");
    ini_set(d.doc, "U", "D", "4");
    ini_set(d.doc, nullptr, "Top", "5");
    // The unnamed section, created last, still comes first: after [U] it would read back as
    // part of [U].
    EXPECT_EQ(d.text(), "Top=5\r\n\r\n[S]\r\nA=1\r\nB=2\r\n; about A\r\n\r\n[T]\r\n"
                        "; only a comment\r\nC=3\r\n\r\n[U]\r\nD=4\r\n");
    Doc again(d.text());
    EXPECT_STREQ(ini_get(again.doc, nullptr, "Top"), "5");
    EXPECT_EQ(ini_get(again.doc, "U", "Top"), nullptr);
}

TEST(IniDocument, DeleteClearAndSections)
{
    Doc d("top=1\n[A]\nx=1\n[B]\n[C]\ny=2\n");
    // A null value deletes the key. Deleting one that is not there is no change.
    ini_set(d.doc, "A", "missing", nullptr);
    EXPECT_FALSE(d.doc->dirty);
    ini_set(d.doc, "A", "X", nullptr);
    EXPECT_TRUE(d.doc->dirty);
    EXPECT_EQ(ini_get(d.doc, "A", "x"), nullptr);
    EXPECT_STREQ(ini_get(d.doc, nullptr, "top"), "1");
    EXPECT_TRUE(ini_has_section(d.doc, nullptr));
    // The index counts named sections, so the unnamed one holding top is passed over. A keeps its
    // place although its last key is gone.
    EXPECT_STREQ(ini_section_name_at(d.doc, 0), "A");
    EXPECT_STREQ(ini_section_name_at(d.doc, 2), "C");
    EXPECT_EQ(ini_section_name_at(d.doc, 3), nullptr);

    // Reset by hand before the next steps, so that the flag shows the effect of the call that
    // follows.
    d.doc->dirty = false;
    ini_clear_section(d.doc, "B", true);  // empty already: nothing changes
    EXPECT_FALSE(d.doc->dirty);
    // The last argument tells whether the emptied section stays. With false it is removed; with
    // true it is kept, or created if absent, as New shows below.
    ini_clear_section(d.doc, "C", false);
    EXPECT_TRUE(d.doc->dirty);
    EXPECT_FALSE(ini_has_section(d.doc, "c"));
    d.doc->dirty = false;
    ini_clear_section(d.doc, "New", true);
    EXPECT_TRUE(d.doc->dirty);
    EXPECT_TRUE(ini_has_section(d.doc, "new"));
    d.doc->dirty = false;
    ini_clear_section(d.doc, "Absent", false);
    EXPECT_FALSE(d.doc->dirty);
}

TEST(IniDocument, RepeatedHeaderReopensTheSection)
{
    // [a] matches [A] without regard to case, so z joins x there and the first spelling of the
    // header is kept.
    Doc d("[A]\nx=1\n[B]\ny=2\n[a]\nz=3\n");
    EXPECT_EQ(d.doc->count, 2);
    EXPECT_STREQ(ini_get(d.doc, "A", "z"), "3");
    EXPECT_EQ(d.text(), "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n");
}

// A NUL byte ends a section name or key as it ends the stored string, so such lines meet the
// same section or key as the text before the NUL, and the saved form reads back the same.
TEST(IniDocument, NulEndsNamesAndKeys)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind each NUL, which a plain literal would lose. In the third
    // case both headers shrink to the same name, so x and y end up in one section with two keys.
    // In the fourth the line shrinks to nothing and is kept as a blank one.
    const struct {
        std::string in, out;
        int sections, keys;  // of the first named section
    } cases[] = {
        {"[S]\nk\0x=1\nk=2\n"s, "[S]\r\nk=2\r\n", 1, 1},
        {"[S]\nK=1\nk \0=2\n"s, "[S]\r\nk=2\r\n", 1, 1},
        {"[S\0a]\nx=1\n[s\0b]\ny=2\n"s, "[S]\r\nx=1\r\ny=2\r\n", 1, 2},
        {"[S]\n\0k=1\nz=2\n"s, "[S]\r\n\r\nz=2\r\n", 1, 1},
        {"[\0S]\nx=1\n[]\ny=2\n"s, "[]\r\nx=1\r\ny=2\r\n", 1, 2},
        {"[S]\nv=a\0b\n"s, "[S]\r\nv=a\r\n", 1, 1},
    };
    for (const auto &c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.text(), c.out) << c.out;
        ASSERT_EQ(d.doc->count, c.sections) << c.out;
        const char *k, *v;
        int keys = 0;
        // Each input starts with a header, so sections[0] is the first named section. The walk
        // ends at the first index without a key, and lines without a key are not counted.
        while (ini_enum_key(d.doc, d.doc->sections[0].name, keys, &k, &v))
            keys++;
        EXPECT_EQ(keys, c.keys) << c.out;
        Doc again(d.text());
        EXPECT_EQ(again.text(), c.out) << c.out;
        EXPECT_EQ(again.doc->count, c.sections) << c.out;
    }
}

// A byte-order mark is read only at the start and written only where the first line itself
// begins with its bytes, which would otherwise be taken for one.
TEST(IniDocument, ByteOrderMarkBytesInTheFirstLine)
{
    // In the second case the first mark is consumed and the second belongs to the line, so the
    // writer must put a mark in front again. In the third the blank before the key is trimmed,
    // which moves the mark bytes to the start of the line. In the fourth they are on the second
    // line and need no extra mark, and in the last two bytes do not make a mark.
    const struct {
        const char *in, *out, *first;  // the first line as the document holds it
    } cases[] = {
        {"\xEF\xBB\xBF[S]\nk=v\n", "[S]\r\nk=v\r\n", nullptr},
        {"\xEF\xBB\xBF\xEF\xBB\xBF; c\n", "\xEF\xBB\xBF\xEF\xBB\xBF; c\r\n", "\xEF\xBB\xBF; c"},
        {"\xEF\xBB\xBF \xEF\xBB\xBFk=v\n[S]\n", "\xEF\xBB\xBF\xEF\xBB\xBFk=v\r\n\r\n[S]\r\n", "\xEF\xBB\xBFk"},
        {"\n\xEF\xBB\xBFk=v\n", "\r\n\xEF\xBB\xBFk=v\r\n", ""},
        {"\xEF\xBBk=v\n", "\xEF\xBBk=v\r\n", "\xEF\xBBk"},
    };
    for (const auto &c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.text(), c.out) << c.out;
        const IniSection &top = d.doc->sections[0];
        // A null first means that no line comes before the first header, so there is no unnamed
        // section.
        if (!c.first) {
            EXPECT_NE(top.name, nullptr);
            continue;
        }
        ASSERT_EQ(top.name, nullptr);
        ASSERT_GT(top.count, 0);
        // A line without a key holds its text in value, so whichever of the two starts the line is
        // compared.
        EXPECT_STREQ(top.pairs[0].key ? top.pairs[0].key : top.pairs[0].value, c.first);
        Doc again(d.text());
        EXPECT_EQ(again.text(), c.out) << c.out;
        EXPECT_STREQ(again.doc->sections[0].pairs[0].key ? again.doc->sections[0].pairs[0].key
                                                         : again.doc->sections[0].pairs[0].value,
                     c.first);
    }
}

TEST(IniEscape, SectionNamesAndKeys)
{
    // Keys escape more than section names: the semicolon, equals sign, brackets and hash stay
    // plain in a section name. A dot is escaped at the start but not inside, as a.b shows.
    struct Case {
        const char *in, *section, *key;
    } cases[] = {
        {".hidden name", "%2Ehidden%20name", "%2Ehidden%20name"},
        {"\xE9", "%E9", "%E9"},
        {"a.b", "a.b", "a.b"},
        {"50%*?\\\x7f\x01", "50%25%2A%3F%5C%7F%01", "50%25%2A%3F%5C%7F%01"},
        {"my ca;1", "my%20ca;1", "my%20ca%3B1"},
        {"h=[x]#", "h=[x]#", "h%3D%5Bx%5D%23"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escaped(c.in, false), c.section) << c.in;
        EXPECT_EQ(escaped(c.in, true), c.key) << c.in;
        StrbufPtr back(strbuf_new());
        ini_section_name_unescape(c.key, back.get());
        EXPECT_STREQ(back->s, c.in);
    }
    // An escape cut short is copied as it stands: the 4 lacks its second digit.
    StrbufPtr tail(strbuf_new());
    ini_section_name_unescape("ab%4", tail.get());
    EXPECT_STREQ(tail->s, "ab%4");
}

}  // namespace
