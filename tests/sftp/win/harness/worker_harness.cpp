// The explorer's worker thread driven from a hidden window, as the explorer's window drives it:
// a script queues jobs and answers the sent questions, and every posted message is written to
// the record file, one line each:
//   worker_harness --host H --port P [--user U] [--engine raw|ssh] [--settings DIR]
//                  [--key PRIVATE_KEY_FILE] --script FILE --record FILE
// DIR (ending in a separator) holds the settings file, host keys included, across runs.
// Script lines (UTF-8; paths are Windows paths):
//   answer question yes|no|cancel   answer prompts cancel|TEXT   answer overwrite 1..5
//   wait connected|listing|fatal|done|idle [SECONDS]   sleep MS
//   list REMOTE   upload REMOTE LOCAL   download REMOTE NAME LOCAL_FOLDER [file]
//   mkdir REMOTE NAME
//   mark (records the process's clock in seconds)   cancel   quit
// The exit code is 0 when the script ran to its end, 2 when a wait ran out.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "proxy/backend.h"
#include "settings/ini.h"
#include "settings/settings_conf.h"
#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/win_worker.h"
#include "sftp-explorer/worker_core.h"
#include "utils/appname.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/strbuf.h"
#include "windows/net_lib.h"
#include "windows/random_noise.h"

const char *const appname = "VantuSftp";
const BackendVtable *const backends[] = {&ssh_backend, &sshconn_backend, nullptr};

