// Long runs with a seeded mix of faults: the downloader kept at its limit of
// five tasks for ten thousand tasks, and the room user list service with a
// thousand requests. Every task and every accepted request completes exactly
// once with the outcome of its fault, and nothing piles up: no recorded task,
// no stored value, no sink reference, no timer, no worker, and the resident
// set stays within a bound of where a warm-up left it.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CSimpleHttpDownloader.h"
#include "CSimpleHttpDownloaderMgr.h"
#include "DownloaderTestPeer.h"
#include "FakeCallbackSink.h"
#include "MessageBoxRecorder.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/http_hooks.h"
#include "port/message.h"
#include "port/msgbox.h"
#include "port/psapi.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/wininet.h"
#include "port/winsock.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHD_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHD_SOAK_SANITIZED 1
#endif
#endif
#ifndef SHD_SOAK_SANITIZED
#define SHD_SOAK_SANITIZED 0
#endif

namespace {

using namespace std::chrono_literals;
using shdtest::Reply;
using Clock = std::chrono::steady_clock;

// Instrumented builds (AddressSanitizer, ThreadSanitizer) run every thread
// start and every allocation many times slower, so they soak 1,000 tasks
// instead of 10,000 and 200 room list requests instead of 1,000; their memory
// is checked by the sanitizer itself (its quarantine makes the resident set
// meaningless as a leak measure, so the bound is not asserted there).
constexpr bool kSanitized = SHD_SOAK_SANITIZED != 0;
constexpr size_t kSoakTasks = kSanitized ? 1000 : 10000;
constexpr size_t kWarmUpTasks = 200;
// The room user list service answers one request per manager and 500 ms
// tick, so a thousand requests through one manager would take over eight
// minutes. Twenty-five managers, pumped together on this thread, with forty
// requests each (at most five pending per manager) take about twenty seconds;
// more managers would start more requests at once than this 2-core machine
// serves within the receive time-outs of a test running beside this one.
// Instrumented builds keep fewer requests in flight: ten managers with twenty
// requests each.
constexpr size_t kManagers = kSanitized ? 10 : 25;
constexpr size_t kRequestsPerManager = kSanitized ? 20 : 40;
constexpr size_t kWarmUpRequestsPerManager = 5;
// Every tenth manager talks to a port that refuses connections.
constexpr size_t kRefusingEvery = 10;

constexpr DWORD kConnectTimeoutMs = 2000;
// The one name the soak looks up, through the resolver seam.
constexpr const char* kSoakHost = "soakhost.test";
// Short for the downloader, so that the silent rows hold a slot only briefly,
// yet long enough that a thread kept waiting for the CPU by a test running
// beside this one is not taken for a silent server. The room list soak starts
// up to 125 requests at once, which can keep a thread waiting longer than
// that: its answers come one per tick anyway, so a longer time-out costs it
// little. The dribbling rows pause far less than either between bytes and
// take longer than it in all. Instrumented builds run several times slower
// and get longer ones.
constexpr DWORD kTaskReceiveTimeoutMs = kSanitized ? 1000 : 500;
constexpr DWORD kRoomReceiveTimeoutMs = kSanitized ? 10000 : 5000;
constexpr SIZE_T kResidentGrowthBound = 8u * 1024 * 1024;

using shdtest::Wide;

// Free pages are handed back first, so that the reading counts memory in use
// (see SoakTest::SetUp for the allocator's settings).
SIZE_T ResidentBytes()
{
    malloc_trim(0);
    PROCESS_MEMORY_COUNTERS pmc = {};
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    EXPECT_TRUE(GetProcessMemoryInfo(hProcess, &pmc, sizeof(pmc)));
    CloseHandle(hProcess);
    return pmc.WorkingSetSize;
}

long long Growth(SIZE_T before, SIZE_T after)
{
    return static_cast<long long>(after) - static_cast<long long>(before);
}

// ---------------------------------------------------------------- the faults

enum Kind {
    kOk,
    kNoListedHeader,
    kRedirect,
    kDribble,
    kSilent,
    kHalfStatusLine,
    kReset,
    kNotHttp,
    kHugeLine,
    kManyLines,
    kOverBound,
    kBadUtf8,
    // Client side only: the server never sees these.
    kRefused,
    kUnresolved,
    kNoScheme,
    kHostTooLong,
    kPathTooLong,
    kKindCount
};

struct KindInfo {
    const char* pszName;
    unsigned uTaskWeight;  // per mille of the downloader soak
    unsigned uRoomWeight;  // per cent of the room list soak (server rows only)
    bool bSuccess;
    const wchar_t* pszBox;  // null: no box
};

// The slow rows (silent, dribble) are weighted lightly: each holds one of
// the five slots for a receive time-out or more.
const std::array<KindInfo, kKindCount> kKinds = {{
    {"ok", 270, 40, true, nullptr},
    {"no listed header", 40, 5, false, nullptr},
    {"redirect", 80, 10, true, nullptr},
    {"dribble", 5, 3, true, nullptr},
    {"silent", 5, 3, false, L"HttpSendRequest ErrorCode:12002"},
    {"half a status line", 60, 8, false, L"HttpSendRequest ErrorCode:12030"},
    {"reset in the headers", 60, 8, false, L"HttpSendRequest ErrorCode:12030"},
    {"not HTTP", 60, 8, false, L"HttpSendRequest ErrorCode:12152"},
    {"200 KB header line", 30, 3, false, L"HttpSendRequest ErrorCode:12152"},
    {"10,000 header lines", 30, 3, true, nullptr},
    {"header block over the bound", 30, 3, false, L"HttpSendRequest ErrorCode:12152"},
    {"invalid UTF-8", 70, 6, true, nullptr},
    {"refused", 80, 0, false, L"HttpSendRequest ErrorCode:12029"},
    {"unresolved", 60, 0, false, L"HttpSendRequest ErrorCode:12007"},
    {"no scheme", 40, 0, false, L"InternetCrackUrl ErrorCode:12006"},
    {"host over 255", 40, 0, false, L"InternetCrackUrl ErrorCode:122"},
    {"path over 255", 40, 0, false, L"InternetCrackUrl ErrorCode:122"},
}};

const std::string kStatus = "HTTP/1.1 200 OK\r\n";
// Bad bytes first: the first occurrence of a header is the one captured.
const std::string kBadNicks = "al\xFFice\"b\xE5\xB0ob\"\xC0\xAF";
const std::wstring kBadNicksDecoded = L"al\uFFFDice\"b\uFFFDob\"\uFFFD\uFFFD";

std::string HeaderLines(int nLines)
{
    std::string lines;
    for (int i = 0; i < nLines; ++i) {
        lines += "X-Line-" + std::to_string(100000 + i) + ": v\r\n";
    }
    return lines;
}

// Made before any test starts: built on a server thread the first time they
// are needed, they would hold up that answer, under a sanitizer beyond the
// receive time-out.
const std::string kManyLinesBlock = HeaderLines(10000);  // about 170 KB
const std::string kOverBoundBlock = HeaderLines(20000);  // about 340 KB
const std::string kHugeLineText = "X-Huge: " + std::string(200 * 1024, 'h') + "\r\n";

std::string Lines(const shdtest::Headers& headers)
{
    std::string text;
    for (const auto& header : headers) {
        text += header.first + ": " + header.second + "\r\n";
    }
    return text;
}

// What the server sends for a row. answer: the listed headers of a good
// answer; redirectTo: where the redirect row points.
Reply ServerReply(Kind kind, const shdtest::Headers& answer, const std::string& redirectTo, DWORD dwReceiveTimeoutMs)
{
    switch (kind) {
    case kOk:
        return Reply::Http(200, answer);
    case kNoListedHeader:
        return Reply::Http(200, {{"X-Other", "1"}});
    case kRedirect:
        return Reply::Http(302, {{"Location", redirectTo}, {"Result-Num", "from-302"}});
    case kDribble: {
        const std::string head = kStatus + Lines(answer) + "\r\n";
        const auto perByte = std::chrono::milliseconds(dwReceiveTimeoutMs * 6 / 5 / head.size() + 1);
        return Reply().Dribble(head, perByte);
    }
    case kSilent:
        return Reply().Silence();
    case kHalfStatusLine:
        return Reply::Raw("HTTP/1.1 2");
    case kReset:
        return Reply().Send(kStatus + Lines(answer)).Reset();
    case kNotHttp:
        return Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n" + Lines(answer) + "\r\n");
    case kHugeLine:
        return Reply::Raw(kStatus + kHugeLineText + Lines(answer) + "\r\n");
    case kManyLines:
        return Reply::Raw(kStatus + kManyLinesBlock + Lines(answer) + "\r\n");
    case kOverBound:
        return Reply::Raw(kStatus + kOverBoundBlock + Lines(answer) + "\r\n");
    case kBadUtf8:
        return Reply::Raw(kStatus + "Result-Nick-List: " + kBadNicks + "\r\n" + Lines(answer) + "\r\n");
    default:
        ADD_FAILURE() << "no server reply for " << kKinds[kind].pszName;
        return Reply::Raw("");
    }
}

class SoakTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The resident set is to show memory that the code keeps, not pages
        // that the allocator keeps for later. Left alone, glibc gives many of
        // the hundreds of short-lived threads an arena of its own, keeps the
        // free top of each arena out of malloc_trim's reach, and raises its
        // mmap threshold after the server's first 340 KB reply so that such
        // replies stay behind in the arenas: several MiB that depend only on
        // which threads met which arena. One arena and a fixed threshold make
        // the reading steady.
        mallopt(M_ARENA_MAX, 1);
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        port::SetHttpSettings({kConnectTimeoutMs, kTaskReceiveTimeoutMs});
        // No name goes to the system resolver: kSoakHost is loopback unless
        // look-ups are made to fail; no other name is used ("localhost" would
        // not reach the resolver at all).
        port::testhooks::SetResolver([this](const std::string& name) -> std::optional<std::uint32_t> {
            if (name == kSoakHost && !m_bFailLookUps) {
                return htonl(INADDR_LOOPBACK);
            }
            return std::nullopt;
        });
    }
    void TearDown() override
    {
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
        port::testhooks::SetResolver({});
        port::SetHttpSettings({});
    }

    std::atomic<bool> m_bFailLookUps{false};
    // Counts only: a list of every box would grow the resident set under test.
    shdtest::CMessageBoxRecorder m_boxes{shdtest::CMessageBoxRecorder::EEcho::Silent,
                                         {},
                                         shdtest::CMessageBoxRecorder::EKeep::CountsOnly};
};

