// Every fault that a URL or a server can throw at one download task, through
// the downloader as its owners drive it: the task completes exactly once, with
// the right success flag and the right box, within the short time-outs set
// here, and leaves no recorded task, stored value or worker thread behind.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CSimpleHttpDownloader.h"
#include "DownloaderTestPeer.h"
#include "MessageBoxRecorder.h"
#include "ScriptedHttpServer.h"
#include "Systems.h"
#include "TestSupport.h"
#include "port/http_exchange.h"
#include "port/http_hooks.h"
#include "port/msgbox.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/wininet.h"
#include "port/winsock.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHD_FAULT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHD_FAULT_SANITIZED 1
#endif
#endif
#ifndef SHD_FAULT_SANITIZED
#define SHD_FAULT_SANITIZED 0
#endif

namespace {

using namespace std::chrono_literals;
using shdtest::Reply;
using Clock = std::chrono::steady_clock;

constexpr DWORD kConnectTimeoutMs = 2000;
// Short, yet long enough that a thread kept waiting for the CPU by a test
// running beside this one is not taken for a silent server; instrumented
// builds run several times slower and get a longer one.
constexpr DWORD kReceiveTimeoutMs = SHD_FAULT_SANITIZED ? 2000 : 1000;
// The whole request: the dribbled answer below takes about one and a half
// receive time-outs and must still come in whole.
constexpr DWORD kRequestTimeoutMs = 3 * kReceiveTimeoutMs;
// Far below the defaults (60 s / 30 s): a completion later than this means
// the short time-outs were not applied, or something hung.
constexpr auto kCompletionBound = 10s;

using shdtest::Wide;

// What a row can script: the server, a refusing port and the name resolver.
struct Rig {
    shdtest::ScriptedHttpServer server;
    shdtest::ScriptedHttpServer other;  // a second server that a redirect may lead to
    shdtest::RefusingPort refusing;
    std::mutex mutex;
    std::vector<std::string> vecLookedUp;  // names the resolver seam was asked for

