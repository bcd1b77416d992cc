// The bash completion file as bash-completion runs it: sourced into bash,
// its function called with the words of a command line, COMPREPLY read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

namespace {

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    // COMPREPLY for a command line that ends where the cursor is; words as
    // bash splits them (a ':' is a word of its own).
    std::vector<std::string> Complete(const std::string& strLine, const std::vector<std::string>& vecWords)
    {
        std::string strScript =
            "source /usr/share/bash-completion/bash_completion && source \"$1\" || exit 3\n"
            "COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; shift 2; COMP_WORDS=(\"$@\");"
            "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()\n"
            "_shd_harness shd-harness \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> vecArgs = {"-c", strScript, "bash", SHD_COMPLETION_PATH, strLine};
        vecArgs.insert(vecArgs.end(), vecWords.begin(), vecWords.end());
        // The program is found as a user's shell finds it.
        const std::vector<std::string> env = shdtest::HarnessEnvironment(
            m_tmp.Path() / "memory.txt",
            {"PATH=" + std::filesystem::path(SHD_HARNESS_PATH).parent_path().string() + ":/usr/bin:/bin"});
        shdtest::ChildProcess bash("/bin/bash", vecArgs, env, m_tmp.Path() / "out", m_tmp.Path() / "err");
        EXPECT_EQ(bash.Wait(60s), 0) << shdtest::ReadWholeFile(m_tmp.Path() / "err");
        std::vector<std::string> vecReplies;
        std::istringstream in(shdtest::ReadWholeFile(m_tmp.Path() / "out"));
        for (std::string strReply; std::getline(in, strReply);) {
            if (!strReply.empty()) {
                vecReplies.push_back(strReply);
            }
        }
        return vecReplies;
    }

    shdtest::CTempDir m_tmp{"shd-completion"};
};

TEST_F(CompletionTest, AfterFilterTheTestCaseNamesAreOffered)
{
    struct CCase {
        std::string strLine;
        std::vector<std::string> vecWords;
        std::vector<std::string> vecExpected;
    };
    const std::vector<CCase> vecCases = {
        {"shd-harness --filter room", {"shd-harness", "--filter", "room"}, {"roomlist.0", "roomlist.1"}},
        {"shd-harness --filter download.4", {"shd-harness", "--filter", "download.4"}, {"download.4"}},
        // After ':' the next pattern; bash replaces only what follows the ':'.
        {"shd-harness --filter download.0:ro",
         {"shd-harness", "--filter", "download.0", ":", "ro"},
         {"roomlist.0", "roomlist.1"}},
        // After '-' the names to leave out, the '-' kept.
        {"shd-harness --filter download.*:-download.3",
         {"shd-harness", "--filter", "download.*", ":", "-download.3"},
         {"-download.3"}},
        {"shd-harness --filter nothing", {"shd-harness", "--filter", "nothing"}, {}},
        // The '=' forms: bash replaces only what follows the '='.
        {"shd-harness --filter=room", {"shd-harness", "--filter", "=", "room"}, {"roomlist.0", "roomlist.1"}},
        {"shd-harness --filter=download.0:-ro",
         {"shd-harness", "--filter", "=", "download.0", ":", "-ro"},
         {"-roomlist.0", "-roomlist.1"}},
        {"shd-harness --max-time=", {"shd-harness", "--max-time", "=", ""}, {}},
    };
    for (const CCase& testCase : vecCases) {
        SCOPED_TRACE(testCase.strLine);
        EXPECT_THAT(Complete(testCase.strLine, testCase.vecWords), ElementsAreArray(testCase.vecExpected));
    }
}

TEST_F(CompletionTest, AfterAFileOptionTheFilesAreOfferedInBothForms)
{
    std::filesystem::create_directory(m_tmp.Path() / "runs");
    std::FILE* pFile = std::fopen((m_tmp.Path() / "runs" / "report.xml").c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fclose(pFile);
    const std::string strPrefix = (m_tmp.Path() / "runs" / "rep").string();
    const std::string strFile = (m_tmp.Path() / "runs" / "report.xml").string();
    for (const char* pszOption : {"--report", "--plot", "--har", "--memory-log"}) {
        SCOPED_TRACE(pszOption);
        EXPECT_THAT(Complete(std::string("shd-harness ") + pszOption + " " + strPrefix,
                             {"shd-harness", pszOption, strPrefix}),
                    ElementsAreArray({strFile}));
        EXPECT_THAT(Complete(std::string("shd-harness ") + pszOption + "=" + strPrefix,
                             {"shd-harness", pszOption, "=", strPrefix}),
                    ElementsAreArray({strFile}));
    }
}

TEST_F(CompletionTest, EveryOptionOfTheHelpIsOffered)
{
    shdtest::ChildProcess help(SHD_HARNESS_PATH, {"--help"}, {}, m_tmp.Path() / "help", m_tmp.Path() / "help.err");
    ASSERT_EQ(help.Wait(60s), 0);
    std::vector<std::string> vecOptions;
    std::istringstream in(shdtest::ReadWholeFile(m_tmp.Path() / "help"));
    for (std::string strWord; in >> strWord;) {
        if (strWord.rfind("--", 0) == 0 && strWord.size() > 2 && strWord.find_first_of("=,'") == std::string::npos) {
            vecOptions.push_back(strWord);
        }
    }
    ASSERT_THAT(vecOptions, ::testing::Contains("--har"));
    const std::vector<std::string> vecOffered = Complete("shd-harness --", {"shd-harness", "--"});
    for (const std::string& strOption : vecOptions) {
        EXPECT_THAT(vecOffered, ::testing::Contains(strOption));
    }
}

}  // namespace
