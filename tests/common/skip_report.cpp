// Names every skipped case with its reason at the end of a test program, one line each:
// "skipped Suite.Case: reason". A Windows test program runs as one CTest entry, so these lines
// are how its skips are seen; tools/test gathers them from every entry's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class SkipReport : public testing::EmptyTestEventListener {
    std::string reason;
    std::vector<std::string> lines;

    void OnTestStart(const testing::TestInfo &) override { reason.clear(); }
    void OnTestPartResult(const testing::TestPartResult &r) override
    {
        if (r.skipped())
            reason += (reason.empty() ? "" : "; ") + std::string(r.message());
    }
    void OnTestEnd(const testing::TestInfo &t) override
    {
        if (!t.result()->Skipped())
            return;
        std::string why = reason.empty() ? std::string("no reason given") : reason;
        for (char &c : why)
            if (c == '\n' || c == '\r')
                c = ' ';
        lines.push_back(std::string("skipped ") + t.test_suite_name() + "." + t.name() + ": " + why);
    }
    void OnTestProgramEnd(const testing::UnitTest &) override
    {
        for (const auto &l : lines)
            std::printf("%s\n", l.c_str());
        std::fflush(stdout);
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
    return true;
}();

}  // namespace