    std::wstring Url(const std::string& target = "/") const { return Wide(server.Url(target)); }
};

const std::string kStatus = "HTTP/1.1 200 OK\r\n";

// About 17 bytes a line.
std::string HeaderLines(int nLines)
{
    std::string lines;
    for (int i = 0; i < nLines; ++i) {
        lines += "X-Line-" + std::to_string(100000 + i) + ": v\r\n";
    }
    return lines;
}

// What one half of the layer must make of a fault.
struct Outcome {
    bool bSuccess;
    std::wstring strBox;  // the one box the task shows; empty: none
    MapInfo values;       // the whole store of a successful task
    size_t nRequests;     // requests that reach the server
    std::chrono::milliseconds minElapsed{0};
};

// A row that both halves must pass alike.
struct Fault {
    const char* pszName;
    // Scripts the rig and returns the task's URL.
    std::function<std::wstring(Rig&)> fnSetUp;
    Outcome outcome;
};

void PrintTo(const Fault& fault, std::ostream* os)
{
    *os << fault.pszName;
}

// What WinINet does otherwise and the layer cannot change: a row of its own,
// stating each half's outcome and why they differ. docs/windows.md's table
// of departures lists exactly these rows; the windows stage checks that the
// two agree (tools/departures-check.py).
struct Departure {
    const char* pszName;
    std::function<std::wstring(Rig&)> fnSetUp;
    Outcome linuxHalf;
    // Nothing: the row cannot run on Windows at all (pszWhy says why).
    std::optional<Outcome> windowsHalf;
    // Windows itself does what Linux does; Wine's WinINet does not.
    bool bWineOnly;
    const char* pszWhy;
};

void PrintTo(const Departure& departure, std::ostream* os)
{
    *os << departure.pszName;
}

const Fault kFaults[] = {
    {"ConnectionRefused",
     [](Rig& rig) { return L"http://127.0.0.1:" + std::to_wstring(rig.refusing.Port()) + L"/"; },
     {false, L"HttpSendRequest ErrorCode:12029", {}, 0}},
    {"UrlWithoutScheme",
     [](Rig&) { return std::wstring(L"no-scheme/at/all"); },
     {false, L"InternetCrackUrl ErrorCode:12006", {}, 0}},
    // The host and path buffers hold 255 characters and the terminator.
    {"HostOver255Characters",
     [](Rig&) { return L"http://" + std::wstring(256, L'h') + L"/"; },
     {false, L"InternetCrackUrl ErrorCode:122", {}, 0}},
    {"PathOver255Characters",
     [](Rig& rig) { return rig.Url("/" + std::string(255, 'p')); },
     {false, L"InternetCrackUrl ErrorCode:122", {}, 0}},
    // 34 bytes, a twentieth of the receive time-out apart: over one and a half
    // time-outs in all, each gap far inside it.
    {"DribblesAValidAnswer",
     [](Rig& rig) {
         rig.server.Enqueue(
             Reply().Dribble(kStatus + "Result-Num: 7\r\n\r\n", std::chrono::milliseconds(kReceiveTimeoutMs / 20)));
         return rig.Url();
     },
     {true, L"", {{L"Result-Num", L"7"}}, 1, std::chrono::milliseconds(kReceiveTimeoutMs)}},
    // A line every half receive time-out never trips it; the request's
    // deadline ends the task instead of a minute of trickle.
    {"TricklesHeaderLinesWithoutEnd",
     [](Rig& rig) {
         Reply trickle = Reply().Send(kStatus + "Result-Num: 1\r\n");
         for (int i = 0; i < 120; ++i) {
             trickle.Delay(std::chrono::milliseconds(kReceiveTimeoutMs / 2))
                 .Send("X-Tick: " + std::to_string(i) + "\r\n");
         }
         rig.server.Enqueue(trickle);
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12002", {}, 1, std::chrono::milliseconds(kRequestTimeoutMs)}},
    {"HalfAStatusLineThenClose",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw("HTTP/1.1 2"));
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12030", {}, 1}},
    {"ResetDuringTheHeaders",
     [](Rig& rig) {
         rig.server.Enqueue(Reply().Send(kStatus + "Result-Num: 1\r\n").Delay(50ms).Reset());
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12030", {}, 1}},
    {"HangsUpRightAfterAccepting",
     [](Rig& rig) {
         rig.server.SetCloseOnAccept(true);
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12030", {}, 0}},
    {"BytesThatAreNotHttp",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw("SSH-2.0-OpenSSH_9.2\r\nResult-Num: 1\r\n\r\n"));
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12152", {}, 1}},
    {"BinaryBytes",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw(std::string("\x16\x03\x01\x00\xA5\x01\x00\x00\xA1\x03\x03\r\n\r\n", 15)));
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12152", {}, 1}},
    // Within the 256 KiB header block but beyond what one line may hold in
    // libcurl; the port turns it down rather than buffer it.
    {"OneHeaderLineOf200KB",
     [](Rig& rig) {
         rig.server.Enqueue(
             Reply::Raw(kStatus + "X-Huge: " + std::string(200 * 1024, 'h') + "\r\nResult-Num: 1\r\n\r\n"));
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12152", {}, 1}},
    // About 170 KB of lines: inside the bound, so every line is read and the
    // listed header after them is found.
    {"TenThousandHeaderLines",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw(kStatus + HeaderLines(10000) + "Result-Num: after-10000\r\n\r\n"));
         return rig.Url();
     },
     {true, L"", {{L"Result-Num", L"after-10000"}}, 1}},
    // About 340 KB, past the bound, with the listed header at the very end.
    {"HeaderBlockOver256KiB",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw(kStatus + HeaderLines(20000) + "Result-Num: 1\r\n\r\n"));
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12152", {}, 1}},
    // Each broken sequence becomes one U+FFFD, up to the byte that broke it:
    // a stray byte, a cut-off sequence, an encoded surrogate, an overlong
    // form, a value past U+10FFFF; good text around them survives.
    {"InvalidUtf8InAListedHeader",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw(kStatus + "Result-Nick-List: a\xFF"
                                                 "b\xE5\xB0|\xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80|\xE5\xB0\x8F\r\n"
                                                 "Result-Num: 3\r\n\r\n"));
         return rig.Url();
     },
     {true,
      L"",
      {{L"Result-Nick-List", L"a\uFFFDb\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\u5C0F"},
       {L"Result-Num", L"3"}},
      1}},
    // A value is what the grammar takes of it, whatever a system's HTTP
    // stack makes of the line: surrounding blanks gone, a folded line joined.
    {"FoldedAndPaddedListedHeaders",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Raw(kStatus + "Result-Num:\t 3 \t\r\n"
                                                 "Result-Nick-List: first\r\n"
                                                 " \t second\t\r\n\r\n"));
         return rig.Url();
     },
     {true, L"", {{L"Result-Nick-List", L"first second"}, {L"Result-Num", L"3"}}, 1}},
    // Where a redirect leads is the grammar's Location too: blanks around it
    // are no part of the path.
    {"RedirectLocationBetweenTabs",
     [](Rig& rig) {
         rig.server.SetHandler([](const shdtest::Request& request) {
             if (request.target == "/first") {
                 return Reply::Raw("HTTP/1.1 302 Found\r\nLocation:\t/final\t\r\nContent-Length: 0\r\n\r\n");
             }
             return Reply::Http(200, {{"Result-Num", request.target}});
         });
         return rig.Url("/first");
     },
     {true, L"", {{L"Result-Num", L"/final"}}, 2}},
    // Only the final answer counts: a header of the 302 that the final answer
    // lacks must not turn up.
    {"RedirectToAnotherLoopbackPath",
     [](Rig& rig) {
         rig.server.Enqueue(
             Reply::Http(302,
                         {{"Location", "/final?n=2"}, {"Result-Num", "from-302"}, {"Result-Uin-List", "from-302"}}));
         rig.server.Enqueue(Reply::Http(200, {{"Result-Num", "final"}}));
         return rig.Url("/first");
     },
     {true, L"", {{L"Result-Num", L"final"}}, 2}},
    // A server of its own for the final hop: a connection of its own.
    {"RedirectToAnotherServer",
     [](Rig& rig) {
         rig.server.Enqueue(Reply::Http(302, {{"Location", rig.other.Url("/final")}, {"Result-Num", "from-302"}}));
         rig.other.Enqueue(Reply::Http(200, {{"Result-Num", "other"}}));
         return rig.Url("/first");
     },
     {true, L"", {{L"Result-Num", L"other"}}, 1}},
    // Each hop well inside the receive time-out, the chain past the
    // request's deadline: it ends there, not ten hops later.
    {"SlowRedirectsRunPastTheDeadline",
     [](Rig& rig) {
         rig.server.SetHandler([](const shdtest::Request&) {
             return Reply()
                 .Delay(std::chrono::milliseconds(kReceiveTimeoutMs * 7 / 10))
                 .Send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
         });
         return rig.Url("/again");
     },
     {false, L"HttpSendRequest ErrorCode:12002", {}, 5, std::chrono::milliseconds(kRequestTimeoutMs)}},
    // Not a stall: the chain is cut after ten redirects.
    {"RedirectsInACircle",
     [](Rig& rig) {
         rig.server.SetHandler([](const shdtest::Request&) {
             return Reply::Http(302, {{"Location", "/again"}, {"Result-Num", "1"}});
         });
         return rig.Url("/again");
     },
     {false, L"HttpSendRequest ErrorCode:12156", {}, 11}},
};

const Departure kDepartures[] = {
    {"NameDoesNotResolve",
     [](Rig& rig) {
         port::testhooks::SetResolver([&rig](const std::string& name) {
             std::lock_guard<std::mutex> lock(rig.mutex);
             rig.vecLookedUp.push_back(name);
             return std::optional<std::uint32_t>();
         });
         // Were the seam bypassed, the system would resolve this name and the
         // refused connection would show 12029 instead.
         return L"http://unresolved.test:" + std::to_wstring(rig.refusing.Port()) + L"/";
     },
     {false, L"HttpSendRequest ErrorCode:12007", {}, 0},
     std::nullopt,
     false,
     "WinINet resolves the URL's host itself: the resolver seam never sees it, and the row would send a look-up "
     "beyond loopback"},
    {"UrlWithoutHost",
     [](Rig&) { return std::wstring(L"http:///?cmd=GetRoomUserList"); },
     {false, L"InternetCrackUrl ErrorCode:12005", {}, 0},
     Outcome{false, L"InternetConnect ErrorCode:87", {}, 0},
     false,
     "WinINet's InternetCrackUrlW takes an empty host, which InternetConnectW then refuses"},
    {"AcceptsReadsNeverAnswers",
     [](Rig& rig) {
         rig.server.Enqueue(Reply().Silence());
         return rig.Url();
     },
     {false, L"HttpSendRequest ErrorCode:12002", {}, 1, std::chrono::milliseconds(kReceiveTimeoutMs)},
     Outcome{false, L"HttpSendRequest ErrorCode:12030", {}, 1, std::chrono::milliseconds(kReceiveTimeoutMs)},
     true,
     "Wine's WinINet reports a receive time-out as a connection aborted"},
};

using Box = shdtest::CMessageBoxRecorder::Box;

// Set aside for each row, so that the machine's proxy settings send no row
// through a proxy or around one.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class FaultRun : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kProxyVariables) {
            shdtest::SetEnv(name, "");
        }
        port::SetHttpSettings({kConnectTimeoutMs, kReceiveTimeoutMs, kRequestTimeoutMs});
        m_pBoxes = std::make_unique<shdtest::CMessageBoxRecorder>();
    }
    void TearDown() override
    {
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
        m_pBoxes.reset();
        port::SetHttpProgressObserver(nullptr);
        port::testhooks::SetResolver({});
        port::SetHttpSettings({});
    }

