// The session vantulr.exe starts from its configuration box, met by a loopback listener: the
// box's controls found by their labels, and the raw connection the session makes.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

// The label text without its '&' marks.
inline std::wstring plain_label(HWND w)
{
    wchar_t buf[128] = {};
    GetWindowTextW(w, buf, 128);
    std::wstring s;
    for (wchar_t *p = buf; *p; p++)
        if (*p != L'&')
            s += *p;
    return s;
}

// The child window whose label is `label`, or, with `after`, the one that follows it.
inline HWND find_labelled(HWND box, const wchar_t *label, bool after)
{
    struct Search {
        const wchar_t *label;
        HWND found;
    } s = {label, nullptr};
    EnumChildWindows(
        box,
        [](HWND w, LPARAM lp) -> BOOL {
            auto *s = reinterpret_cast<Search *>(lp);
            if (IsWindowVisible(w) && plain_label(w) == s->label) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (s.found && after)
        return GetWindow(s.found, GW_HWNDNEXT);
    return s.found;
}

// A listener on 127.0.0.1 that the session connects to.
struct LoopbackListener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    LoopbackListener()
    {
        WSADATA wd;
        WSAStartup(MAKEWORD(2, 2), &wd);
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(s, 1);
        int len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener()
    {
        closesocket(s);
        WSACleanup();
    }
    bool accepted_within(int ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv = {ms / 1000, (ms % 1000) * 1000};
        if (select(0, &set, nullptr, nullptr, &tv) != 1)
            return false;
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return false;
        closesocket(c);
        return true;
    }
};

// Types the destination of the listener into the Session panel of a box opened with "-raw"
// and opens it.
inline void open_raw_session(HWND box, int port)
{
    SendMessageW(find_labelled(box, L"Host Name (or IP address)", true), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(L"127.0.0.1"));
    std::wstring p = std::to_wstring(port);
    SendMessageW(find_labelled(box, L"Port", true), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(p.c_str()));
    SendMessageW(GetDlgItem(box, 1009), BM_CLICK, 0, 0);
}
