// vantulr-sftp.exe: the SFTP explorer's entry.
#include <winsock2.h>
#include <windows.h>

#include "sftp-explorer/win_explorer.h"
#include "sftp-explorer/win_explorer_start.h"
#include "sftp-explorer/win_worker.h"
#include "utils/appname.h"
#include "utils/conf.h"

const char *const appname = "VantuSftp";

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int show)
{
    // Installed first, so that they are in place before the start-up can show anything.
    explorer_install_boxes();
    Conf *conf = conf_new();
    int code = explorer_run(u16(GetCommandLineW()), show, conf, explorer_window_steps);
    // Ends the process with its remaining threads, so a worker still running cannot hold it open.
    ExitProcess(static_cast<UINT>(code));
}
