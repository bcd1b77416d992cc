// The drawing on Windows, where gnuplot.exe is started through the port
// layer's child process and fed by threads: child_helper.exe (beside this
// test) stands in for gnuplot, as %FAKE_GNUPLOT% tells it, since Wine has no
// gnuplot. What it says and how it ends come back as on Linux; a failed or
// stopped drawing leaves the old picture; a drawing that does not end is
// ended at its limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "MemoryPlot.h"
#include "TestSupport.h"
#include "port/crt.h"
#include "port/windows.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path HelperPath()
{
    wchar_t szSelf[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    return std::filesystem::path(szSelf).parent_path() / L"child_helper.exe";
}

CMemoryFigures Figures()
{
    CMemoryFigures figures;
    figures.vecTime = {1, 2, 3};
    figures.dwMemoryStart = 1 << 20;
    figures.dwMemoryEnd = 2 << 20;
    return figures;
}

class PlotWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.Path().empty());
        std::ofstream(m_path, std::ios::binary) << "old";
    }
    void TearDown() override { SetEnvironmentVariableW(L"FAKE_GNUPLOT", nullptr); }

    bool Render(const char* pszFake, std::string& strError, shdapp::CDrawingStop* pStop = nullptr,
                std::chrono::milliseconds limit = shdapp::kDrawingTimeLimit)
    {
        SetEnvironmentVariableW(L"FAKE_GNUPLOT", crt::FromUtf8(pszFake).c_str());
        return shdapp::RenderMemoryPlot(crt::ToUtf8(HelperPath().wstring()), crt::ToUtf8(m_path.wstring()), Figures(),
                                        "title", strError, pStop, limit);
    }

    shdtest::CTempDir m_tmp{"plot_win_test"};
    const std::filesystem::path m_path = m_tmp.Path() / "memory.svg";
};

TEST_F(PlotWinTest, ADrawingReplacesThePictureAndAFailedOneGivesGnuplotsReason)
{
    std::string strError;
    EXPECT_FALSE(Render("fail", strError));
    EXPECT_EQ(strError, "gnuplot ended with status 3: line 12: unexpected thing");
    EXPECT_EQ(ReadWholeFile(m_path), "old");

    EXPECT_FALSE(Render("hang", strError, nullptr, 1500ms));
    EXPECT_EQ(strError, "gnuplot did not finish within 1500 ms: it was ended with what it had started");
    EXPECT_EQ(ReadWholeFile(m_path), "old");

    ASSERT_TRUE(Render("draw", strError)) << strError;
    EXPECT_EQ(ReadWholeFile(m_path), "<svg/>");
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_tmp.Path()), std::filesystem::directory_iterator()),
              1);
}

TEST_F(PlotWinTest, AStoppedDrawingEndsGnuplotAndDrawsNothing)
{
    shdapp::CDrawingStop stop;
    std::string strError;
    bool bDrawn = true;
    std::thread drawing([&] { bDrawn = Render("hang", strError, &stop); });
    // Stopped before or while gnuplot runs: either way nothing is drawn.
    stop.Stop();
    drawing.join();
    EXPECT_FALSE(bDrawn);
    EXPECT_THAT(strError, HasSubstr("the run was stopped"));
    EXPECT_EQ(ReadWholeFile(m_path), "old");
    EXPECT_FALSE(Render("draw", strError, &stop));
    EXPECT_EQ(strError, "the run was stopped before gnuplot started");
}

TEST(FindGnuplotWinTest, TheFirstFolderOnThePathWithGnuplotExeIsTaken)
{
    shdtest::CTempDir tmp("find_gnuplot_test");
    const std::string strA = crt::ToUtf8((tmp.Path() / "a").wstring());
    const std::string strB = crt::ToUtf8((tmp.Path() / "b").wstring());
    std::filesystem::create_directories(tmp.Path() / "a" / "gnuplot.exe");  // a folder of that name
    std::filesystem::create_directories(tmp.Path() / "b");
    std::ofstream(tmp.Path() / "b" / "gnuplot.exe") << "MZ";
    EXPECT_EQ(shdapp::FindGnuplot(strA + ";;\"" + strB + "\""), strB + "\\gnuplot.exe");
    EXPECT_EQ(shdapp::FindGnuplot(strA), "");
    EXPECT_EQ(shdapp::FindGnuplot(""), "");
}

}  // namespace