// ---------------------------------------------------------------- downloader

// Drives one downloader: five tasks in flight, each completion checked
// against the row its task was given.
class CTaskSoak {
public:
    explicit CTaskSoak(std::uint32_t uSeed) : m_rng(uSeed)
    {
        std::vector<double> weights;
        weights.reserve(std::size(kKinds));
        for (const KindInfo& info : kKinds) {
            weights.push_back(info.uTaskWeight);
        }
        m_pick = std::discrete_distribution<int>(weights.begin(), weights.end());
        for (const wchar_t* pszName : g_szQueryName) {
            m_dl.AddQueryName(pszName);
        }
        // Only the count: a log of every request would grow with the run.
        m_server.KeepRequests(false);
        m_server.SetHandler([](const shdtest::Request& request) {
            // "/<kind>?n=<serial>"; the serial comes back as the value of
            // Result-Num, so that a value stored under the wrong task shows.
            const std::size_t query = request.target.find("?n=");
            const int kind = std::atoi(request.target.c_str() + 1);
            const std::string serial = query == std::string::npos ? "" : request.target.substr(query + 3);
            if (request.target.compare(0, 7, "/final?") == 0) {
                return Reply::Http(200, {{"Result-Num", serial}});
            }
            return ServerReply(static_cast<Kind>(kind), {{"Result-Num", serial}}, "/final?n=" + serial,
                               kTaskReceiveTimeoutMs);
        });
    }

