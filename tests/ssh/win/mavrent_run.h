// The Mavrent stand-in started beside the test program, for the tests under Wine.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "ssh/agent.h"
#include "tests/ssh/win/peer_path.h"

// One run of the Mavrent stand-in (relaying to VT_AGENT_RELAY), ended by its process handle.
struct MavrentStandin {
    PROCESS_INFORMATION pi = {};
    bool started = false;

    MavrentStandin(const std::string &mode, const std::string &fault = "none")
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
    ~MavrentStandin()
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