    std::vector<Box> Boxes() { return m_pBoxes->Boxes(); }

    // The task completes exactly once, with the outcome's success flag and
    // box, within the bound, and leaves no recorded task, stored value or
    // worker thread behind.
    void RunAndCheck(const std::function<std::wstring(Rig&)>& fnSetUp, const Outcome& fault);

    Rig m_rig;
    shdtest::CScopedEnv m_env{{std::begin(kProxyVariables), std::end(kProxyVariables)}};
    std::unique_ptr<shdtest::CMessageBoxRecorder> m_pBoxes;
};

void FaultRun::RunAndCheck(const std::function<std::wstring(Rig&)>& fnSetUp, const Outcome& fault)
{
    const std::wstring strURL = fnSetUp(m_rig);

    CSimpleHttpDownloader dl;
    for (const wchar_t* pszName : g_szQueryName) {
        dl.AddQueryName(pszName);
    }

    const auto start = Clock::now();
    const DWORD dwTaskIndex = dl.AddTask(strURL.c_str());
    ASSERT_NE(dwTaskIndex, 0u);

    BOOL bSuccess = 2;
    const BOOL bArrived = dl.WaitFinishedTask(
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kCompletionBound + 5s).count()));
    const DWORD dwDone = bArrived ? dl.GetFinishedTask(bSuccess) : 0;
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(dwDone, dwTaskIndex) << "no completion, or one for another index";
    EXPECT_EQ(bSuccess, fault.bSuccess ? TRUE : FALSE);
    EXPECT_LT(elapsed, kCompletionBound);
    EXPECT_GE(elapsed, fault.minElapsed);

    // No second completion for the same task: once every worker is gone,
    // nothing more can be queued.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
    BOOL bAgain = 2;
    EXPECT_EQ(dl.GetFinishedTask(bAgain), 0u);
    EXPECT_EQ(bAgain, 2);

    // The box comes after the completion; with the worker gone it is in.
    const std::vector<Box> vecBoxes = Boxes();
    if (fault.strBox.empty()) {
        EXPECT_TRUE(vecBoxes.empty()) << "first box: " << testing::PrintToString(vecBoxes.front().text);
    } else {
        ASSERT_EQ(vecBoxes.size(), 1u);
        EXPECT_EQ(vecBoxes[0].text, fault.strBox);
        EXPECT_EQ(vecBoxes[0].caption, L"Error");
    }

    // What the downloader says of a failure for its reason names the call and
    // the code of its box, and then what the code means; a success keeps the
    // answer's reason phrase.
    if (fault.bSuccess) {
        EXPECT_EQ(dl.GetFailure(dwTaskIndex), L"");
        EXPECT_EQ(dl.GetStatusText(dwTaskIndex), L"OK");
    } else if (const std::size_t nCode = fault.strBox.find(L" ErrorCode:"); nCode != std::wstring::npos) {
        const std::wstring strNamed = fault.strBox.substr(0, nCode) + L" failed with " +
                                      fault.strBox.substr(nCode + 11);
        EXPECT_THAT(dl.GetFailure(dwTaskIndex), testing::StartsWith(strNamed));
        EXPECT_NE(dl.GetFailure(dwTaskIndex).find(L": "), std::wstring::npos) << "no meaning given";
    }

    EXPECT_TRUE(CDownloaderTestPeer::HInternetIndex(dl).empty());
    if (fault.bSuccess) {
        ASSERT_EQ(CDownloaderTestPeer::ResultIndex(dl).count(dwTaskIndex), 1u);
        EXPECT_EQ(CDownloaderTestPeer::ResultIndex(dl).at(dwTaskIndex), fault.values);
    } else {
        EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());
    }
    dl.RemoveResult(dwTaskIndex);
    EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());

    EXPECT_EQ(m_rig.server.RequestCount(), fault.nRequests);
    std::lock_guard<std::mutex> lock(m_rig.mutex);
    for (const std::string& name : m_rig.vecLookedUp) {
        EXPECT_EQ(name, "unresolved.test");
    }
}