    // Starts nTasks tasks, five at a time, and collects every one of them.
    void Run(size_t nTasks)
    {
        size_t nStarted = 0;
        while ((nStarted < nTasks || !m_mapOutstanding.empty()) && !testing::Test::HasFailure()) {
            while (nStarted < nTasks && m_mapOutstanding.size() < 5 && !testing::Test::HasFailure()) {
                Start();
                ++nStarted;
            }
            if (m_mapOutstanding.size() == 5 && nStarted % 250 == 0 && m_nLimitChecks < nStarted / 250) {
                ++m_nLimitChecks;
                ASSERT_EQ(m_dl.AddTask(L"http://127.0.0.1:1/"), 0u) << "a sixth task was accepted";
            }

            BOOL bSuccess = 2;
            const DWORD dwTaskIndex = m_dl.GetFinishedTask(bSuccess);
            if (dwTaskIndex == 0) {
                ASSERT_TRUE(m_dl.WaitFinishedTask(20000)) << "no completion for 20 s";
                continue;
            }
            Check(dwTaskIndex, bSuccess);
        }
    }

    void ExpectNothingLeft()
    {
        // No stray completion comes after the last one: with every worker
        // gone, none can be queued any more.
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
        BOOL bSuccess = FALSE;
        EXPECT_EQ(m_dl.GetFinishedTask(bSuccess), 0u);
        EXPECT_TRUE(m_mapOutstanding.empty());
        EXPECT_EQ(m_nCompleted, m_nIssued);
        EXPECT_TRUE(CDownloaderTestPeer::HInternetIndex(m_dl).empty());
        EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(m_dl).empty());
        // One request a task that reaches the server, one more for each
        // redirect: nothing is retried.
        EXPECT_EQ(m_server.RequestCount(), m_nExpectedRequests);
    }

    std::map<std::wstring, size_t> ExpectedBoxes() const
    {
        std::map<std::wstring, size_t> expected;
        for (size_t kind = 0; kind < kKindCount; ++kind) {
            if (kKinds[kind].pszBox && m_arrIssued[kind] > 0) {
                expected[std::wstring(L"Error: ") + kKinds[kind].pszBox] += m_arrIssued[kind];
            }
        }
        return expected;
    }

    void Print(const char* pszWhat) const
    {
        std::printf("%s: %zu tasks with the warm-up:", pszWhat, m_nIssued);
        for (size_t kind = 0; kind < kKindCount; ++kind) {
            std::printf(" %s %zu%s", kKinds[kind].pszName, m_arrIssued[kind], kind + 1 < kKindCount ? "," : "\n");
        }
    }

