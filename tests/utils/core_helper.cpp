// vt_core_helper mutex NAME READY_EVENT   locks the mutex, signals, releases at once, exits 0
// vt_core_helper wipe READY_EVENT -pw SECRET tail   wipes SECRET from its command line, signals
//                                                  and waits to be ended
#include <cstdio>
#include <cstring>

#include "windows/winsys.h"

int main()
{
    CmdlineArgList *args = cmdarg_list_from_process();
    const char *mode = cmdarg_text(args->args[0]);
    if (mode && !std::strcmp(mode, "mutex") && args->nargs >= 3) {
        char *error = nullptr;
        HANDLE m = named_mutex_lock(cmdarg_text(args->args[1]), &error);
        if (!m) {
            std::fprintf(stderr, "%s\n", error);
            return 2;
        }
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, cmdarg_text(args->args[2]));
        SetEvent(ready);
        named_mutex_unlock(m);
        return 0;
    }
    if (mode && !std::strcmp(mode, "wipe") && args->nargs >= 4) {
        cmdarg_wipe(args->args[3]);
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, cmdarg_text(args->args[1]));
        SetEvent(ready);
        Sleep(60000);
        return 0;
    }
    return 3;
}
