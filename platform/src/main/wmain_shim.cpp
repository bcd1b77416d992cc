// The program entry: sets up the console, turns the UTF-8 arguments into wide
// text and hands them to the program's wmain.
#include <string>
#include <vector>

#include "port/crt.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv)
{
    crt::SetupConsole();
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        args.push_back(crt::FromUtf8(argv[i]));
    }
    std::vector<wchar_t*> wargv;
    wargv.reserve(args.size() + 1);
    for (auto& arg : args) {
        wargv.push_back(arg.data());
    }
    wargv.push_back(nullptr);
    return wmain(argc, wargv.data());
}
