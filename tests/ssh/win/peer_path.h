// Where the SSH tests' Windows stand-ins are: beside the test program.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

// The test program's folder, with its trailing backslash.
inline std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of('\\') + 1);
}
