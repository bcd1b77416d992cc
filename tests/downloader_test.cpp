// The downloader against the scripted loopback server: task indices and the
// limit of five, one completion per task on every failure path, the capture
// rules of the listed headers, and the destructor's wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CSimpleHttpDownloader.h"
#include "CSimpleMsgQueuePeer.h"
#include "DownloaderTestPeer.h"
#include "MessageBoxRecorder.h"
#include "ScriptedHttpServer.h"
#include "SocketCompat.h"
#include "Systems.h"
#include "TestSupport.h"
#include "port/http_hooks.h"
#include "port/msgbox.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/thread_hooks.h"
#include "port/wininet.h"
#include "port/winsock.h"

namespace {

using namespace std::chrono_literals;
using shdtest::Reply;

using shdtest::Wide;

using Box = shdtest::CMessageBoxRecorder::Box;  // bSampled: the watched downloader's queue held a record

// Records every box, with whether the watched downloader had a completion
// queued when it came up.
class BoxRecorder {
public:
    // The tap runs on whichever thread shows a box, often a worker's, while the test thread
    // changes the watched pointer. It therefore loads the pointer once into a local, so that the
    // null check and the IsEmpty call see the same downloader. With nothing watched the sample is
    // false.
    BoxRecorder()
        : m_recorder(shdtest::CMessageBoxRecorder::EEcho::Silent, [this](const std::wstring&, const std::wstring&) {
              CSimpleHttpDownloader* pWatched = m_pWatched.load();
              return pWatched != nullptr && !pWatched->IsEmpty();
          })
    {
    }

    // The pointer is borrowed. A box that comes up later still dereferences it, so it has to be
    // set back to nullptr while the downloader is alive, and set before AddTask if the first box
    // is to be sampled.
    void Watch(CSimpleHttpDownloader* pDownloader) { m_pWatched = pDownloader; }

    std::vector<Box> WaitFor(size_t n, std::chrono::milliseconds timeout = 20s)
    {
        return m_recorder.WaitFor(n, timeout);
    }
    std::vector<Box> Boxes() { return m_recorder.Boxes(); }

private:
    std::atomic<CSimpleHttpDownloader*> m_pWatched{nullptr};
    shdtest::CMessageBoxRecorder m_recorder;  // after m_pWatched: its tap reads it
};

// A real completion never has index 0, since GetFinishedTask uses 0 for an empty queue. CollectOne
// returns {0, 2} when nothing came, which equals neither a real index nor TRUE or FALSE.
struct Completion {
    DWORD dwTaskIndex;
    BOOL bSuccess;
};

// Waits for each of n completions in turn, or until the time runs out.
std::vector<Completion> Collect(CSimpleHttpDownloader& dl, size_t n, std::chrono::milliseconds timeout = 20s)
{
    std::vector<Completion> vec;
    // One deadline covers the whole batch: five completions under the default share 20 seconds,
    // they do not get 20 seconds each.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (vec.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // The sign is tested before the cast because a negative remainder would turn into a huge
        // DWORD: -1 becomes 0xFFFFFFFF, which is INFINITE. The wait also returns false when no
        // task is open, so asking for more completions than there are tasks ends early with a
        // short vector.
        if (left.count() <= 0 || !dl.WaitFinishedTask(static_cast<DWORD>(left.count()))) {
            break;
        }
        // Starts at a value that is neither TRUE nor FALSE, so a call that returned an index
        // without setting the flag would fail the callers' comparisons with either.
        BOOL bSuccess = 2;
        const DWORD dwTaskIndex = dl.GetFinishedTask(bSuccess);
        // Index 0 means that the queue was empty after all; it is not counted, and the loop waits
        // again within the same deadline.
        if (dwTaskIndex != 0) {
            vec.push_back({dwTaskIndex, bSuccess});
        }
    }
    return vec;
}

Completion CollectOne(CSimpleHttpDownloader& dl)
{
    const auto vec = Collect(dl, 1);
    EXPECT_EQ(vec.size(), 1u) << "no completion arrived";
    // The expectation above does not end the test, so a missing completion still needs a value to
    // return; this one makes the caller's own checks fail too instead of reading past an empty
    // vector.
    return vec.empty() ? Completion{0, 2} : vec[0];
}

