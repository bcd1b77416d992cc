// A small program for the Windows tests of the child-process helper, which
// has no shell to start: what it does is named by its first argument.
//   echo ARGS...  prints %GREETING%, then each argument in brackets, one a
//                 line; reads a line and says "got LINE" on standard error;
//                 exits with 7
//   tree stay|exit  starts "sleep" as a child of its own, prints its id,
//                 then sleeps or exits
//   sleep         sleeps until it is ended
//   break         exits with 43 when Ctrl-Break reaches it, and after 60 s
//                 with 1
// Started as "gnuplot" (no mode), it stands in for gnuplot.exe as
// %FAKE_GNUPLOT% says: "draw" reads its script and writes a picture, "fail"
// reads it and says why on standard error with status 3, "hang" never ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
BOOL WINAPI OnBreak(DWORD dwType)
{
    if (dwType == CTRL_BREAK_EVENT) {
        std::fflush(stdout);
        ExitProcess(43);
    }
    return FALSE;
}
}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    const std::wstring strMode = argc > 1 ? argv[1] : L"";
    if (argc == 1) {
        const char* pszFake = std::getenv("FAKE_GNUPLOT");
        const std::string strFake = pszFake != nullptr ? pszFake : "";
        if (strFake == "hang") {
            Sleep(INFINITE);
        }
        std::string strScript;
        for (int c = 0; (c = std::getchar()) != EOF;) {
            strScript += static_cast<char>(c);
        }
        if (strFake == "draw" && strScript.find("set terminal svg") != std::string::npos) {
            std::printf("<svg/>");
            return 0;
        }
        std::fprintf(stderr, "line 12: unexpected thing\n");
        return 3;
    }
    if (strMode == L"echo") {
        const char* pszGreeting = std::getenv("GREETING");
        std::printf("%s\n", pszGreeting != nullptr ? pszGreeting : "(none)");
        for (int i = 2; i < argc; ++i) {
            std::printf("[%ls]\n", argv[i]);
        }
        char szLine[256] = "";
        if (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
            szLine[std::strcspn(szLine, "\r\n")] = '\0';
        }
        std::fprintf(stderr, "got %s\n", szLine);
        return 7;
    }
    if (strMode == L"tree") {
        wchar_t szSelf[MAX_PATH] = L"";
        GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
        std::wstring strCommand = L"\"" + std::wstring(szSelf) + L"\" sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (CreateProcessW(szSelf, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) ==
            FALSE) {
            return 2;
        }
        std::printf("%lu\n", info.dwProcessId);
        std::fflush(stdout);
        if (argc > 2 && std::wstring(argv[2]) == L"exit") {
            return 0;
        }
        Sleep(INFINITE);
    }
    if (strMode == L"sleep") {
        Sleep(INFINITE);
    }
    if (strMode == L"break") {
        SetConsoleCtrlHandler(OnBreak, TRUE);
        std::printf("ready\n");
        std::fflush(stdout);
        Sleep(60000);
        return 1;
    }
    return 3;
}