namespace {

FILE *record;
std::deque<std::string> question_answers, prompt_answers;
intptr_t overwrite_answer = OVERWRITE_ALL;
int connected, listings, fatals, jobs_done;

std::u16string widen(const std::string &s)
{
    return utf8_to_wide(s);
}

void line(const std::string &text)
{
    std::fprintf(record, "%s\n", text.c_str());
    std::fflush(record);
}

std::string take_text(LPARAM lp)
{
    auto *w = reinterpret_cast<std::u16string *>(lp);
    std::string s = wide_to_utf8(*w);
    delete w;
    return s;
}

void connected_memory();

LRESULT CALLBACK harness_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
      case MSG_CONNECTED: {
        char *home = reinterpret_cast<char *>(lp);
        line(std::string("connected ") + home);
        connected_memory();
        mem_free(home);
        connected++;
        return 0;
      }
      case MSG_LISTING: {
        auto *r = reinterpret_cast<ListingResult *>(lp);
        std::string names;
        for (const ListingEntry &e : r->entries)
            names += " " + e.name;
        line("listing " + r->path + (r->has_error ? " error " + wide_to_utf8(r->error) : "") +
             " :" + names);
        listing_free(r);
        listings++;
        return 0;
      }
      case MSG_LOG:
        line("log " + std::to_string(wp) + " " + take_text(lp));
        return 0;
      case MSG_PROGRESS: {
        ProgressBlock snap;
        progress_snapshot(&snap);
        line("progress " + std::to_string(snap.file_bytes));
        return 0;
      }
      case MSG_JOB_DONE: {
        Job *job = reinterpret_cast<Job *>(lp);
        line("done " + std::to_string(job->type) + " " + std::to_string(wp));
        job_free(job);
        jobs_done++;
        return 0;
      }
      case MSG_FATAL:
        line("fatal " + take_text(lp));
        fatals++;
        return 0;
      case MSG_OVERWRITE:
        line("overwrite " + wide_to_utf8(reinterpret_cast<OverwriteQuestion *>(lp)->name));
        return overwrite_answer;
      case MSG_QUESTION: {
        auto *q = reinterpret_cast<YesNoQuestion *>(lp);
        std::string a = question_answers.empty() ? "cancel" : question_answers.front();
        if (!question_answers.empty())
            question_answers.pop_front();
        line("question " + q->caption + (q->three_buttons ? " (3) " : " (2) ") + a);
        return a == "yes" ? ANSWER_YES : a == "no" ? ANSWER_NO : ANSWER_CANCEL;
      }
      case MSG_PROMPTS: {
        auto *p = reinterpret_cast<Prompts *>(lp);
        std::string a = prompt_answers.empty() ? "cancel" : prompt_answers.front();
        if (!prompt_answers.empty())
            prompt_answers.pop_front();
        line("prompts " + std::to_string(p->n_prompts) + " " + (a == "cancel" ? a : "answered"));
        if (a == "cancel")
            return 0;
        for (size_t i = 0; i < p->n_prompts; i++)
            put_data(&p->prompts[i]->result->sink, a.data(), a.size());
        return 1;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Runs messages until the counter passes its old value or the time is up.
bool pump_until(int *counter, int before, DWORD seconds)
{
    DWORD end = GetTickCount() + seconds * 1000;
    while (*counter <= before) {
        DWORD now = GetTickCount();
        if (static_cast<int32_t>(end - now) <= 0)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }
    return true;
}

void pump_for(DWORD ms)
{
    int never = 0;
    pump_until(&never, 0, 0);
    DWORD end = GetTickCount() + ms;
    while (static_cast<int32_t>(end - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, end - GetTickCount(), QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }
}

Job *job_for(int type, const std::string &remote)
{
    Job *j = job_new(type);
    j->remote_folder = remote;
    return j;
}

int run_script(std::istream &script)
{
    std::string text;
    while (std::getline(script, text)) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::istringstream in(text);
        std::string op, a, b, c;
        in >> op;
        if (op.empty() || op[0] == '#')
            continue;
        if (op == "answer") {
            in >> a;
            std::getline(in >> std::ws, b);
            if (a == "question")
                question_answers.push_back(b);
            else if (a == "prompts")
                prompt_answers.push_back(b);
            else if (a == "overwrite")
                overwrite_answer = std::stoi(b);
        } else if (op == "wait") {
            DWORD seconds = 30;
            in >> a >> seconds;
            if (a == "idle") {
                // The worker has finished what it was doing, its clean-up after a fatal too.
                DWORD end = GetTickCount() + seconds * 1000;
                while (worker_busy() && static_cast<int32_t>(end - GetTickCount()) > 0)
                    pump_for(20);
                if (worker_busy()) {
                    line("timeout idle");
                    return 2;
                }
                continue;
            }
            int *counter = a == "connected" ? &connected : a == "listing" ? &listings
                           : a == "fatal"   ? &fatals    : &jobs_done;
            // Each wait takes the next message of its kind.
            static int seen[4];
            int &taken = seen[a == "connected" ? 0 : a == "listing" ? 1 : a == "fatal" ? 2 : 3];
            if (!pump_until(counter, taken, seconds)) {
                line("timeout " + a);
                return 2;
            }
            taken++;
        } else if (op == "mark") {
            // The clock inside the process, for timings taken under Wine.
            LARGE_INTEGER now, freq;
            QueryPerformanceCounter(&now);
            QueryPerformanceFrequency(&freq);
            line("mark " + std::to_string(static_cast<double>(now.QuadPart) / freq.QuadPart));
        } else if (op == "sleep") {
            in >> a;
            pump_for(static_cast<DWORD>(std::stoul(a)));
        } else if (op == "list") {
            in >> a;
            job_enqueue(job_for(JOB_LIST, a));
        } else if (op == "upload") {
            in >> a >> b;
            Job *j = job_for(JOB_UPLOAD, a);
            DWORD attrs = GetFileAttributesW(reinterpret_cast<const wchar_t *>(widen(b).c_str()));
            bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
            job_add_item(j, nullptr, widen(b).c_str(), folder);
            job_enqueue(j);
        } else if (op == "download") {
            std::string kind;
            in >> a >> b >> c >> kind;
            Job *j = job_for(JOB_DOWNLOAD, a);
            j->local_folder = widen(c);
            job_add_item(j, b.c_str(), nullptr, kind != "file");
            job_enqueue(j);
        } else if (op == "mkdir") {
            in >> a >> b;
            Job *j = job_for(JOB_MKDIR, a);
            j->name = b;
            job_enqueue(j);
        } else if (op == "cancel") {
            worker_cancel();
        } else if (op == "quit") {
            break;
        }
    }
    return 0;
}

void peak_memory()
{
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        line("peak_working_set " + std::to_string(pmc.PeakWorkingSetSize));
}

// What the process holds once connected (Wine's own share included), for the growth after it.
void connected_memory()
{
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        line("connected_working_set " + std::to_string(pmc.WorkingSetSize));
}

void random_log_event(const char *) {}

}  // namespace

int main(int argc, char **argv)
{
    std::string host, user, engine = "ssh", settings, key, script_path, record_path;
    int port = 22;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") host = v;
        else if (k == "--port") port = std::stoi(v);
        else if (k == "--user") user = v;
        else if (k == "--engine") engine = v;
        else if (k == "--settings") settings = v;
        else if (k == "--key") key = v;
        else if (k == "--script") script_path = v;
        else if (k == "--record") record_path = v;
    }
    record = std::fopen(record_path.c_str(), "wb");
    std::ifstream script(script_path, std::ios::binary);
    if (!record || !script) {
        std::fprintf(stderr, "worker_harness: cannot open the script or the record file\n");
        return 1;
    }
    static std::u16string settings_dir = widen(settings);
    if (!settings.empty())
        ini_set_program_dir(reinterpret_cast<const wchar_t *>(settings_dir.c_str()));
    explorer_install_boxes();
    sk_init();
    RandomHooks hooks = random_program_hooks(random_log_event);
    random_set_hooks(&hooks);

    // The raw back end under the SSH number stands in for the engine: the SFTP server's
    // bytes come straight over TCP.
    static BackendVtable raw_as_ssh = raw_backend;
    raw_as_ssh.protocol = PROT_SSH;
    static const BackendVtable *const stand_in[] = {&raw_as_ssh, nullptr};
    if (engine == "raw")
        worker_set_backends(stand_in);

    WNDCLASSW wc = {};
    wc.lpfnWndProc = harness_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VantuSftpWorkerHarness";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);

    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_str(conf, CONF_HostName, host.c_str());
    conf_set_int(conf, CONF_PortNumber, port);
    if (!user.empty())
        conf_set_str(conf, CONF_UserName, user.c_str());
    if (!key.empty()) {
        Filename *fn = filename_from_str(key.c_str());
        conf_set_filename(conf, CONF_PublicKeyFile, fn);
        filename_free(fn);
    }
    if (!worker_start(conf, hwnd)) {
        line("fatal Unable to start the network thread.");
        return 1;
    }
    int rc = run_script(script);
    peak_memory();
    std::fclose(record);
    // As the explorer does on closing: the process ends with the worker still running.
    ExitProcess(static_cast<UINT>(rc));
}
