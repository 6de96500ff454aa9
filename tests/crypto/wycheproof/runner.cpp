/*
 * Turns a folder of JSON vector files into one report per file. Dispatchers add themselves to a
 * shared list during static initialisation, and wycheproof_run_dir then sorts the file names and
 * passes each to run_file, which parses the file, finds the dispatcher that claims it and tallies
 * the outcome of each case. The report is printed as soon as its file is done and also returned,
 * so the caller decides what counts as a test failure.
 */
#include "tests/crypto/wycheproof/wycheproof.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/crypto/crypto_test_util.h"

namespace {

// The list is a local static, built on the first call, because registrations run from static
// initialisers in other source files, whose order relative to this one is not fixed.
std::vector<const WycheproofDispatcher *> &registry()
{
    static std::vector<const WycheproofDispatcher *> list;
    return list;
}

void print_report(const WycheproofFileReport &r)
{
    if (r.dispatcher.empty()) {
        std::printf("wycheproof %s: FAILED, ran no case (%s)\n", r.file.c_str(), r.note.c_str());
        return;
    }
    std::string reasons;
    // The map keeps the reasons in alphabetical order, giving for example " [3 empty message; 2
    // non-empty label]".
    for (const auto &[why, n] : r.skip_reasons)
        reasons += (reasons.empty() ? " [" : "; ") + std::to_string(n) + " " + why;
    if (!reasons.empty())
        reasons += "]";
    std::printf("wycheproof %s (%s): %d cases, %d passed, %d failed, %d skipped%s\n",
                r.file.c_str(), r.dispatcher.c_str(), r.cases, r.passed, r.failed, r.skipped,
                reasons.c_str());
    if (r.ran_none)
        std::printf("  FAILED, ran no case (%s)\n", r.note.c_str());
    for (const auto &f : r.failures)
        std::printf("  failed %s\n", f.c_str());
}

WycheproofFileReport run_file(const std::string &path, const std::string &name)
{
    WycheproofFileReport rep;
    rep.file = name;
    std::string text, err;
    JsonValue doc;
    if (!read_whole_file(path, text)) {
        rep.note = "cannot be read";
        rep.failed = 1;
        // A non-empty placeholder, since print_report takes an empty dispatcher to mean an
        // unclaimed file and would return before printing the failures.
        rep.dispatcher = "-";
        rep.failures.push_back("file cannot be read");
        return rep;
    }
    if (!json_parse(text, doc, err)) {
        rep.dispatcher = "-";
        rep.failed = 1;
        rep.failures.push_back("JSON error: " + err);
        return rep;
    }
    const std::string &alg = doc["algorithm"].str;
    const std::string &schema = doc["schema"].str;
    const WycheproofDispatcher *disp = nullptr;
    // The first match wins, and registration order across source files is not fixed, so the claims
    // of two dispatchers must not overlap.
    for (const WycheproofDispatcher *d : registry())
        if (d->handles(alg, schema)) {
            disp = d;
            break;
        }
    if (!disp) {
        rep.ran_none = true;
        rep.note = "no dispatcher for algorithm \"" + alg + "\", schema \"" + schema + "\"";
        return rep;
    }
    rep.dispatcher = disp->name;
    // A missing "testGroups" or "tests" member reads as a null value with no items, so the loops
    // do nothing and the file is reported below as holding no case.
    for (const JsonValue &group : doc["testGroups"].items) {
        for (const JsonValue &test : group["tests"].items) {
            rep.cases++;
            CaseResult r = disp->run_case(doc, group, test);
            switch (r.outcome) {
              case CaseOutcome::Pass: rep.passed++; break;
              case CaseOutcome::Skip:
                rep.skipped++;
                rep.skip_reasons[r.detail]++;
                break;
              case CaseOutcome::Fail:
                rep.failed++;
                rep.failures.push_back("tcId " + test["tcId"].str + ": " + r.detail);
                break;
            }
        }
    }
    // Skipped cases do not count as run: 5 cases with 5 skips set ran_none, while 4 skips and one
    // failure do not.
    if (rep.passed + rep.failed == 0) {
        rep.ran_none = true;
        rep.note = rep.cases ? "all " + std::to_string(rep.cases) + " cases skipped"
                             : "the file holds no case";
    }
    return rep;
}

}  // namespace

void wycheproof_register(const WycheproofDispatcher *d)
{
    // Only the pointer is kept, so the dispatcher must live as long as the program runs.
    registry().push_back(d);
}

const std::vector<const WycheproofDispatcher *> &wycheproof_dispatchers()
{
    return registry();
}

std::string wycheproof_dir()
{
    const char *env = std::getenv("WYCHEPROOF_DIR");
    // A variable that is set but empty counts as unset.
    if (env && *env)
        return env;
    return crypto_data_path("wycheproof");
}

std::vector<WycheproofFileReport> wycheproof_run_dir(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, and the caller sees no reports.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the output and the report indexes
    // repeatable.
    std::sort(names.begin(), names.end());
    std::vector<WycheproofFileReport> reports;
    for (const auto &name : names) {
        reports.push_back(run_file(dir + "/" + name, name));
        print_report(reports.back());
    }
    std::fflush(stdout);
    return reports;
}

std::vector<unsigned char> wycheproof_hex(const JsonValue &v)
{
    return unhex(v.str);
}
