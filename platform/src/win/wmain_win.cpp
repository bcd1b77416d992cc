// The program entry: sets up the console and hands the wide command line, as
// the system splits it, to the program's wmain.
#include <vector>

#include "port/crt.h"
// After <windows.h>, which the port's headers bring.
#include <shellapi.h>

int wmain(int argc, wchar_t** argv);

int main()
{
    crt::SetupConsole();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return 2;
    }
    // The C run-time's own argv ends in a null entry, which this one lacks.
    std::vector<wchar_t*> vecArgs(argv, argv + argc);
    vecArgs.push_back(nullptr);
    const int nStatus = wmain(argc, vecArgs.data());
    LocalFree(argv);
    return nStatus;
}