private:
    struct Pending {
        Kind kind;
        std::wstring strSerial;
    };

    std::wstring UrlFor(Kind kind, const std::string& serial) const
    {
        const std::string target = "/" + std::to_string(kind) + "?n=" + serial;
        switch (kind) {
        case kRefused:
            return Wide("http://127.0.0.1:" + std::to_string(m_refusing.Port()) + target);
        case kUnresolved:
            // Look-ups fail for the whole run. Were the name looked up
            // anywhere but the seam, the refused connection would show
            // 12029 instead.
            return Wide("http://" + std::string(kSoakHost) + ":" + std::to_string(m_refusing.Port()) + target);
        case kNoScheme:
            return L"no-scheme/at/all";
        case kHostTooLong:
            return L"http://" + std::wstring(256, L'h') + L"/";
        case kPathTooLong:
            return Wide(m_server.Url("/" + std::string(255, 'p')));
        default:
            return Wide(m_server.Url(target));
        }
    }

    void Start()
    {
        const Kind kind = static_cast<Kind>(m_pick(m_rng));
        const std::string serial = std::to_string(++m_uSerial);
        const DWORD dwTaskIndex = m_dl.AddTask(UrlFor(kind, serial).c_str());
        ASSERT_NE(dwTaskIndex, 0u) << "task refused with " << m_mapOutstanding.size() << " in flight";
        // Indices come back only once collected.
        ASSERT_EQ(m_mapOutstanding.count(dwTaskIndex), 0u) << "index " << dwTaskIndex << " handed out twice";
        m_mapOutstanding[dwTaskIndex] = Pending{kind, Wide(serial)};
        ++m_nIssued;
        ++m_arrIssued[kind];
        if (kind < kRefused) {
            m_nExpectedRequests += kind == kRedirect ? 2 : 1;
        }
    }

    void Check(DWORD dwTaskIndex, BOOL bSuccess)
    {
        const auto it = m_mapOutstanding.find(dwTaskIndex);
        ASSERT_NE(it, m_mapOutstanding.end()) << "completion for index " << dwTaskIndex << " that is not outstanding";
        const Pending pending = it->second;
        m_mapOutstanding.erase(it);
        ++m_nCompleted;

        const KindInfo& info = kKinds[pending.kind];
        SCOPED_TRACE(testing::Message() << info.pszName << " task, serial "
                                        << std::string(pending.strSerial.begin(), pending.strSerial.end()));
        EXPECT_EQ(bSuccess, info.bSuccess ? TRUE : FALSE);
        EXPECT_EQ(m_dl.GetResult(dwTaskIndex, L"Result-Num"), info.bSuccess ? pending.strSerial : L"");
        if (pending.kind == kBadUtf8) {
            EXPECT_EQ(m_dl.GetResult(dwTaskIndex, L"Result-Nick-List"), kBadNicksDecoded);
        }
        m_dl.RemoveResult(dwTaskIndex);
    }

    CSimpleHttpDownloader m_dl;
    shdtest::ScriptedHttpServer m_server;
    shdtest::RefusingPort m_refusing;
    std::mt19937 m_rng;
    std::discrete_distribution<int> m_pick;
    std::map<DWORD, Pending> m_mapOutstanding;
    unsigned m_uSerial = 0;
    size_t m_nIssued = 0;
    size_t m_nCompleted = 0;
    size_t m_nExpectedRequests = 0;
    size_t m_nLimitChecks = 0;
    std::array<size_t, kKindCount> m_arrIssued = {};
};

