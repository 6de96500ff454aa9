// The taskbar jump list (recent sessions and the companion programs' tasks) and the process's
// explicit application identity.
#include <winsock2.h>
#include <windows.h>

#include <objbase.h>
#include <objectarray.h>
#include <propsys.h>
#include <shobjidl.h>

#include <cstring>

#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_jumplist.h"
#include "windows/winsys.h"

// Rebuilds the taskbar jump list from the saved list of recent sessions and sets the process's
// application identity. Adding or removing a session first changes the stored list, and its result
// decides whether update_jumplist rebuilds the shell's list or jumplist_clear deletes it. Both the
// session entries and the companion programs' tasks are links from make_shell_link. The work is
// done through COM objects, so COM must be initialised on the calling thread.
const wchar_t app_user_model_id[] = L"VantuLarimon.Vantu";

namespace {

const CLSID clsid_destination_list = {0x77f10cf0, 0x3db5, 0x4966, {0xb5, 0x20, 0xb7, 0xc5, 0x4f, 0xd3, 0x5e, 0xd6}};
const CLSID clsid_object_collection = {0x2d3468c1, 0x36a7, 0x43b6, {0xac, 0x24, 0xd3, 0xf0, 0x2f, 0xd9, 0x60, 0x7a}};
const CLSID clsid_shell_link = {0x00021401, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const PROPERTYKEY pkey_title = {{0xf29f85e0, 0x4ff9, 0x1068, {0xab, 0x91, 0x08, 0x00, 0x2b, 0x27, 0xb3, 0xd9}}, 2};

// Filled on the first call of make_shell_link. The size passed there is one less than the array,
// so the last byte stays zero.
char program_path[2048];

// Sets the pointer to null after releasing, so the shared cleanup in update_jumplist can release
// it again without harm.
template <class T>
void release(T *&p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Jump lists begin with Windows 7, which is version 6.1: 6.0 gives false, 6.1 and 10.0 give true.
bool jumplist_supported()
{
    os_version_probe();
    return !(os_major < 6 || (os_major == 6 && os_minor == 0));
}

ICustomDestinationList *destination_list()
{
    ICustomDestinationList *list = nullptr;
    if (FAILED(CoCreateInstance(clsid_destination_list, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(ICustomDestinationList), reinterpret_cast<void **>(&list))))
        return nullptr;
    return list;
}

IObjectCollection *object_collection()
{
    IObjectCollection *c = nullptr;
    if (FAILED(CoCreateInstance(clsid_object_collection, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IObjectCollection), reinterpret_cast<void **>(&c))))
        return nullptr;
    return c;
}

bool session_opens(const char *name)
{
    SettingsReader *r = open_settings_r(name);
    if (!r)
        return false;
    close_settings_r(r);
    return true;
}

void update_jumplist_from_ini(int ini_result)
{
    if (ini_result != 0)
        jumplist_clear();
    else
        update_jumplist();
}

}  // namespace

// With a file name the link runs that companion; otherwise it runs this program. The returned link
// carries one reference, which the caller must release.
IShellLinkA *make_shell_link(const char *file_name, const char *session)
{
    if (!program_path[0])
        GetModuleFileNameA(nullptr, program_path, sizeof(program_path) - 1);
    char *target;
    if (file_name) {
        target = jumplist_companion_path(program_path, file_name);
        // Opened only to find out whether the companion is there; the handle is closed at once.
        HANDLE f = CreateFileA(target, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            mem_free(target);
            return nullptr;
        }
        CloseHandle(f);
    } else {
        target = str_dup(program_path);
    }
    char *desc = jumplist_link_description(file_name, session);
    // A session that was deleted since it was listed yields no link, so stale names drop out of
    // the jump list.
    if (!desc || (session && !session_opens(session))) {
        mem_free(desc);
        mem_free(target);
        return nullptr;
    }
    IShellLinkA *link = nullptr;
    if (FAILED(CoCreateInstance(clsid_shell_link, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IShellLinkA),
                                reinterpret_cast<void **>(&link)))) {
        mem_free(desc);
        mem_free(target);
        return nullptr;
    }
    char *args = jumplist_link_arguments(session);
    link->SetPath(target);
    link->SetArguments(args);
    link->SetDescription(desc);
    link->SetIconLocation(target, 0);
    IPropertyStore *store = nullptr;
    // A link has no method for its title, so the title is set as a property. A link without a
    // property store is still returned, just untitled.
    if (SUCCEEDED(link->QueryInterface(__uuidof(IPropertyStore), reinterpret_cast<void **>(&store)))) {
        char *title = jumplist_link_title(file_name, session);
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_LPSTR;
        // pv only borrows the title, which comes from this program's allocator. It is therefore
        // freed with mem_free after the commit, not with PropVariantClear, which would use the COM
        // allocator.
        pv.pszVal = title;
        store->SetValue(pkey_title, pv);
        store->Commit();
        store->Release();
        mem_free(title);
    }
    mem_free(args);
    mem_free(desc);
    mem_free(target);
    return link;
}

