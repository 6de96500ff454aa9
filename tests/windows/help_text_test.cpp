/*
 * Checks pure string building for the help file, its topics and the jump list entries. The paths
 * are made up, and the expected results do not depend on such files being there.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/memory.h"
#include "windows/help.h"

namespace {

std::string take(char *s)
{
    // A null result becomes a visible marker, which keeps it apart from an empty string.
    std::string r = s ? s : "(none)";
    mem_free(s);
    return r;
}

TEST(HelpText, FileBesideTheProgram)
{
    EXPECT_EQ(take(help_file_for_program("C:\\Programs\\Vantu\\vantulr.exe")), "C:\\Programs\\Vantu\\vantu.chm");
    EXPECT_EQ(take(help_file_for_program("vantulr.exe")), "vantu.chm");
    // The limit is MAX_PATH, 260 with the NUL: 259 characters still fit, 260 are refused.
    EXPECT_EQ(take(help_file_for_program(std::string(259, 'a').c_str())), "vantu.chm");
    EXPECT_EQ(take(help_file_for_program(std::string(260, 'a').c_str())), "(none)");
    EXPECT_EQ(take(help_topic_target("C:\\v\\vantu.chm", "using-cleanup")), "C:\\v\\vantu.chm::/using-cleanup.html>main");
    EXPECT_EQ(take(help_topic_target("C:\\v\\vantu.chm", nullptr)), "C:\\v\\vantu.chm");
}

TEST(JumpListText, LinkTexts)
{
    EXPECT_EQ(take(jumplist_companion_path("C:\\v\\vantulr.exe", "Mavrent.exe")), "C:\\v\\Mavrent.exe");
    // A drive colon ends the directory part just as a backslash does.
    EXPECT_EQ(take(jumplist_companion_path("C:vantulr.exe", "Kestrand.exe")), "C:Kestrand.exe");
    EXPECT_EQ(take(jumplist_link_arguments("work\\db.vantu")), " @work\\db.vantu");
    EXPECT_EQ(take(jumplist_link_arguments(nullptr)), "");
    EXPECT_EQ(take(jumplist_link_description(nullptr, "db")), "Connect to Vantu session 'db'");
    // The program's extension is dropped from the visible text.
    EXPECT_EQ(take(jumplist_link_description("Mavrent.exe", nullptr)), "Run Mavrent");
    EXPECT_EQ(take(jumplist_link_description(nullptr, nullptr)), "(none)");
    EXPECT_EQ(take(jumplist_link_title(nullptr, "db")), "db");
    EXPECT_EQ(take(jumplist_link_title("Kestrand.exe", nullptr)), "Run Kestrand");
}

}  // namespace