TEST_F(SoakTest, DownloaderAtItsLimitCompletesEveryTaskOnceAndKeepsItsSize)
{
    // Every other row names its server by number.
    m_bFailLookUps = true;
    CTaskSoak soak(20240611u);

    // The warm-up brings the allocator, the thread stacks and libcurl to
    // their working size; growth is measured from there.
    soak.Run(kWarmUpTasks);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
    const SIZE_T rssBefore = ResidentBytes();

    const auto start = Clock::now();
    soak.Run(kSoakTasks);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_FALSE(HasFailure());
    soak.ExpectNothingLeft();
    const SIZE_T rssAfter = ResidentBytes();

    soak.Print("downloader soak");
    std::printf(
        "downloader soak: %zu tasks in %lld ms; resident set %zu KiB after warm-up, %zu KiB after, growth %lld KiB "
        "(bound %zu KiB%s)\n",
        kSoakTasks, static_cast<long long>(elapsed.count()), rssBefore / 1024, rssAfter / 1024,
        Growth(rssBefore, rssAfter) / 1024, kResidentGrowthBound / 1024,
        kSanitized ? ", not asserted under a sanitizer" : "");
    EXPECT_EQ(m_boxes.Counts(), soak.ExpectedBoxes());
    if (!kSanitized) {
        EXPECT_LE(Growth(rssBefore, rssAfter), static_cast<long long>(kResidentGrowthBound));
    }
}

// ---------------------------------------------------------------- room list

// One requester per request, so that "exactly once" is counted per request.
// The count starts with the test's own reference: back at 1 means every
// reference taken was given back.
class CCountingSink final : public shdtest::CFakeCallbackSink {
public:
    explicit CCountingSink(size_t* pnAnswered) : m_pnAnswered(pnAnswered) {}

    HRESULT OnCallback(LONG nCode, IZRData* pData) override
    {
        ++m_nCalls;
        m_nCode = nCode;
        if (nCode == ROOMLIST_CB_RESULT && pData) {
            // Every good answer of the mix carries the same room of three.
            DWORD dwNum = 0;
            DWORD dwUsers = 0;
            pData->GetDWord(CZRBSTR(L"Result-Num"), &dwNum);
            IZRData* pArray = nullptr;
            pData->GetArray(CZRBSTR(L"Result_UseList"), &pArray);
            if (pArray) {
                pArray->GetCount(&dwUsers);
                pArray->Release();
            }
            m_bRecordAsExpected = dwNum == 3 && dwUsers == 3;
        } else {
            m_bRecordAsExpected = nCode == ROOMLIST_CB_FAILED && !pData;
        }
        ++*m_pnAnswered;
        return 0;
    }