// The task counter, the resolver and time-out seams and the proxy settings are
// process-wide: every test starts from a fresh process's counter and gets the
// rest back as it found them.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dwSavedCounter = CDownloaderTestPeer::TaskIndexCounter();
        // With the counter at 1 and no task open, the first AddTask of a test returns 1, which
        // lets tests state exact indices whatever ran before them.
        CDownloaderTestPeer::SetTaskIndexCounter(1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            // The requests have to reach the loopback server directly; a proxy taken from the
            // developer's environment would receive them instead.
            shdtest::SetEnv(name, "");
        }
    }
    void TearDown() override
    {
        // Workers may still be showing a box after their completion was taken.
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
        // The seams are put back only after the workers have been waited for, so that a task still
        // running does not see its settings change midway. Doing it here also covers a test that a
        // failed ASSERT left before its own reset.
        port::SetThreadStartFailureForTest(false);
        port::testhooks::SetResolver({});
        port::SetHttpSettings({});
        CDownloaderTestPeer::SetTaskIndexCounter(m_dwSavedCounter);
    }

    std::wstring Url(const std::string& target = "/") const { return Wide(m_server.Url(target)); }

    // One task on a fresh downloader that fails: exactly one completion with
    // success 0, queued before the one box, which shows strBox.
    void ExpectOneFailedTask(const wchar_t* pszURL, const std::wstring& strBox)
    {
        // Narrowing character by character is enough here because the expected box texts are plain
        // ASCII.
        SCOPED_TRACE(testing::Message() << "box " << std::string(strBox.begin(), strBox.end()));
        // The recorder keeps the boxes of the whole test, and some tests call this several times,
        // so the box expected here is counted from what was there already: the third call waits
        // for a third box.
        const size_t nBefore = m_boxes.Boxes().size();
        CSimpleHttpDownloader dl;
        // With a name listed, the empty result map at the end means something: a failed task must
        // not keep a header even if one arrived.
        dl.AddQueryName(L"Result-Num");
        // Set before the task starts, since the worker may fail and show its box before AddTask
        // has returned here.
        m_boxes.Watch(&dl);
        const DWORD dwTaskIndex = dl.AddTask(pszURL);
        ASSERT_NE(dwTaskIndex, 0u);

        // The box is awaited before the completion is taken. bSampled tells whether the queue held
        // a record when the box came up, and collecting first could empty the queue and turn a
        // correct order into a false sample.
        const auto vecBoxes = m_boxes.WaitFor(nBefore + 1);
        ASSERT_EQ(vecBoxes.size(), nBefore + 1);
        EXPECT_EQ(vecBoxes.back().text, strBox);
        EXPECT_EQ(vecBoxes.back().caption, L"Error");
        EXPECT_TRUE(vecBoxes.back().bSampled);
        m_boxes.Watch(nullptr);

        const Completion completion = CollectOne(dl);
        EXPECT_EQ(completion.dwTaskIndex, dwTaskIndex);
        EXPECT_EQ(completion.bSuccess, FALSE);
        // Once no worker is left, no further completion can be pushed, so the empty queue below
        // proves that there was exactly one and not merely that a second was late.
        ASSERT_TRUE(port::WaitForWorkerThreads(20000));
        BOOL bSuccess = FALSE;
        EXPECT_EQ(dl.GetFinishedTask(bSuccess), 0u);
        EXPECT_TRUE(CDownloaderTestPeer::HInternetIndex(dl).empty());
        EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());
    }

    shdtest::CScopedEnv m_env{{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}};
    BoxRecorder m_boxes;
    shdtest::ScriptedHttpServer m_server;

private:
    DWORD m_dwSavedCounter = 1;
};

// What the port reports for a URL that the downloader cannot crack.
std::wstring CrackErrorBox(const std::wstring& strURL)
{
    // The expected code is asked of the same API that the downloader depends on, with buffers of
    // 256 characters, so the tests need not fix a number for each kind of bad URL. The buffer size
    // matters for the overlong path: it has to overflow here as it does there.
    wchar_t szHost[256] = {};
    wchar_t szPath[256] = {};
    URL_COMPONENTSW uc = {};
    uc.dwStructSize = sizeof(uc);
    uc.lpszHostName = szHost;
    uc.dwHostNameLength = 256;
    uc.lpszUrlPath = szPath;
    uc.dwUrlPathLength = 256;
    EXPECT_FALSE(InternetCrackUrlW(strURL.c_str(), 0, ICU_ESCAPE, &uc));
    // The error code is per thread and later calls may overwrite it, so it is read right after the
    // crack and before the text is built.
    const DWORD dwError = GetLastError();
    EXPECT_NE(dwError, 0u);
    return L"InternetCrackUrl ErrorCode:" + std::to_wstring(dwError);
}

TEST_F(DownloaderTest, IndicesStartAtOneRiseWhileOpenAndComeBackOnceCollected)
{
    CSimpleHttpDownloader dl;
    BOOL bUntouched = 7;
    // An empty queue gives index 0 and leaves the out parameter alone; 7 is a value that no
    // completion would write, so any store would show.
    EXPECT_EQ(dl.GetFinishedTask(bUntouched), 0u);
    EXPECT_EQ(bUntouched, 7);

    // The counter moves only when its value is still open in this downloader. It starts at 1,
    // which is free, so the first task gets 1; 1 is then open, so the second gets 2. After both
    // are collected the counter still says 2, which is free again and is handed out once more.
    EXPECT_EQ(dl.AddTask(Url().c_str()), 1u);
    EXPECT_EQ(dl.AddTask(Url().c_str()), 2u);
    EXPECT_EQ(Collect(dl, 2).size(), 2u);
    // The counter stayed on the last value handed out.
    EXPECT_EQ(dl.AddTask(Url().c_str()), 2u);
    EXPECT_EQ(CollectOne(dl).dwTaskIndex, 2u);

    // One task at a time gets the same index every time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dl.AddTask(Url().c_str()), 2u);
        EXPECT_EQ(CollectOne(dl).dwTaskIndex, 2u);
    }

    // Each downloader checks only its own tasks.
    CSimpleHttpDownloader other;
    EXPECT_EQ(dl.AddTask(Url().c_str()), 2u);
    // The counter is shared and stands at 2, which is open in dl but not in other, so both
    // downloaders have a task 2 at the same time. An index identifies a task only together with
    // its downloader.
    EXPECT_EQ(other.AddTask(Url().c_str()), 2u);
    EXPECT_EQ(CollectOne(dl).dwTaskIndex, 2u);
    EXPECT_EQ(CollectOne(other).dwTaskIndex, 2u);
}

