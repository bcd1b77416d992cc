// The command-line words as both programs hand them to their option parser
// (CLI11); header-only, for the stand-in too.
#pragma once

#include <string>
#include <vector>

namespace port {

// "--name=" names the empty value, where the parser library would take the
// next argument as the value: handed over as "--name" and "", it meets the
// same checks as "--name ''". After "--" nothing is an option. CLI11 takes
// the arguments last first, so they come back in that order.
inline std::vector<std::string> OptionArgsForParser(const std::vector<std::string>& vecArgs)
{
    std::vector<std::string> vecSplit;
    vecSplit.reserve(vecArgs.size() + 1);
    bool bOptions = true;
    for (const std::string& strArg : vecArgs) {
        if (bOptions && strArg.size() > 3 && strArg.compare(0, 2, "--") == 0 && strArg.find('=') == strArg.size() - 1) {
            vecSplit.push_back(strArg.substr(0, strArg.size() - 1));
            vecSplit.emplace_back();
        } else {
            vecSplit.push_back(strArg);
        }
        bOptions = bOptions && strArg != "--";
    }
    return std::vector<std::string>(vecSplit.rbegin(), vecSplit.rend());
}

}  // namespace port