bool set_explicit_app_user_model_id()
{
    using SetIdFn = HRESULT(WINAPI *)(PCWSTR);
    static bool bound;
    static SetIdFn set_id;
    if (!bound) {
        bound = true;
        if (HMODULE shell = load_system_dll("Shell32.dll"))
            set_id = reinterpret_cast<SetIdFn>(reinterpret_cast<void *>(
                GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    }
    // A system without this call has no identity to set, so that counts as success; false means
    // the call itself failed.
    if (!set_id)
        return true;
    return SUCCEEDED(set_id(app_user_model_id));
}

void jumplist_clear()
{
    ICustomDestinationList *list = destination_list();
    if (!list)
        return;
    list->DeleteList(nullptr);
    list->Release();
}

// Works as a transaction: BeginList opens it, and then either CommitList publishes the new list or
// AbortList drops it, so the user keeps the old list when a step fails. Returns true only after a
// successful commit.
bool update_jumplist()
{
    ICustomDestinationList *list = destination_list();
    if (!list)
        return false;
    UINT slots = 0;
    IObjectArray *removed = nullptr;
    // Also returns the entries the user has removed from the list since the last commit.
    if (FAILED(list->BeginList(&slots, __uuidof(IObjectArray), reinterpret_cast<void **>(&removed)))) {
        list->Release();
        return false;
    }
    UINT nremoved = 0;
    if (FAILED(removed->GetCount(&nremoved)))
        nremoved = 0;

    bool ok = false;
    IObjectCollection *sessions = nullptr, *tasks = nullptr;
    IObjectArray *array = nullptr;
    char *entries = nullptr;
    sessions = object_collection();
    if (!sessions)
        goto abort;
    entries = get_jumplist_entries();
    {
        // At most 30 sessions, or fewer if the shell offers fewer slots. Only links really added
        // count, so a missing or removed session doesn't use up a slot.
        UINT limit = slots < 30 ? slots : 30, added = 0;
        // The entries are strings laid end to end, each with its terminator, and an empty string
        // ends the list.
        for (const char *name = entries; name && *name && added < limit; name += std::strlen(name) + 1) {
            IShellLinkA *link = make_shell_link(nullptr, name);
            if (!link)
                continue;
            char desc[2048] = "";
            link->GetDescription(desc, sizeof(desc) - 1);
            // The shell refuses a category that contains an entry the user has just removed, so
            // such links are left out. The description serves as the key for comparing them.
            bool was_removed = false;
            for (UINT i = 0; i < nremoved && !was_removed; i++) {
                IShellLinkA *r = nullptr;
                if (SUCCEEDED(removed->GetAt(i, __uuidof(IShellLinkA), reinterpret_cast<void **>(&r)))) {
                    char rdesc[2048] = "";
                    r->GetDescription(rdesc, sizeof(rdesc) - 1);
                    was_removed = std::strcmp(desc, rdesc) == 0;
                    r->Release();
                }
            }
            if (!was_removed) {
                sessions->AddObject(link);
                added++;
            }
            // The collection holds its own reference, so this one is given up whether or not the
            // link was added.
            link->Release();
        }
    }
    if (FAILED(sessions->QueryInterface(__uuidof(IObjectArray), reinterpret_cast<void **>(&array))))
        goto abort;
    list->AppendCategory(L"Recent Sessions", array);
    // The same pointer receives the tasks' array below, so the sessions' reference is dropped
    // first.
    release(array);

    tasks = object_collection();
    if (!tasks)
        goto abort;
    // A companion that isn't installed gives no link and is simply left out.
    for (const char *prog : {"Mavrent.exe", "Kestrand.exe"}) {
        if (IShellLinkA *link = make_shell_link(prog, nullptr)) {
            tasks->AddObject(link);
            link->Release();
        }
    }
    if (FAILED(tasks->QueryInterface(__uuidof(IObjectArray), reinterpret_cast<void **>(&array))))
        goto abort;
    list->AddUserTasks(array);
    release(array);
    ok = SUCCEEDED(list->CommitList());
    goto done;

abort:
    list->AbortList();
// Reached on success as well as after an abort. Whatever was not yet created is still null and is
// passed over by release.
done:
    mem_free(entries);
    release(array);
    release(tasks);
    release(sessions);
    release(removed);
    list->Release();
    return ok;
}

void jumplist_add_session(const char *name)
{
    if (!jumplist_supported())
        return;
    update_jumplist_from_ini(add_to_jumplist_ini(name));
}

void jumplist_remove_session(const char *name)
{
    if (!jumplist_supported())
        return;
    update_jumplist_from_ini(remove_from_jumplist_ini(name));
}
