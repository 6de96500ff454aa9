// The program's numbered icons, read from vantulr.exe as a data file: each holds a 16x16 and a
// 32x32 image of its own, and each loads at both sizes.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the icons in two independent ways on one module handle, with the program mapped as data
// so that none of its code runs. group_widths reads the raw group directory to see which images
// are stored; LoadImageW then loads each icon and icon_size measures the result. Both are needed,
// since LoadImageW scales the nearest image when the asked size is absent.
std::wstring program_beside_tests()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe = self;
    return exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"vantulr.exe";
}

#pragma pack(push, 2)
// With 2-byte packing an entry takes 14 bytes, as in the resource; default alignment would pad it
// to 16 and misplace each entry after the first.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

// The widths of the images an icon group lists (0 stands for 256).
std::vector<int> group_widths(HMODULE mod, int id, std::vector<int> *depths)
{
    std::vector<int> widths;
    HRSRC res = FindResourceW(mod, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
    if (!res)
        return widths;
    DWORD size = SizeofResource(mod, res);
    // The bytes belong to the module and stay valid until FreeLibrary, so nothing is freed here.
    const auto *data = static_cast<const BYTE *>(LockResource(LoadResource(mod, res)));
    if (!data || size < sizeof(GroupIconHeader))
        return widths;
    const auto *head = reinterpret_cast<const GroupIconHeader *>(data);
    // The count comes from the data, so the size is checked before the entries are read: two
    // images need 6 + 2*14 = 34 bytes.
    if (size < sizeof(GroupIconHeader) + head->count * sizeof(GroupIconEntry))
        return widths;
    const auto *entries = reinterpret_cast<const GroupIconEntry *>(data + sizeof(GroupIconHeader));
    for (WORD i = 0; i < head->count; i++) {
        widths.push_back(entries[i].width ? entries[i].width : 256);
        // Depths are appended, in step with the widths, so the caller passes an empty vector.
        depths->push_back(entries[i].bit_count);
    }
    return widths;
}

// Measures the colour bitmap; a failed query or an icon without one gives 0x0. GetIconInfo hands
// out new bitmaps, which have to be deleted here.
SIZE icon_size(HICON icon)
{
    SIZE s = {0, 0};
    ICONINFO info = {};
    if (!GetIconInfo(icon, &info))
        return s;
    BITMAP bm = {};
    if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm)) {
        s.cx = bm.bmWidth;
        s.cy = bm.bmHeight;
    }
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    if (info.hbmMask)
        DeleteObject(info.hbmMask);
    return s;
}

TEST(ProgramIcons, EveryNumberedIconAtBothSizes)
{
    std::wstring exe = program_beside_tests();
    HMODULE mod = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(mod, nullptr) << "cannot open vantulr.exe, error " << GetLastError();
    // 200 the program, 201 the dialogs' large icon, 202..207 the icon menu bar.
    for (int id = 200; id <= 207; id++) {
        SCOPED_TRACE("icon " + std::to_string(id));
        std::vector<int> depths;
        // The order counts too: the 16 pixel image is listed first.
        EXPECT_EQ(group_widths(mod, id, &depths), (std::vector<int>{16, 32}));
        EXPECT_EQ(depths, (std::vector<int>{32, 32}));
        for (int px : {16, 32}) {
            // Without LR_SHARED the icon belongs to the caller, hence the DestroyIcon in each
            // round.
            HICON icon = static_cast<HICON>(
                LoadImageW(mod, MAKEINTRESOURCEW(id), IMAGE_ICON, px, px, 0));
            ASSERT_NE(icon, nullptr) << px << "x" << px << ", error " << GetLastError();
            SIZE s = icon_size(icon);
            EXPECT_EQ(s.cx, px);
            EXPECT_EQ(s.cy, px);
            DestroyIcon(icon);
        }
    }
    // Numbers beside the set are not there.
    EXPECT_EQ(LoadImageW(mod, MAKEINTRESOURCEW(199), IMAGE_ICON, 16, 16, 0), nullptr);
    EXPECT_EQ(LoadImageW(mod, MAKEINTRESOURCEW(208), IMAGE_ICON, 16, 16, 0), nullptr);
    FreeLibrary(mod);
}

}  // namespace
