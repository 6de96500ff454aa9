// Runs the Mavrent stand-in beside the test program, relaying to the agent of
// tests/ssh/agent-peers.sh (VT_AGENT_RELAY).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "ssh/agent.h"
#include "tests/ssh/win/peer_path.h"

// One run of the stand-in, ended by its process handle.
struct Standin {
    PROCESS_INFORMATION pi = {};
    bool started = false;

    Standin(const std::string &mode, const std::string &fault = "none")
    {
        const char *port = std::getenv("VT_AGENT_RELAY");
        std::string cmd = "\"" + exe_dir() + "mavrent_standin.exe\" " + mode + " " +
                          (port ? port : "1") + " " + fault;
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        started = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &si, &pi);
        for (int i = 0; started && i < 200 && !agent_exists(); i++)
            Sleep(50);
    }
    ~Standin()
    {
        if (started) {
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            for (int i = 0; i < 100 && agent_exists(); i++)
                Sleep(20);
        }
    }
};
