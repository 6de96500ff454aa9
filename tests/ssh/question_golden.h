// Golden texts of the security questions: tests/data/ssh/questions/<name>.txt holds one line per
// DialogText entry, its kind, a space and its text. With VT_WRITE_GOLDEN=1 in the environment
// the files are written from what the test saw (after remaking the key fixtures).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/dialogtext.h"

inline std::string dialog_lines(const DialogText *dt)
{
    std::string out;
    for (size_t i = 0; i < dt->nitems; i++)
        out += std::to_string(dt->items[i].kind) + " " + dt->items[i].text + "\n";
    return out;
}

inline void expect_golden(const std::string &name, const std::string &lines)
{
    std::string path = std::string(VT_TEST_DATA_DIR) + "/ssh/questions/" + name + ".txt";
    const char *write = std::getenv("VT_WRITE_GOLDEN");
    if (write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << lines;
        return;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path;
    std::ostringstream s;
    s << f.rdbuf();
    EXPECT_EQ(lines, s.str()) << name;
}
