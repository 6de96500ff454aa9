// The hop engine on a fake platform: a clock the test moves, timers that fire as it moves,
// tools that are records the test feeds output and exits into, and a window that records the
// log, balloons and dialogs and answers the dialogs from a script.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

namespace tunnel_test {

// Stands for a running process. The engine gets its address as a ToolProcess pointer and hands it
// back when it writes or terminates.
struct FakeTool {
    int hop;
    // Goes back to the engine with output and exits, so they name the very start they came from.
    uint32_t generation;
    std::u16string tool, command_line;
    std::string input;
    // Counts calls, which input cannot show because it joins all the bytes.
    int writes = 0;
    // Records the engine's request only. No exit follows by itself; the test sends it with
    // exit_of.
    bool terminated = false;
    bool exited = false;
};

struct LogLine {
    int hop;
    TunnelLogLevel level;
    std::string text;
};

// A scripted answer of the prompt dialog or the host-key dialog; during runs while it is open.
struct DialogAnswer {
    // Read by the prompt dialog alone; the host-key dialog returns choice.
    bool ok = true;
    std::u16string answer;
    bool remember = true;
    HostkeyChoice choice = HostkeyChoice::Accept;
    std::function<void()> during;
};

inline DialogAnswer reply(std::u16string answer, bool remember = true,
                          std::function<void()> during = {})
{
    DialogAnswer a;
    a.answer = std::move(answer);
    a.remember = remember;
    a.during = std::move(during);
    return a;
}

// For the prompt dialog only: the host-key dialog ignores ok and would return the default Accept.
// Use pick there.
inline DialogAnswer refuse(std::function<void()> during = {})
{
    DialogAnswer a;
    a.ok = false;
    a.during = std::move(during);
    return a;
}

inline DialogAnswer pick(HostkeyChoice choice, std::function<void()> during = {})
{
    DialogAnswer a;
    a.choice = choice;
    a.during = std::move(during);
    return a;
}

// The prompt dialog fills echo and remember_start, the state of the remember box before the
// answer; the host-key dialog fills text and hostkey.
struct DialogSeen {
    std::string label, prompt, text;
    bool echo = false, hostkey = false, remember_start = false;
};

// A configured tool path for the file: absolute where the tool's rules allow it (a drive
// letter), else relative to the program's folder.
inline std::u16string tool_path_of(const std::filesystem::path &p)
{
#ifdef _WIN32
    return p.u16string();
#else
    return std::filesystem::relative(p, std::filesystem::path(module_dir())).u16string();
#endif
}

class EngineTest : public ScratchTest {
protected:
    uint64_t clock = 1'000'000;
    std::map<unsigned, std::pair<unsigned, uint64_t>> timers;  // id: interval, due
    // Held by pointer so that the addresses given to the engine stay valid as the list grows.
    // Ended tools stay in it, so late output of an old one can still be fed.
    std::vector<std::unique_ptr<FakeTool>> tools;
    // Any other value makes tool starts fail with error 5, and no FakeTool is recorded.
    ToolStartStatus start_status = ToolStartStatus::Ok;
    std::vector<LogLine> log;
    std::vector<std::string> balloons;
    int refreshes = 0;
    int shows = 0;
    // Used from the front by both dialogs, in the order they open.
    std::deque<DialogAnswer> answers;
    std::vector<DialogSeen> dialogs;
    TunnelEngine *e = nullptr;
    Tunnel t;
    std::string old_tmpdir;

    static EngineTest *self(void *ctx) { return static_cast<EngineTest *>(ctx); }

    // The entries are lambdas without captures, as they must convert to plain function pointers;
    // all state is reached through the context, which is the test object.
    static constexpr TunnelPlatformOps PLATFORM = {
        .now_ms = [](void *c) { return self(c)->clock; },
        .timer_set =
            [](void *c, unsigned id, unsigned ms) {
                // Setting a timer that already runs replaces its interval and starts it again from
                // now.
                self(c)->timers[id] = {ms, self(c)->clock + ms};
            },
        .timer_kill = [](void *c, unsigned id) { self(c)->timers.erase(id); },
        .tool_start =
            [](void *c, const char16_t *tool, const char16_t *line, int hop, uint32_t generation,
               ToolProcess **process, unsigned long *error) {
                EngineTest *s = self(c);
                if (s->start_status != ToolStartStatus::Ok) {
                    *error = 5;
                    return s->start_status;
                }
                auto x = std::make_unique<FakeTool>();
                x->hop = hop;
                x->generation = generation;
                x->tool = tool;
                x->command_line = line;
                // The record must be in the list before its address is taken, since x is empty
                // after the move.
                s->tools.push_back(std::move(x));
                *process = reinterpret_cast<ToolProcess *>(s->tools.back().get());
                return ToolStartStatus::Ok;
            },
        .tool_terminate =
            [](void *, ToolProcess *p) { reinterpret_cast<FakeTool *>(p)->terminated = true; },
        .tool_write =
            [](void *, ToolProcess *p, const char *bytes, size_t n) {
                reinterpret_cast<FakeTool *>(p)->input.append(bytes, n);
                reinterpret_cast<FakeTool *>(p)->writes++;
                return true;
            },
        .release = [](void *) {},
    };