    int m_nCalls = 0;
    LONG m_nCode = 0;
    bool m_bRecordAsExpected = false;
    bool m_bAccepted = false;

private:
    size_t* m_pnAnswered;
};

struct RoomSlot {
    std::unique_ptr<CSimpleHttpDownloaderMgr> spMgr;
    bool bSixthTried = false;
    size_t nAccepted = 0;
    size_t nAnswered = 0;
};

TEST_F(SoakTest, RoomListServiceAnswersEveryAcceptedRequestOnce)
{
    port::SetHttpSettings({kConnectTimeoutMs, kRoomReceiveTimeoutMs});
    shdtest::RefusingPort refusing;
    std::mutex mutex;
    std::mt19937 rng(7031u);
    std::vector<double> weights;
    weights.reserve(std::size(kKinds));
    for (const KindInfo& info : kKinds) {
        weights.push_back(info.uRoomWeight);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::array<size_t, kKindCount> arrServed = {};
    const shdtest::Headers room = shdtest::RoomListHeaders();
    // After everything its handler uses, so that it goes first.
    shdtest::ScriptedHttpServer server;
    server.KeepRequests(false);
    server.SetHandler([&](const shdtest::Request& request) {
        if (request.target == "/final") {
            return Reply::Http(200, room);
        }
        Kind kind;
        {
            std::lock_guard<std::mutex> lock(mutex);
            kind = static_cast<Kind>(pick(rng));
            ++arrServed[kind];
        }
        return ServerReply(kind, room, "/final", kRoomReceiveTimeoutMs);
    });

    std::deque<CCountingSink> sinks;  // stable addresses
    std::vector<RoomSlot> slots(kManagers);
    auto query = [&](RoomSlot& slot) {
        sinks.emplace_back(&slot.nAnswered);
        CCountingSink& sink = sinks.back();
        sink.m_bAccepted = slot.spMgr->QueryRoomUserList(&sink) == S_OK;
        return sink.m_bAccepted;
    };

    // Every kRefusingEvery-th manager talks to the refusing port.
    for (size_t i = 0; i < kManagers; i += kRefusingEvery) {
        slots[i].spMgr = std::make_unique<CSimpleHttpDownloaderMgr>(
            CProxyServer{kSoakHost, std::to_string(refusing.Port())});
        ASSERT_TRUE(query(slots[i]));
        ++slots[i].nAccepted;
    }
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
    for (RoomSlot& slot : slots) {
        if (!slot.spMgr) {
            slot.spMgr = std::make_unique<CSimpleHttpDownloaderMgr>(
                CProxyServer{kSoakHost, std::to_string(server.Port())});
        }
    }

    // A request while the name does not resolve is refused and never answered.
    m_bFailLookUps = true;
    EXPECT_FALSE(query(slots[1]));
    m_bFailLookUps = false;

    // Keeps every manager at five pending until it has nQuota accepted; the
    // first time a manager holds five, a sixth is refused.
    size_t nQuota = 0;
    auto refill = [&] {
        for (RoomSlot& slot : slots) {
            while (slot.nAccepted < nQuota && slot.nAccepted - slot.nAnswered < 5) {
                if (!query(slot)) {
                    ADD_FAILURE() << "request refused with " << slot.nAccepted - slot.nAnswered << " pending";
                    return;
                }
                ++slot.nAccepted;
            }
            if (!slot.bSixthTried && slot.nAccepted - slot.nAnswered == 5) {
                slot.bSixthTried = true;
                EXPECT_FALSE(query(slot)) << "a sixth request was accepted";
            }
        }
    };
    auto allAnswered = [&] {
        for (const RoomSlot& slot : slots) {
            if (slot.nAccepted < nQuota || slot.nAnswered < slot.nAccepted) {
                return false;
            }
        }
        return true;
    };

    // Pumps this thread's messages, where the managers' ticks arrive, until
    // every manager has its quota accepted and answered.
    auto run = [&](size_t nPerManager, std::chrono::seconds limit) {
        nQuota += nPerManager;
        const auto start = Clock::now();
        refill();
        // A quiet timer of its own keeps GetMessageW from blocking past the
        // limit should the service's timers be gone too early.
        const UINT_PTR guard = SetTimer(nullptr, 0, 100, nullptr);
        while (!allAnswered() && !HasFailure() && Clock::now() - start < limit) {
            MSG msg{};
            if (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            refill();
        }
        KillTimer(nullptr, guard);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };

    // The warm-up (five requests a manager, all at once) brings the allocator
    // and the thread stacks to their working size. The performance recorder
    // keeps its most recent records only, a bounded log that fills during the
    // run: it is emptied before each reading.
    run(kWarmUpRequestsPerManager, 30s);
    ASSERT_TRUE(allAnswered()) << "the warm-up was not answered in time";
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
    Util::Test::ClearPerfRecords();
    const SIZE_T rssBefore = ResidentBytes();

    const auto elapsed = run(kRequestsPerManager, 60s);
    ASSERT_TRUE(allAnswered()) << "not every accepted request was answered in time";
    // With nothing pending, no manager polls any more.
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));
    Util::Test::ClearPerfRecords();
    const SIZE_T rssAfter = ResidentBytes();

    slots.clear();
    EXPECT_TRUE(port::WaitForWorkerThreads(20000));

    size_t nAccepted = 0;
    size_t nResults = 0;
    size_t nFailed = 0;
    size_t nRefusing = 0;
    for (const CCountingSink& sink : sinks) {
        EXPECT_EQ(sink.m_nCalls, sink.m_bAccepted ? 1 : 0);
        EXPECT_EQ(sink.m_lRef, 1);
        if (sink.m_nCalls == 1) {
            EXPECT_TRUE(sink.m_bRecordAsExpected) << "code " << sink.m_nCode;
        }
        nAccepted += sink.m_bAccepted ? 1 : 0;
        nResults += sink.m_nCalls == 1 && sink.m_nCode == ROOMLIST_CB_RESULT ? 1 : 0;
        nFailed += sink.m_nCalls == 1 && sink.m_nCode == ROOMLIST_CB_FAILED ? 1 : 0;
    }
    for (size_t i = 0; i < kManagers; i += kRefusingEvery) {
        nRefusing += nQuota;
    }
    EXPECT_EQ(nAccepted, kManagers * nQuota);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);

    // Outcomes by the rows the server drew.
    size_t nServedGood = 0;
    size_t nServedBad = 0;
    std::map<std::wstring, size_t> expectedBoxes;
    if (nRefusing > 0) {
        expectedBoxes[L"Error: HttpSendRequest ErrorCode:12029"] = nRefusing;
    }
    std::printf(
        "room list soak: %zu managers x %zu requests in %lld ms (after %zu each to warm up); resident set "
        "%zu KiB after warm-up, %zu KiB after, growth %lld KiB (bound %zu KiB%s)\n",
        kManagers, kRequestsPerManager, static_cast<long long>(elapsed.count()), kWarmUpRequestsPerManager,
        rssBefore / 1024, rssAfter / 1024, Growth(rssBefore, rssAfter) / 1024, kResidentGrowthBound / 1024,
        kSanitized ? ", not asserted under a sanitizer" : "");
    std::printf("room list soak: served in all:");
    for (size_t kind = 0; kind < kRefused; ++kind) {
        (kKinds[kind].bSuccess ? nServedGood : nServedBad) += arrServed[kind];
        if (kKinds[kind].pszBox && arrServed[kind] > 0) {
            expectedBoxes[std::wstring(L"Error: ") + kKinds[kind].pszBox] += arrServed[kind];
        }
        std::printf(" %s %zu,", kKinds[kind].pszName, arrServed[kind]);
    }
    std::printf(" refused %zu\n", nRefusing);
    EXPECT_EQ(nResults, nServedGood);
    EXPECT_EQ(nFailed, nServedBad + nRefusing);
    EXPECT_EQ(m_boxes.Counts(), expectedBoxes);
    if (!kSanitized) {
        EXPECT_LE(Growth(rssBefore, rssAfter), static_cast<long long>(kResidentGrowthBound));
    }
}

}  // namespace
