// The program entry: sets up the console, turns the UTF-8 arguments into wide
// text and hands them to the program's wmain. A byte that is not part of
// UTF-8 text comes as U+DC80 to U+DCFF (U+DC00 plus the byte), which no UTF-8
// text can give, so that the program can tell a file name that is not text
// from one with U+FFFD in it, and refuse it or take its bytes back.
#include <string>
#include <vector>

#include "port/crt.h"

int wmain(int argc, wchar_t** argv);

namespace {
std::wstring ArgumentText(const std::string& strBytes)
{
    if (crt::ToUtf8(crt::FromUtf8(strBytes)) == strBytes) {
        return crt::FromUtf8(strBytes);
    }
    std::wstring strText;
    for (std::size_t i = 0; i < strBytes.size();) {
        // The longest character that decodes and encodes back to its bytes.
        std::size_t nLength = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= strBytes.size(); ++n) {
            const std::string strPart = strBytes.substr(i, n);
            const std::wstring strChar = crt::FromUtf8(strPart);
            if (strChar.size() == 1 && crt::ToUtf8(strChar) == strPart) {
                nLength = n;
                break;
            }
        }
        if (nLength == 0) {
            strText += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(strBytes[i]));
            ++i;
        } else {
            strText += crt::FromUtf8(strBytes.substr(i, nLength));
            i += nLength;
        }
    }
    return strText;
}
}  // namespace

int main(int argc, char** argv)
{
    crt::SetupConsole();
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        args.push_back(ArgumentText(argv[i]));
    }
    std::vector<wchar_t*> wargv;
    wargv.reserve(args.size() + 1);
    for (auto& arg : args) {
        wargv.push_back(arg.data());
    }
    wargv.push_back(nullptr);
    return wmain(argc, wargv.data());
}