    static constexpr TunnelWindowOps WINDOW = {
        .log_add =
            [](void *c, int hop, TunnelLogLevel level, const char16_t *text) {
                self(c)->log.push_back({hop, level, u8(text)});
            },
        .tray_balloon =
            [](void *c, bool warning, const char16_t *text) {
                // The "! " prefix lets a test check the kind and the text of a balloon in one
                // string.
                self(c)->balloons.push_back((warning ? "! " : "") + u8(text));
            },
        .window_refresh = [](void *c) { self(c)->refreshes++; },
        .window_show = [](void *c) { self(c)->shows++; },
        .prompt_dialog =
            [](void *c, const char16_t *label, const char16_t *prompt, bool echo, char16_t *answer,
               size_t size, bool *remember) {
                EngineTest *s = self(c);
                // Recorded first, because remember is overwritten with the answer further down.
                s->dialogs.push_back({u8(label), u8(prompt), "", echo, false, *remember});
                // Not an ASSERT, which cannot be used in a function that returns a value. The
                // dialog then counts as cancelled and the test goes on.
                EXPECT_FALSE(s->answers.empty()) << "unexpected prompt " << u8(prompt);
                if (s->answers.empty())
                    return false;
                // Copied and removed before during runs, because during may open another dialog
                // that takes the next answer.
                DialogAnswer a = s->answers.front();
                s->answers.pop_front();
                if (a.during)
                    a.during();
                text_copy(answer, a.answer, size);
                *remember = a.remember;
                return a.ok;
            },
        .hostkey_dialog =
            [](void *c, const char16_t *label, const char16_t *text, const char16_t *prompt,
               bool hostkey) {
                EngineTest *s = self(c);
                s->dialogs.push_back({u8(label), u8(prompt), u8(text), false, hostkey, false});
                EXPECT_FALSE(s->answers.empty()) << "unexpected question " << u8(prompt);
                if (s->answers.empty())
                    return HostkeyChoice::Cancel;
                DialogAnswer a = s->answers.front();
                // Removed before during runs, as in the prompt dialog.
                s->answers.pop_front();
                if (a.during)
                    a.during();
                return a.choice;
            },
    };

    void SetUp() override
    {
        // Comes first because it provides dir, which the lines below use.
        ScratchTest::SetUp();
#ifndef _WIN32
        // Profile copies go to the scratch folder.
        const char *tmp = std::getenv("TMPDIR");
        // An unset variable is kept as an empty string, and TearDown then unsets it again.
        old_tmpdir = tmp ? tmp : "";
        std::filesystem::create_directories(dir / "tmp");
        setenv("TMPDIR", (dir / "tmp").string().c_str(), 1);
#endif
        // An empty file is enough: the path has to name something, but no process is started from
        // it.
        write("tarko.exe", "");
        tunnel_init(&t);
        text_copy(t.tool_path, tool_path_of(dir / "tarko.exe"), TEXT_LONG);
        e = engine_init(&PLATFORM, this, &WINDOW, this);
    }

