// Runs every Wycheproof vector file (tests/data/crypto/wycheproof, or $WYCHEPROOF_DIR).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/crypto/wycheproof/wycheproof.h"

namespace {

TEST(Wycheproof, EveryFileOfTheVectorFolder)
{
    std::string dir = wycheproof_dir();
    auto reports = wycheproof_run_dir(dir);
    // Without this stop an empty or unreadable folder would skip the loop and its per-file checks.
    ASSERT_FALSE(reports.empty()) << "no .json files in " << dir;
    int ran = 0;
    for (const auto &r : reports) {
        // Files that cannot be read or parsed are caught here, as they report one failure with
        // ran_none left false.
        EXPECT_EQ(r.failed, 0) << r.file;
        EXPECT_FALSE(r.ran_none) << r.file << " ran no case: " << r.note;
        ran += r.passed;
    }
    EXPECT_GT(ran, 0);
}

// The assertion inside returns only from this helper; the calling test carries on and fails at its
// later checks. Binary mode keeps the text byte for byte.
void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::FILE *fp = std::fopen(p.string().c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
}

// A file no dispatcher claims, one without cases and one whose every case is skipped run no
// case, and are marked so with the reason; failed cases are counted.
TEST(Wycheproof, FilesThatRunNoCaseAndFailedCasesAreReported)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vt-wycheproof-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + std::to_string(std::rand()));
    fs::create_directories(dir);
    write_file(dir / "a_unknown.json",
               "{\"algorithm\": \"NOPE\", \"schema\": \"x.json\", \"testGroups\": []}");
    // HMAC-SHA-256 of "" under an empty key is b613679a...; the second case claims a wrong tag.
    write_file(dir / "b_hmac.json",
               "{\"algorithm\": \"HMACSHA256\", \"schema\": \"mac_test_schema_v1.json\", "
               "\"testGroups\": [{\"keySize\": 0, \"tagSize\": 256, \"tests\": ["
               "{\"tcId\": 1, \"key\": \"\", \"msg\": \"\", \"result\": \"valid\", \"tag\": "
               "\"b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad\"},"
               "{\"tcId\": 2, \"key\": \"\", \"msg\": \"\", \"result\": \"valid\", \"tag\": "
               "\"b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ae\"}]},"
               "{\"keySize\": 0, \"tagSize\": 12, \"tests\": [{\"tcId\": 3, \"key\": \"\", "
               "\"msg\": \"\", \"result\": \"valid\", \"tag\": \"b613\"}]}]}");
    // Has no .json extension, so it must leave no report: five files are written and four reports
    // expected.
    write_file(dir / "c_notes.txt", "not a vector file");
    write_file(dir / "d_empty.json",
               "{\"algorithm\": \"HMACSHA256\", \"schema\": \"mac_test_schema_v1.json\", "
               "\"testGroups\": [{\"keySize\": 0, \"tagSize\": 256, \"tests\": []}]}");
    // A tag size of 12 bits is not a whole number of bytes, so the dispatcher skips the case
    // before it looks at the tag.
    write_file(dir / "e_all_skipped.json",
               "{\"algorithm\": \"HMACSHA256\", \"schema\": \"mac_test_schema_v1.json\", "
               "\"testGroups\": [{\"keySize\": 0, \"tagSize\": 12, \"tests\": [{\"tcId\": 1, "
               "\"key\": \"\", \"msg\": \"\", \"result\": \"valid\", \"tag\": \"b613\"}]}]}");
    auto reports = wycheproof_run_dir(dir.string());
    // Removed before the checks, because a failing ASSERT leaves the test at once and would leave
    // the folder behind.
    fs::remove_all(dir);
    // Has to be fatal, since the checks below index the reports. Their order follows the sorted
    // names: a, b, d, e.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].file, "a_unknown.json");
    EXPECT_TRUE(reports[0].dispatcher.empty());
    EXPECT_TRUE(reports[0].ran_none);
    EXPECT_NE(reports[0].note.find("NOPE"), std::string::npos);
    // One skipped case among others that ran does not mark the file.
    EXPECT_FALSE(reports[1].ran_none);
    EXPECT_EQ(reports[2].file, "d_empty.json");
    EXPECT_TRUE(reports[2].ran_none);
    EXPECT_EQ(reports[2].note, "the file holds no case");
    EXPECT_EQ(reports[3].file, "e_all_skipped.json");
    EXPECT_TRUE(reports[3].ran_none);
    EXPECT_EQ(reports[3].cases, 1);
    EXPECT_EQ(reports[3].note, "all 1 cases skipped");
    // Case 1 has the right tag and passes, case 2 differs in the last byte (ae for ad) and fails,
    // and case 3 sits in the 12-bit group and is skipped.
    EXPECT_EQ(reports[1].cases, 3);
    EXPECT_EQ(reports[1].passed, 1);
    EXPECT_EQ(reports[1].failed, 1);
    EXPECT_EQ(reports[1].skipped, 1);
    ASSERT_EQ(reports[1].failures.size(), 1u);
    // The detail also shows that both hash variants refused the tag; had only one done so, the
    // message would be about their disagreement.
    EXPECT_EQ(reports[1].failures[0], "tcId 2: valid tag rejected");
}

TEST(Wycheproof, JsonReader)
{
    JsonValue v;
    std::string err;
    ASSERT_TRUE(json_parse("{\"a\": [1, -2.5e1, true, null, \"x\\u00e9\\n\"], \"b\": {}}", v, err));
    EXPECT_EQ(v["a"].items.size(), 5u);
    EXPECT_EQ(v["a"].items[1].num, -25);
    EXPECT_TRUE(v["a"].items[2].b);
    EXPECT_EQ(v["a"].items[4].str, "x\xc3\xa9\n");
    EXPECT_TRUE(v["b"].is_object());
    EXPECT_FALSE(v.has("c"));
    // The array is closed by a brace, so the parse must fail instead of returning what was read so
    // far.
    EXPECT_FALSE(json_parse("{\"a\": [1, 2}", v, err));
    // A complete value followed by more text is refused as well, since the whole input has to be
    // one document.
    EXPECT_FALSE(json_parse("[1] x", v, err));
}

}  // namespace