class FaultMatrixTest : public FaultRun, public testing::WithParamInterface<Fault> {};

TEST_P(FaultMatrixTest, CompletesOnceWithItsOutcomeAndLeavesNothingBehind)
{
    RunAndCheck(GetParam().fnSetUp, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

class DepartureTest : public FaultRun, public testing::WithParamInterface<Departure> {};

TEST_P(DepartureTest, EachHalfCompletesWithItsOwnOutcome)
{
    const Departure& departure = GetParam();
    const bool bDeparts = shdtest::kWindows && (!departure.bWineOnly || shdtest::UnderWine());
    if (!bDeparts) {
        RunAndCheck(departure.fnSetUp, departure.linuxHalf);
    } else if (departure.windowsHalf) {
        RunAndCheck(departure.fnSetUp, *departure.windowsHalf);
    } else {
        GTEST_SKIP() << departure.pszWhy;
    }
}

INSTANTIATE_TEST_SUITE_P(Departures, DepartureTest, testing::ValuesIn(kDepartures),
                         [](const testing::TestParamInfo<Departure>& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

// One task of a downloader that lists Result-Num, which must fail within the
// bound; its worker is gone when this returns.
void RunFailingTask(CSimpleHttpDownloader& dl, const std::string& url, DWORD* pdwTaskIndex = nullptr)
{
    dl.AddQueryName(L"Result-Num");
    const DWORD dwTaskIndex = dl.AddTask(Wide(url).c_str());
    ASSERT_NE(dwTaskIndex, 0u);
    if (pdwTaskIndex != nullptr) {
        *pdwTaskIndex = dwTaskIndex;
    }
    BOOL bSuccess = 2;
    ASSERT_TRUE(dl.WaitFinishedTask(
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kCompletionBound).count())));
    EXPECT_EQ(dl.GetFinishedTask(bSuccess), dwTaskIndex);
    EXPECT_EQ(bSuccess, FALSE);
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
}

}  // namespace

// A redirect to https, the one hop neither half can take over plain HTTP:
// WinINet goes to the peer and fails the secure channel when it does not
// answer in TLS (the peer here hangs up at once); the Linux half speaks no
// TLS and fails every such hop with the same code, before connecting. Either
// way only the first request reaches a server.
class FaultMatrixHttps : public FaultRun {};

TEST_F(FaultMatrixHttps, ARedirectToHttpsFailsAsASecureChannelError)
{
    shdtest::ScriptedHttpServer server;
    shdtest::ScriptedHttpServer hangsUp;
    hangsUp.SetCloseOnAccept(true);
    server.Enqueue(Reply::Http(302, {{"Location", "https://127.0.0.1:" + std::to_string(hangsUp.Port()) + "/"},
                                     {"Result-Num", "1"}}));

    CSimpleHttpDownloader dl;
    ASSERT_NO_FATAL_FAILURE(RunFailingTask(dl, server.Url("/to-https")));
    const std::vector<Box> vecBoxes = Boxes();
    ASSERT_EQ(vecBoxes.size(), 1u);
    EXPECT_EQ(vecBoxes[0].text, L"HttpSendRequest ErrorCode:12157");
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());
}