    void TearDown() override
    {
        // The engine goes before the tunnel, as it was given a pointer to t in connect. A test
        // that shuts the engine down itself must set e to null.
        if (e)
            engine_shutdown(e);
        tunnel_free(&t);
#ifndef _WIN32
        if (old_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
#endif
        // A leftover answer means that a dialog the test expected did not open.
        EXPECT_TRUE(answers.empty()) << answers.size() << " dialog answers not used";
        ScratchTest::TearDown();
    }

    // Hop i+1 of the tunnel: a direct hop to host, or one through the previous hop.
    Hop &add_hop(const char *name, const char *host, bool via = false, int jump_port = 2222)
    {
        Hop &h = t.hops[t.hop_count++];
        hop_init(&h);
        text_copy(h.name, u16(name), TEXT_SHORT);
        text_copy(h.host, u16(host), TEXT_SHORT);
        h.via_previous = via;
        h.jump_port = jump_port;
        return h;
    }
    void add_forward(Hop &h, ForwardType type, const char *listen, const char *dest)
    {
        Forward f{};
        f.type = type;
        text_copy(f.listen, u16(listen), TEXT_SHORT);
        text_copy(f.destination, u16(dest), TEXT_SHORT);
        hop_add_forward(&h, &f);
    }

    void connect() { tunnel_connect(e, &t); }

    // The last tool started for a hop.
    FakeTool *tool(int hop)
    {
        // Searched from the newest, so after a reconnect this is the current tool and not the one
        // that ended.
        for (auto it = tools.rbegin(); it != tools.rend(); ++it)
            if ((*it)->hop == hop)
                return it->get();
        return nullptr;
    }
    // Counts ended tools too: a hop that was started again once gives 2.
    int started(int hop) const
    {
        int n = 0;
        for (auto &x : tools)
            n += x->hop == hop;
        return n;
    }
    // Takes the tool and not the hop, so that output of an earlier start can arrive late.
    void feed_to(FakeTool *x, const std::string &bytes)
    {
        hop_on_output(e, output_chunk_new(x->hop, x->generation, bytes.data(), bytes.size()));
    }
    // The hop must have been started, or there is no tool to read the generation from.
    void feed(int hop, const std::string &bytes) { feed_to(tool(hop), bytes); }
    void exit_of(FakeTool *x, uint32_t code = 1)
    {
        x->exited = true;
        hop_on_exit(e, exit_notice_new(x->hop, x->generation, code));
    }
    void exit_hop(int hop, uint32_t code = 1) { exit_of(tool(hop), code); }
    // A login that ends with the forwarding lines of every listener of the hop.
    void login(int hop, const std::vector<std::string> &forward_lines = {})
    {
        feed(hop, "Connecting to 127.0.0.1 port 22\nAccess granted\n");
        for (const std::string &l : forward_lines)
            feed(hop, l + "\n");
    }

    // Moves the clock, firing every timer as it comes due; a dialog open meanwhile may move it
    // further.
    void advance(uint64_t ms)
    {
        // With a 100 ms timer due in 50 ms, advance(250) fires it after 50, 150 and 250 ms; one
        // due exactly at the end still fires.
        uint64_t end = clock + ms;
        for (;;) {
            // A callback may have moved the clock past the end through a nested call; the end
            // follows, so that time does not run backwards when the loop finishes.
            end = std::max(end, clock);
            unsigned id = 0;
            // One past the end means that no timer is due, which ends the loop below.
            uint64_t due = end + 1;
            for (auto &[tid, v] : timers)
                if (v.second < due) {
                    // Of timers due at the same time the lowest id fires first, since the map is
                    // ordered and the comparison strict.
                    due = v.second;
                    id = tid;
                }
            if (due > end)
                break;
            clock = due;
            // Set before the callback, which may kill or change the timer; afterwards this line
            // would bring a killed one back.
            timers[id].second = due + timers[id].first;
            engine_on_timer(e, id);
        }
        clock = end;
    }

    std::string status(int hop) { return u8(hop_status_text(e, hop)); }
    // Matches the whole text, not a part of it; hop -2 accepts a line of any hop.
    bool logged(const std::string &text, int hop = -2) const
    {
        for (const LogLine &l : log)
            if (l.text == text && (hop == -2 || l.hop == hop))
                return true;
        return false;
    }
    int count_logged(const std::string &text) const
    {
        int n = 0;
        for (const LogLine &l : log)
            n += l.text == text;
        return n;
    }
    // The pointer is valid only until the next line is logged, as the list may then move.
    const LogLine *find_log(const std::string &text) const
    {
        for (const LogLine &l : log)
            if (l.text == text)
                return &l;
        return nullptr;
    }
    std::string log_text() const
    {
        std::string s;
        for (const LogLine &l : log)
            s += std::to_string(l.hop) + " " + std::to_string(l.level) + " " + l.text + "\n";
        return s;
    }
};

}  // namespace tunnel_test
