// The smoke test's hands on the Windows desktop, run under Wine beside the
// real program: it finds top-level windows by their exact title, reads the
// text of a message box and closes a window the way its close button does
// (WM_CLOSE), so that the program's own close path runs.
//   window_probe wait <title> <seconds>   exit 0 once a visible window has the title
//   window_probe count <title>            prints how many visible windows have it
//   window_probe text <title>             prints the box's static texts (UTF-8)
//   window_probe close <title>            posts WM_CLOSE to the window
//   window_probe minimize <title>         minimises the window
//   window_probe wait-restored <title> <seconds>
//                                         exit 0 once the window is no longer minimised
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Search {
    std::wstring title;
    std::vector<HWND> found;
};

BOOL CALLBACK collect_titled(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    if (IsWindowVisible(window) && search->title == text) {
        search->found.push_back(window);
    }
    return TRUE;
}

std::vector<HWND> windows_titled(const std::wstring& title) {
    Search search{title, {}};
    EnumWindows(collect_titled, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

BOOL CALLBACK print_static_text(HWND child, LPARAM) {
    wchar_t class_name[64] = {};
    GetClassNameW(child, class_name, 64);
    if (_wcsicmp(class_name, L"Static") == 0) {
        wchar_t text[1024] = {};
        GetWindowTextW(child, text, 1024);
        if (text[0] != L'\0') {
            const std::string line = utf8(text) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
    }
    return TRUE;
}

int usage() {
    std::fprintf(stderr, "window_probe wait|count|text|close <title> [seconds]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::wstring command = argv[1];
    const std::wstring title = argv[2];
    if (command == L"wait") {
        const double seconds = argc > 3 ? std::wcstod(argv[3], nullptr) : 30.0;
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
        while (windows_titled(title).empty()) {
            if (GetTickCount64() > deadline) {
                std::fprintf(stderr, "window_probe: no window titled \"%s\" after %.0f s\n",
                             utf8(title).c_str(), seconds);
                return 1;
            }
            Sleep(100);
        }
        return 0;
    }
    const std::vector<HWND> found = windows_titled(title);
    if (command == L"count") {
        std::printf("%zu\n", found.size());
        return 0;
    }
    if (found.empty()) {
        std::fprintf(stderr, "window_probe: no window titled \"%s\"\n", utf8(title).c_str());
        return 1;
    }
    if (command == L"text") {
        EnumChildWindows(found.front(), print_static_text, 0);
        return 0;
    }
    if (command == L"close") {
        PostMessageW(found.front(), WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == L"minimize") {
        ShowWindow(found.front(), SW_MINIMIZE);
        return 0;
    }
    if (command == L"wait-restored") {
        const double seconds = argc > 3 ? std::wcstod(argv[3], nullptr) : 30.0;
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
        while (IsIconic(found.front())) {
            if (GetTickCount64() > deadline) {
                std::fprintf(stderr, "window_probe: \"%s\" still minimised after %.0f s\n",
                             utf8(title).c_str(), seconds);
                return 1;
            }
            Sleep(100);
        }
        return 0;
    }
    return usage();
}
