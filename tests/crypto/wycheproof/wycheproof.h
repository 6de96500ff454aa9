// The Wycheproof runner: reads every .json vector file of a folder, hands each file to the
// dispatcher that claims its algorithm and schema, and counts what each case gave.
//
// A dispatcher is one file in tests/crypto/wycheproof/ that defines a WycheproofDispatcher and
// registers it with WYCHEPROOF_DISPATCHER; nothing else needs to change to support a new
// algorithm or schema.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/crypto/wycheproof/json.h"

enum class CaseOutcome { Pass, Fail, Skip };

struct CaseResult {
    CaseOutcome outcome;
    std::string detail;  // why it failed or was skipped

    static CaseResult pass() { return {CaseOutcome::Pass, ""}; }
    static CaseResult fail(std::string why) { return {CaseOutcome::Fail, std::move(why)}; }
    static CaseResult skip(std::string why) { return {CaseOutcome::Skip, std::move(why)}; }
};

struct WycheproofDispatcher {
    const char *name;
    // Whether this dispatcher runs files of this "algorithm" and "schema".
    bool (*handles)(const std::string &algorithm, const std::string &schema);
    // Runs one case: the file's top level, the case's test group and the case itself.
    CaseResult (*run_case)(const JsonValue &file, const JsonValue &group, const JsonValue &test);
};

void wycheproof_register(const WycheproofDispatcher *d);
const std::vector<const WycheproofDispatcher *> &wycheproof_dispatchers();

struct WycheproofRegistration {
    explicit WycheproofRegistration(const WycheproofDispatcher *d) { wycheproof_register(d); }
};
#define WYCHEPROOF_DISPATCHER(var) \
    static const WycheproofRegistration var##_registration(&var)

// A file that runs no case (no dispatcher claims it, it holds no case, or every case was
// skipped) fails: ran_none, with the reason in note.
struct WycheproofFileReport {
    std::string file;
    std::string dispatcher;     // empty: no dispatcher claims the file
    std::string note;           // why the file ran no case, if it ran none
    bool ran_none = false;
    int cases = 0, passed = 0, failed = 0, skipped = 0;
    std::map<std::string, int> skip_reasons;
    std::vector<std::string> failures;  // "tcId N: detail"
};

// The folder named by WYCHEPROOF_DIR when set, else the tree's vector folder.
std::string wycheproof_dir();
// Runs every .json file of the folder in name order; prints one line per file to stdout.
std::vector<WycheproofFileReport> wycheproof_run_dir(const std::string &dir);

// Helpers for dispatchers.
std::vector<unsigned char> wycheproof_hex(const JsonValue &v);
// "valid", "invalid" or "acceptable".
inline const std::string &wycheproof_result(const JsonValue &test)
{
    return test["result"].str;
}