TEST_F(DownloaderTest, FinishedButUncollectedTasksCountAgainstTheLimitOfFive)
{
    CSimpleHttpDownloader dl;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(dl.AddTask(Url().c_str()), 0u);
    }
    ASSERT_TRUE(m_server.WaitForRequests(5, 20s));
    // After this wait all five tasks have ended but none has been collected, so the refusal that
    // follows can only come from uncollected tasks, not from running ones.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));

    EXPECT_EQ(dl.AddTask(Url().c_str()), 0u);
    EXPECT_EQ(CDownloaderTestPeer::HInternetIndex(dl).size(), 5u);

    BOOL bSuccess = FALSE;
    // Taking one completion frees one place: five become four, the next task makes five again, and
    // the one after it is refused. Four old completions and one new one are then left to collect.
    EXPECT_NE(dl.GetFinishedTask(bSuccess), 0u);
    EXPECT_NE(dl.AddTask(Url().c_str()), 0u);
    EXPECT_EQ(dl.AddTask(Url().c_str()), 0u);
    EXPECT_EQ(Collect(dl, 5).size(), 5u);
    // Five tasks and the one that took the freed place make six; the two refused calls never
    // reached the server.
    EXPECT_EQ(m_server.RequestCount(), 6u);
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DownloaderTest, RequestIsGetWithTheAgentAndTheWholePathAndQuery)
{
    const std::string strTarget = "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";
    // Path and query of 255 characters still fit the path buffer.
    const std::string strLongTarget = "/" + std::string(254, 'p');

    CSimpleHttpDownloader dl;
    // Each task is collected before the next one starts, so the server sees the two requests in a
    // known order and they can be checked by position.
    dl.AddTask(Url(strTarget).c_str());
    CollectOne(dl);
    dl.AddTask(Url(strLongTarget).c_str());
    CollectOne(dl);

    const auto vecRequests = m_server.Requests();
    ASSERT_EQ(vecRequests.size(), 2u);
    EXPECT_EQ(vecRequests[0].verb, "Get");
    EXPECT_EQ(vecRequests[0].target, strTarget);
    EXPECT_EQ(vecRequests[0].Header("User-Agent"), "Orvantel");
    EXPECT_EQ(vecRequests[1].target, strLongTarget);
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DownloaderTest, UrlsThatCannotBeCrackedFailWithTheirCode)
{
    if (shdtest::kWindows) {
        GTEST_SKIP() << "WinINet cracks URLs by rules of its own";
    }
    const std::wstring strNoScheme = L"no-scheme/at/all";
    const std::wstring strNoHost = L"http:///?cmd=GetRoomUserList";
    // The slash and 255 letters make 256 characters, which with the terminator need 257 places in
    // a buffer of 256. One letter fewer still fits, as the request test above shows.
    const std::wstring strPathTooLong = Url("/" + std::string(255, 'p'));
    for (const std::wstring& strURL : {strNoScheme, strNoHost, strPathTooLong}) {
        ExpectOneFailedTask(strURL.c_str(), CrackErrorBox(strURL));
    }
    // Cracking comes before any connection, so even the overlong URL, which names the live server,
    // causes no request.
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(DownloaderTest, RefusedConnectionFailsTheSend)
{
    shdtest::RefusingPort refusing;
    const std::wstring strURL = L"http://127.0.0.1:" + std::to_wstring(refusing.Port()) + L"/";
    ExpectOneFailedTask(strURL.c_str(), L"HttpSendRequest ErrorCode:12029");
}

TEST_F(DownloaderTest, UnresolvedNameFailsTheSend)
{
    shdtest::RefusingPort refusing;
    // An empty optional is the resolver's answer for a name without an address. The failure
    // therefore comes before a connection is tried, and the box carries 12007 rather than the
    // 12029 of a refused port.
    port::testhooks::SetResolver([](const std::string&) { return std::optional<std::uint32_t>(); });
    const std::wstring strURL = L"http://unresolved.test:" + std::to_wstring(refusing.Port()) + L"/";
    ExpectOneFailedTask(strURL.c_str(), L"HttpSendRequest ErrorCode:12007");
    port::testhooks::SetResolver({});
}

TEST_F(DownloaderTest, SilentServerTimesOutTheSend)
{
    if (shdtest::UnderWine()) {
        GTEST_SKIP() << "under Wine a receive time-out ends the send with 12030, not 12002";
    }
    port::SetHttpSettings({5000, 300});
    m_server.Enqueue(Reply().Silence());
    ExpectOneFailedTask(Url().c_str(), L"HttpSendRequest ErrorCode:12002");
    port::SetHttpSettings({});
}

TEST_F(DownloaderTest, AnswerWhoseHeaderBlockNeverEndedFailsTheSend)
{
    // The listed header came, but not the blank line after it: no evidence,
    // on any system.
    const std::string kStatus = "HTTP/1.1 200 OK\r\nResult-Num: 1\r\n";
    // The same bytes are sent in two ways, once raw and once followed by a reset. Both must give
    // the same box, and because the helper lists Result-Num and expects no result, the header
    // received in the unfinished block must not be kept.
    for (const Reply& reply : {Reply::Raw(kStatus), Reply().Send(kStatus).Reset()}) {
        m_server.Enqueue(reply);
        ExpectOneFailedTask(Url().c_str(), L"HttpSendRequest ErrorCode:12030");
    }
}

TEST_F(DownloaderTest, TaskWithoutUrlCompletesAsFailed)
{
    // An empty and a null URL are treated alike: AddTask still accepts the task and gives it an
    // index, and the failure arrives as an ordinary completion, so the owner needs no special
    // case.
    ExpectOneFailedTask(L"", L"DownloadThread URL is NULL");
    ExpectOneFailedTask(nullptr, L"DownloadThread URL is NULL");
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(DownloaderTest, WorkerWithoutRecordOnlyShowsItsBox)
{
    // Without a record the worker has no downloader to report to, so the box is its only output.
    // The function is called directly on this thread, so the box is already recorded when it
    // returns and need not be waited for.
    EXPECT_EQ(CDownloaderTestPeer::RunDownloadThread(nullptr), 0u);
    const auto vecBoxes = m_boxes.Boxes();
    ASSERT_EQ(vecBoxes.size(), 1u);
    EXPECT_EQ(vecBoxes[0].text, L"DownloadThread pPara is NULL");
    EXPECT_EQ(vecBoxes[0].caption, L"Error");
}

TEST_F(DownloaderTest, CompletionOfAnUnknownIndexIsReportedAndStillReturned)
{
    CSimpleHttpDownloader dl;
    // Pushing records by hand stands for workers whose task is not registered. The fields used are
    // the index and the success value. The largest index is chosen because the box must print it
    // unsigned, as 4294967295 and not as -1.
    dl.PushMsg(MsgStruct{0xFFFFFFFFu, 1, 0});
    dl.PushMsg(MsgStruct{7, 2, 0});

    BOOL bSuccess = FALSE;
    EXPECT_EQ(dl.GetFinishedTask(bSuccess), 0xFFFFFFFFu);
    EXPECT_EQ(bSuccess, TRUE);
    // Only exactly 1 means success.
    EXPECT_EQ(dl.GetFinishedTask(bSuccess), 7u);
    EXPECT_EQ(bSuccess, FALSE);

    const auto vecBoxes = m_boxes.Boxes();
    ASSERT_EQ(vecBoxes.size(), 2u);
    EXPECT_EQ(vecBoxes[0].text, L"Update TaskIndex:4294967295 Missing ");
    EXPECT_EQ(vecBoxes[1].text, L"Update TaskIndex:7 Missing ");
}

TEST_F(DownloaderTest, ListedHeadersAreCapturedByTheRules)
{
    const std::string strName127(127, 'N');
    const std::string strName128(128, 'M');
    const std::string strValue127(127, 'v');
    m_server.Enqueue(Reply::Http(404, {
                                          {"Result-Num", "first"},
                                          {"Result-Num", "second"},
                                          {"Result-Uin-List", strValue127},
                                          {"Result-Nick-List", std::string(128, 'w')},
                                          {"Result-RoomType", "\xE5\xB0\x8F\xE6\x98\x8E"},
                                          {"result-roomid", "spelled in lower case"},
                                          {"User-ReturnCode", ""},
                                          {"CurTime", "\t 12  34 \t"},
                                          {strName127, "n127"},
                                          {strName128, "n128"},
                                      }));

    CSimpleHttpDownloader dl;
    for (const std::string& name :
         {std::string("Result-Num"), std::string("Result-Uin-List"), std::string("Result-Nick-List"),
          std::string("Result-RoomType"), std::string("Result-RoomID"), std::string("User-ReturnCode"),
          std::string("CurTime"), strName127, strName128, std::string("Result-Num")}) {
        dl.AddQueryName(Wide(name));
    }
    EXPECT_EQ(CDownloaderTestPeer::QueryNames(dl).size(), 10u);

    const DWORD dwTaskIndex = dl.AddTask(Url().c_str());
    const Completion completion = CollectOne(dl);
    ASSERT_EQ(completion.dwTaskIndex, dwTaskIndex);
    // An error status is no failure: a listed header came back.
    EXPECT_EQ(completion.bSuccess, TRUE);

    // First occurrence only; UTF-8 bytes are decoded; keys are the listed
    // spelling; an empty value counts; the spaces and tabs around a value go,
    // those inside stay, on both systems; a 127-character name is asked for
    // and a 128-character one never.
    const MapInfo expected = {
        {L"Result-Num", L"first"},
        {L"Result-Uin-List", Wide(strValue127)},
        {L"Result-Nick-List", std::wstring(128, L'w')},
        {L"Result-RoomType", L"小明"},
        {L"Result-RoomID", L"spelled in lower case"},
        {L"User-ReturnCode", L""},
        {L"CurTime", L"12  34"},
        {Wide(strName127), L"n127"},
    };
    ASSERT_EQ(CDownloaderTestPeer::ResultIndex(dl).size(), 1u);
    EXPECT_EQ(CDownloaderTestPeer::ResultIndex(dl).at(dwTaskIndex), expected);

    EXPECT_EQ(dl.GetResult(dwTaskIndex, L"Result-RoomType"), L"小明");
    EXPECT_EQ(dl.GetResult(dwTaskIndex, L"result-roomid"), L"");
    EXPECT_EQ(dl.GetResult(dwTaskIndex + 1, L"Result-Num"), L"");
    EXPECT_TRUE(m_boxes.Boxes().empty());
    // The second "Result-Num" said otherwise: noted, while the first stays.
    EXPECT_TRUE(dl.CameAgainDifferently(dwTaskIndex, L"Result-Num"));
    EXPECT_FALSE(dl.CameAgainDifferently(dwTaskIndex, L"Result-Uin-List"));
}

// Every occurrence is compared with the first, and a note belongs to its own
// task: a later answer on the same index starts without one.
TEST_F(DownloaderTest, HeaderThatComesAgainDifferentlyIsNotedPerTask)
{
    m_server.Enqueue(Reply::Http(
        200, {{"Result-Num", "3"}, {"Result-Num", "3"}, {"RESULT-NUM", "4"}, {"CurTime", "1"}, {"CurTime", "1"}}));
    m_server.Enqueue(Reply::Http(200, {{"Result-Num", "3"}}));
    CSimpleHttpDownloader dl;
    dl.AddQueryName(L"Result-Num");
    dl.AddQueryName(L"CurTime");
    const DWORD dwFirst = dl.AddTask(Url().c_str());
    EXPECT_EQ(CollectOne(dl).bSuccess, TRUE);
    EXPECT_EQ(dl.GetResult(dwFirst, L"Result-Num"), L"3");
    // The value that differed is kept for the reason that names it.
    std::wstring strAgain;
    EXPECT_TRUE(dl.CameAgainDifferently(dwFirst, L"Result-Num", &strAgain));
    EXPECT_EQ(strAgain, L"4");
    EXPECT_FALSE(dl.CameAgainDifferently(dwFirst, L"CurTime"));

    const DWORD dwSecond = dl.AddTask(Url().c_str());
    ASSERT_EQ(dwSecond, dwFirst);
    EXPECT_EQ(CollectOne(dl).bSuccess, TRUE);
    EXPECT_FALSE(dl.CameAgainDifferently(dwSecond, L"Result-Num"));
}

TEST_F(DownloaderTest, ValuesOfAnyLengthAreCapturedWhole)
{
    if (shdtest::UnderWine()) {
        GTEST_SKIP() << "Wine's WinINet cuts a header line at about 4 KiB";
    }
    // "小" is three bytes: after 126 ASCII bytes it straddles the end of the
    // 127 characters that the first buffer holds, and the 128-character value
    // holds it whole just past that end.
    const std::string strSmall = "\xE5\xB0\x8F";
    struct Case {
        const char* pszName;
        std::string strBytes;
        std::wstring strExpected;
    };
    // X-Split is 126 + 3 + 1 = 130 bytes but 128 characters; X-Split-Long is 125 + 3 + 2000 + 3 =
    // 2131 bytes but 2127 characters. In the first, one byte of the three falls within the first
    // 127, in the second two do, so decoding a cut piece on its own would spoil the character
    // either way.
    const Case cases[] = {
        {"X-127", std::string(127, 'a'), std::wstring(127, L'a')},
        {"X-128", std::string(128, 'b'), std::wstring(128, L'b')},
        {"X-4000", std::string(4000, 'c'), std::wstring(4000, L'c')},
        {"X-100000", std::string(100000, 'd'), std::wstring(100000, L'd')},
        {"X-Split", std::string(126, 'e') + strSmall + "f", std::wstring(126, L'e') + L"小f"},
        {"X-Split-Long", std::string(125, 'g') + strSmall + std::string(2000, 'h') + strSmall,
         std::wstring(125, L'g') + L"小" + std::wstring(2000, L'h') + L"小"},
    };
    shdtest::Headers headers;
    CSimpleHttpDownloader dl;
    for (const Case& c : cases) {
        headers.emplace_back(c.pszName, c.strBytes);
        dl.AddQueryName(Wide(c.pszName));
    }
    m_server.Enqueue(Reply::Http(200, headers));

    const DWORD dwTaskIndex = dl.AddTask(Url().c_str());
    const Completion completion = CollectOne(dl);
    ASSERT_EQ(completion.dwTaskIndex, dwTaskIndex);
    EXPECT_EQ(completion.bSuccess, TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::wstring strValue = dl.GetResult(dwTaskIndex, Wide(c.pszName));
        EXPECT_EQ(strValue.size(), c.strExpected.size());
        EXPECT_TRUE(strValue == c.strExpected);  // no dump of 100,000 characters on failure
    }
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DownloaderTest, AnswerWithoutListedHeadersIsNoSuccessAndNoError)
{
    struct Case {
        const char* pszWhat;
        shdtest::Headers headers;
        bool bListNames;
    };
    // Success needs at least one listed header in the answer. The first case lists names that the
    // answer lacks; the second answers with plenty of headers but lists none. Both are an orderly
    // end without success, so no box is expected.
    const Case cases[] = {
        {"200 without any listed header", {{"X-Other", "1"}}, true},
        {"empty list of names", shdtest::RoomListHeaders(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        m_server.Enqueue(Reply::Http(200, c.headers));
        CSimpleHttpDownloader dl;
        if (c.bListNames) {
            for (const wchar_t* pszName : g_szQueryName) {
                dl.AddQueryName(pszName);
            }
        }
        const DWORD dwTaskIndex = dl.AddTask(Url().c_str());
        const Completion completion = CollectOne(dl);
        EXPECT_EQ(completion.dwTaskIndex, dwTaskIndex);
        EXPECT_EQ(completion.bSuccess, FALSE);
        EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());
    }
    // A worker may show its box after its completion was collected, so an empty box list proves
    // something only once the workers have ended.
    EXPECT_TRUE(port::WaitForWorkerThreads(20000));
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DownloaderTest, ValuesNotRemovedCarryOverToTheReusedIndex)
{
    const shdtest::Headers room = shdtest::RoomListHeaders();
    m_server.Enqueue(Reply::Http(200, room));
    m_server.Enqueue(Reply::Http(200, {{"Result-Num", "9"}}));

    CSimpleHttpDownloader dl;
    for (const wchar_t* pszName : g_szQueryName) {
        dl.AddQueryName(pszName);
    }
    const DWORD dwFirst = dl.AddTask(Url().c_str());
    EXPECT_EQ(CollectOne(dl).bSuccess, TRUE);
    const DWORD dwSecond = dl.AddTask(Url().c_str());
    ASSERT_EQ(dwSecond, dwFirst);
    EXPECT_EQ(CollectOne(dl).bSuccess, TRUE);

    // The second answer is merged into the values left from the first: Result-Num is overwritten
    // with 9, the list of the first answer stays, and the count remains nine because no new name
    // came. An owner that wants only fresh values has to call RemoveResult before reusing the
    // index.
    EXPECT_EQ(dl.GetResult(dwSecond, L"Result-Num"), L"9");
    EXPECT_EQ(dl.GetResult(dwSecond, L"Result-Uin-List"), Wide(room[1].second));
    EXPECT_EQ(CDownloaderTestPeer::ResultIndex(dl).at(dwSecond).size(), 9u);

    dl.RemoveResult(dwSecond);
    // Removing the same index again, or one that never existed, does nothing.
    dl.RemoveResult(dwSecond);
    dl.RemoveResult(12345);
    for (const wchar_t* pszName : g_szQueryName) {
        EXPECT_EQ(dl.GetResult(dwSecond, pszName), L"");
    }
    EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(dl).empty());
}

// Removed values lend their nodes to the next task's, and nothing of what
// those nodes held before: not a longer value, not a name the answer lacks.
TEST_F(DownloaderTest, RemovedValuesLendTheirNodesAndNothingElse)
{
    shdtest::Headers full;
    for (const wchar_t* pszName : g_szQueryName) {
        const std::wstring strName = pszName;
        full.emplace_back(std::string(strName.begin(), strName.end()), std::string(300, 'x'));
    }
    m_server.Enqueue(Reply::Http(200, full));
    m_server.Enqueue(Reply::Http(200, {{"Result-Num", "7"}, {"CurTime", ""}}));

    CSimpleHttpDownloader dl;
    for (const wchar_t* pszName : g_szQueryName) {
        dl.AddQueryName(pszName);
    }
    const DWORD dwFirst = dl.AddTask(Url().c_str());
    ASSERT_EQ(CollectOne(dl).bSuccess, TRUE);
    std::set<const std::wstring*> setLent;
    for (const auto& value : CDownloaderTestPeer::ResultIndex(dl).at(dwFirst)) {
        setLent.insert(&value.second);
    }
    ASSERT_EQ(setLent.size(), 9u);
    dl.RemoveResult(dwFirst);

    const DWORD dwSecond = dl.AddTask(Url().c_str());
    ASSERT_EQ(CollectOne(dl).bSuccess, TRUE);
    const MapInfo& second = CDownloaderTestPeer::ResultIndex(dl).at(dwSecond);
    EXPECT_EQ(second, (MapInfo{{L"CurTime", L""}, {L"Result-Num", L"7"}}));
    for (const auto& value : second) {
        EXPECT_EQ(setLent.count(&value.second), 1u)
            << "a node of its own for a value of " << value.second.size() << " characters";
    }
    EXPECT_EQ(dl.GetStatus(dwSecond), 200u);
}

TEST_F(DownloaderTest, DestructorWaitsForEveryRunningTask)
{
    // The fifth request to arrive is answered last, well after the others.
    for (int i = 0; i < 4; ++i) {
        m_server.Enqueue(Reply::Http(200, {{"Result-Num", "1"}}));
    }
    m_server.Enqueue(Reply().Delay(900ms).Send("HTTP/1.1 200 OK\r\nResult-Num: 5\r\nContent-Length: 0\r\n\r\n"));

    // The downloader is deleted through its base class, so the test also depends on the virtual
    // destructor: the wait for running tasks has to happen on this path too.
    CSimpleMsgQueue<MsgStruct>* pQueue = nullptr;
    {
        auto* pDownloader = new CSimpleHttpDownloader();
        pDownloader->AddQueryName(L"Result-Num");
        for (int i = 0; i < 5; ++i) {
            ASSERT_NE(pDownloader->AddTask(Url().c_str()), 0u);
        }
        pQueue = pDownloader;
    }
    // Without this wait the clock could start before the slow request had arrived, and the time
    // measured would include connecting as well as the delay.
    ASSERT_TRUE(m_server.WaitForRequests(5, 20s));

    const auto start = std::chrono::steady_clock::now();
    delete pQueue;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The slow answer takes 900 ms, but part of that may have passed before the clock was started;
    // the bound leaves 400 ms for it and is still far longer than a destructor that did not wait
    // would take.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

// A silent peer holds five tasks until the receive time-out ends each of
// them. Whether the owner waits for the completions or destroys the
// downloader, the wait sleeps until they come and then ends.
TEST_F(DownloaderTest, WaitsForTasksThatASilentPeerHoldsEndWithTheirTimeOuts)
{
    if (shdtest::UnderWine()) {
        GTEST_SKIP() << "under Wine a receive time-out ends the send with 12030, not 12002";
    }
    struct TimeoutsGuard {
        TimeoutsGuard() { port::SetHttpSettings({5000, 300}); }
        ~TimeoutsGuard() { port::SetHttpSettings({}); }
    } timeouts;
    m_server.SetDefault(Reply().Silence());

    for (const bool bDestroy : {false, true}) {
        SCOPED_TRACE(bDestroy ? "destroyed" : "waited for");
        const size_t nBoxesBefore = m_boxes.Boxes().size();
        const size_t nRequestsBefore = m_server.RequestCount();
        auto* pDownloader = new CSimpleHttpDownloader();
        pDownloader->AddQueryName(L"Result-Num");
        std::vector<DWORD> vecStarted;
        for (int i = 0; i < 5; ++i) {
            vecStarted.push_back(pDownloader->AddTask(Url().c_str()));
            ASSERT_NE(vecStarted.back(), 0u);
        }
        ASSERT_TRUE(m_server.WaitForRequests(nRequestsBefore + 5, 20s));

        if (bDestroy) {
            delete pDownloader;  // returns only once all five have timed out
        } else {
            // Nothing comes while the peer is silent, however the owner waits.
            EXPECT_FALSE(pDownloader->WaitFinishedTask(0));
            std::vector<DWORD> vecDone;
            while (vecDone.size() < 5 && pDownloader->WaitFinishedTask(20000)) {
                BOOL bSuccess = 2;
                const DWORD dwTaskIndex = pDownloader->GetFinishedTask(bSuccess);
                ASSERT_NE(dwTaskIndex, 0u) << "woken without a completion";
                EXPECT_EQ(bSuccess, FALSE);
                vecDone.push_back(dwTaskIndex);
            }
            EXPECT_THAT(vecDone, testing::UnorderedElementsAreArray(vecStarted));
            // With every task collected there is nothing left to wait for.
            EXPECT_FALSE(pDownloader->WaitFinishedTask(INFINITE));
            // The owner slept through every wait: not one look of a spin.
            EXPECT_EQ(CSimpleMsgQueuePeer<MsgStruct>(*pDownloader).SpinLooks(), 0u);
            delete pDownloader;
        }

        const auto vecBoxes = m_boxes.WaitFor(nBoxesBefore + 5);
        ASSERT_EQ(vecBoxes.size(), nBoxesBefore + 5);
        for (size_t i = nBoxesBefore; i < vecBoxes.size(); ++i) {
            EXPECT_EQ(vecBoxes[i].text, L"HttpSendRequest ErrorCode:12002");
        }
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
    }
}

TEST_F(DownloaderTest, TaskWhoseThreadCannotStartIsNotRecorded)
{
    if (shdtest::kWindows) {
        GTEST_SKIP() << "the system's _beginthreadex cannot be made to fail";
    }
    {
        CSimpleHttpDownloader dl;
        port::SetThreadStartFailureForTest(true);
        // The record has to go when the thread does not start: no worker would ever complete it,
        // and the destructor would wait for it without end.
        EXPECT_EQ(dl.AddTask(Url().c_str()), 0u);
        port::SetThreadStartFailureForTest(false);
        EXPECT_TRUE(CDownloaderTestPeer::HInternetIndex(dl).empty());
        // Nothing to wait for: the destructor returns at once.
    }
    EXPECT_EQ(m_server.RequestCount(), 0u);

    CSimpleHttpDownloader dl;
    // The failed attempt used up no index, so the first task that does start still gets 1.
    EXPECT_EQ(dl.AddTask(Url().c_str()), 1u);
    EXPECT_EQ(CollectOne(dl).dwTaskIndex, 1u);
}

TEST_F(DownloaderTest, TasksAreStartedOnOneThreadOnly)
{
    // The thread that drives the downloaders is this one: it starts a task
    // first, whichever test ran before.
    CSimpleHttpDownloader dl;
    ASSERT_NE(dl.AddTask(Url().c_str()), 0u);
    ASSERT_EQ(CollectOne(dl).dwTaskIndex, 1u);
    const size_t nBoxesBefore = m_boxes.Boxes().size();

    // Another thread's task would race this one's for the shared counter.
    CSimpleHttpDownloader dlElsewhere;
    // Starts at 1 so that the 0 checked below can only come from AddTask, not from the initial
    // value.
    DWORD dwElsewhere = 1;
    // The join comes before the result is read, so dwElsewhere needs no lock and the warning box
    // is already recorded.
    std::thread([&] { dwElsewhere = dlElsewhere.AddTask(Url().c_str()); }).join();
    EXPECT_EQ(dwElsewhere, 0u);
    EXPECT_TRUE(CDownloaderTestPeer::HInternetIndex(dlElsewhere).empty());
    const std::vector<Box> vecBoxes = m_boxes.Boxes();
    ASSERT_EQ(vecBoxes.size(), nBoxesBefore + 1);
    EXPECT_EQ(vecBoxes.back().caption, L"warning:addtask");
    EXPECT_EQ(vecBoxes.back().text, L"s_dwTaskIndex belongs to another thread");

    // The owner thread goes on as before, with the same downloader too.
    EXPECT_EQ(dlElsewhere.AddTask(Url().c_str()), 1u);
    EXPECT_EQ(CollectOne(dlElsewhere).dwTaskIndex, 1u);
}

TEST_F(DownloaderTest, WrappedCounterSkipsZero)
{
    CDownloaderTestPeer::SetTaskIndexCounter(0xFFFFFFFFu);
    CSimpleHttpDownloader dl;
    // The counter's value is free, so it is handed out as it is. It is then open, and the next
    // step wraps to 0, which is passed over in favour of 1, because 0 already means a refused task
    // and an empty queue.
    EXPECT_EQ(dl.AddTask(Url().c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(dl.AddTask(Url().c_str()), 1u);
    const auto vec = Collect(dl, 2);
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_NE(vec[0].dwTaskIndex, 0u);
    EXPECT_NE(vec[1].dwTaskIndex, 0u);

    // Here 0 is the starting value and not the result of a step; it must be skipped all the same.
    CDownloaderTestPeer::SetTaskIndexCounter(0);
    EXPECT_EQ(dl.AddTask(Url().c_str()), 1u);
    CollectOne(dl);
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

// A task that carried listed headers succeeds whatever its status, as the
// platform reports it; the status is kept beside the values for the owner to
// judge, and goes with them.
TEST_F(DownloaderTest, FinalStatusIsKeptForTheOwnerToJudge)
{
    for (const DWORD dwStatus : {200u, 204u, 101u, 302u, 404u, 500u}) {
        SCOPED_TRACE(dwStatus);
        // Replaces the default of the previous round, so each status is answered to its own fresh
        // downloader, always with the one listed header that makes the task succeed.
        m_server.SetDefault(shdtest::Reply::Http(static_cast<int>(dwStatus), {{"Result-Num", "3"}}));
        CSimpleHttpDownloader dl;
        dl.AddQueryName(L"Result-Num");
        const DWORD dwTaskIndex = dl.AddTask(Url().c_str());
        const Completion completion = CollectOne(dl);
        EXPECT_EQ(completion.dwTaskIndex, dwTaskIndex);
        EXPECT_EQ(completion.bSuccess, TRUE);
        EXPECT_EQ(dl.GetStatus(dwTaskIndex), dwStatus);
        dl.RemoveResult(dwTaskIndex);
        EXPECT_EQ(dl.GetStatus(dwTaskIndex), 0u) << "forgotten with the values";
    }
    EXPECT_TRUE(m_boxes.Boxes().empty());
}

TEST_F(DownloaderTest, FailedTaskOnAReusedIndexDoesNotInheritTheStatus)
{
    m_server.SetDefault(shdtest::Reply::Http(200, {{"Result-Num", "3"}}));
    CSimpleHttpDownloader dl;
    dl.AddQueryName(L"Result-Num");
    const DWORD dwFirst = dl.AddTask(Url().c_str());
    EXPECT_EQ(CollectOne(dl).bSuccess, TRUE);
    ASSERT_EQ(dl.GetStatus(dwFirst), 200u);

    shdtest::RefusingPort refusing;
    const std::wstring strRefused = L"http://127.0.0.1:" + std::to_wstring(refusing.Port()) + L"/";
    // The first task was collected but its result was not removed, so the index is reused while
    // the status 200 is still stored. The refused connection brings no status of its own, and the
    // 0 below shows that the old one was dropped.
    ASSERT_EQ(dl.AddTask(strRefused.c_str()), dwFirst);
    EXPECT_EQ(CollectOne(dl).bSuccess, FALSE);
    EXPECT_EQ(dl.GetStatus(dwFirst), 0u);
}

}  // namespace