// What a trace is told while a hop runs, on both halves: the connection, the
// request, each header line of a trickling answer as it came, and the end
// with the deadline's error, in that order and under the task's tag.
class FaultMatrixProgress : public FaultRun {};

TEST_F(FaultMatrixProgress, ATricklingAnswerIsToldLineByLineBeforeItsEnd)
{
    port::SetHttpSettings({kConnectTimeoutMs, 600000, kRequestTimeoutMs});
    shdtest::ScriptedHttpServer server;
    Reply trickle;
    trickle.Send(kStatus);
    for (int i = 0; i < 200; ++i) {
        trickle.Delay(100ms).Send("X-Tick: " + std::to_string(i) + "\r\n");
    }
    server.SetDefault(trickle);
    struct Told {
        port::EHttpProgress eKind;
        port::HttpExchangeTag tag;
        std::string strText;
        DWORD dwError;
        bool bRequestSent;
    };
    std::mutex mutex;
    std::vector<Told> vecTold;
    // The observer points at the two above: it goes before they do, however
    // the test ends.
    struct CObserverReset {
        ~CObserverReset() { port::SetHttpProgressObserver(nullptr); }
    } const observerReset;
    port::SetHttpProgressObserver([&](const port::HttpProgressEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string_view svText = event.eKind == port::EHttpProgress::kConnected ? event.svAddress : event.svText;
        vecTold.push_back({event.eKind, event.tag, std::string(svText), event.dwError, event.bRequestSent});
    });

    CSimpleHttpDownloader dl;
    DWORD dwTaskIndex = 0;
    ASSERT_NO_FATAL_FAILURE(RunFailingTask(dl, server.Url("/trickle"), &dwTaskIndex));
    port::SetHttpProgressObserver(nullptr);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(vecTold.size(), 6u);
    EXPECT_EQ(vecTold[0].eKind, port::EHttpProgress::kConnected);
    EXPECT_EQ(vecTold[0].strText, "127.0.0.1");
    EXPECT_EQ(vecTold[1].eKind, port::EHttpProgress::kRequestSent);
    EXPECT_THAT(vecTold[1].strText, testing::StartsWith("Get /trickle HTTP/1.1\r\n"));
    EXPECT_THAT(vecTold[1].strText, testing::EndsWith("\r\n\r\n"));
    const std::vector<std::string> vecFirstLines = {"HTTP/1.1 200 OK", "X-Tick: 0", "X-Tick: 1"};
    for (std::size_t i = 0; i < vecFirstLines.size(); ++i) {
        EXPECT_EQ(vecTold[2 + i].eKind, port::EHttpProgress::kAnswerLine);
        EXPECT_EQ(vecTold[2 + i].strText, vecFirstLines[i]);
    }
    const Told& end = vecTold.back();
    EXPECT_EQ(end.eKind, port::EHttpProgress::kEnd);
    EXPECT_EQ(end.dwError, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    EXPECT_TRUE(end.bRequestSent);
    for (std::size_t i = 2; i + 1 < vecTold.size(); ++i) {
        EXPECT_EQ(vecTold[i].eKind, port::EHttpProgress::kAnswerLine) << i;
    }
    for (const Told& told : vecTold) {
        EXPECT_EQ(told.tag, (port::HttpExchangeTag{&dl, dwTaskIndex}));
    }
    // One 12002 box, as in any row.
    const std::vector<Box> vecBoxes = Boxes();
    ASSERT_EQ(vecBoxes.size(), 1u);
    EXPECT_EQ(vecBoxes[0].text, L"HttpSendRequest ErrorCode:12002");
}
