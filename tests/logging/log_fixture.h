// A recording log policy, a configuration for session logs and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "utils/conf.h"
#include "utils/logpolicy.h"

// lp must stay first: the policy functions get only a LogPolicy pointer and cast it back to the
// RecordingPolicy.
struct RecordingPolicy {
    LogPolicy lp;
    std::vector<std::string> events;
    std::vector<std::string> errors;
    int asked = 0;
    int answer = 2;  // what askappend returns; negative keeps the question open
    LogPolicyAnswerFn pending_fn = nullptr;
    void *pending_ctx = nullptr;
    RecordingPolicy();
};

inline void recording_eventlog(LogPolicy *lp, const char *event)
{
    reinterpret_cast<RecordingPolicy *>(lp)->events.push_back(event);
}

inline int recording_askappend(LogPolicy *lp, Filename *, LogPolicyAnswerFn fn, void *ctx)
{
    RecordingPolicy *rp = reinterpret_cast<RecordingPolicy *>(lp);
    rp->asked++;
    // The answer function and its context are kept so that a test which left the question open
    // with a negative answer can call them later.
    rp->pending_fn = fn;
    rp->pending_ctx = ctx;
    return rp->answer;
}

inline void recording_logging_error(LogPolicy *lp, const char *event)
{
    reinterpret_cast<RecordingPolicy *>(lp)->errors.push_back(event);
}

inline const LogPolicyVtable recording_policy_vt = {
    .eventlog = recording_eventlog,
    .askappend = recording_askappend,
    .logging_error = recording_logging_error,
    .verbose = log_policy_default_verbose,
};

// Defined below the table because it takes its address, and the table in turn needs the functions
// above.
inline RecordingPolicy::RecordingPolicy() : lp{&recording_policy_vt} {}

// 2024-03-05 07:08:09, the clock of every log test.
inline void fixed_clock(struct tm *out)
{
    *out = tm{};
    // struct tm counts years from 1900 and months from 0, so 124 is 2024 and 2 is March.
    out->tm_year = 124;
    out->tm_mon = 2;
    out->tm_mday = 5;
    out->tm_hour = 7;
    out->tm_min = 8;
    out->tm_sec = 9;
    out->tm_yday = -1;
}

inline std::string read_file(const std::filesystem::path &p)
{
    // Binary mode keeps CR and LF as written, so logs can be compared byte for byte. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

class LogTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    ConfPtr conf{conf_new()};
    RecordingPolicy policy;

    void SetUp() override
    {
        // The clock is global to the logging code, so TearDown has to put the default back.
        log_set_clock(fixed_clock);
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name keep tests apart when they run at the same time. Parameterised names
        // contain slashes, as in "Cases/Suite", which become nested directories and need
        // create_directories.
        dir = std::filesystem::temp_directory_path() /
              (std::string("vt_log_") + info->test_suite_name() + "_" + info->name());
        // A run that crashed or kept its logs may have left files here, and an old session.log
        // would change what the test sees.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        conf_set_int(conf.get(), CONF_Protocol, 3);
        conf_set_str(conf.get(), CONF_HostName, "example.org");
        conf_set_int(conf.get(), CONF_PortNumber, 22);
        conf_set_int(conf.get(), CONF_LogType, LGTYP_ASCII);
        conf_set_int(conf.get(), CONF_LogFileClash, -1);
        conf_set_bool(conf.get(), CONF_LogHeader, true);
        // This must follow the assignment of dir, from which path() builds the full name.
        set_log_name("session.log");
    }

    void TearDown() override
    {
        log_set_clock(nullptr);
        std::error_code ec;
        // The error_code form does not throw, so a failed removal does not fail the test. Setting
        // VT_KEEP_LOGS leaves the files for inspection.
        if (!std::getenv("VT_KEEP_LOGS")) std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path path(const char *name) { return dir / name; }

    void set_log_name(const char *name)
    {
        FilenamePtr fn(filename_from_utf8(path(name).string().c_str()));
        conf_set_filename(conf.get(), CONF_LogFileName, fn.get());
    }

    std::string golden(const char *name)
    {
        // A missing golden file also reads as empty, so a comparison fails only if the log has
        // content.
        return read_file(std::filesystem::path(VT_TEST_DATA_DIR) / "terminal" / name);
    }
};
