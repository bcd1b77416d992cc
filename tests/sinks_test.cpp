// The callback sinks, their holders and the transactions they record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ICallback.h"
#include "ITimer.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/message.h"

// ---------------------------------------------------------------- freed-object watch

// Replaced global allocation (malloc and free underneath, so that sanitizers
// see matching pairs): tells whether one watched object was freed.
namespace {
// The one address being watched. Neither this nor the flag is atomic, so the watched object should
// be released on the test's own thread.
void* volatile g_pWatched = nullptr;
volatile bool g_bWatchedFreed = false;

// Runs before the memory goes back to free and compares addresses without reading the object. The
// null check keeps deleting a null pointer from counting as a hit while nothing is watched.
void NoteFree(void* p)
{
    if (p != nullptr && p == g_pWatched) {
        g_bWatchedFreed = true;
    }
}

// Starts a new watch and forgets the last result, so it belongs after the object is created and
// before the release under test. Passing null ends the watch.
void Watch(void* p)
{
    g_pWatched = p;
    g_bWatchedFreed = false;
}
}  // namespace

void* operator new(std::size_t size)
{
    // malloc may answer a request for 0 bytes with null, which would look like exhausted memory
    // here. Asking for 1 byte instead keeps the promise that operator new returns a usable pointer
    // or throws.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    NoteFree(p);
    std::free(p);
}

// The compiler may choose this sized form when it knows the object's size. Both forms note the
// address, so the watch works whichever is called.
void operator delete(void* p, std::size_t) noexcept
{
    NoteFree(p);
    std::free(p);
}

// ---------------------------------------------------------------- hosts

// Hosts under the names of the system's two real hosts, so that the function
// texts can be checked as they will read.
class SHDMgrMultiTestCases {
public:
    // Both holders receive the host while it is still being built, before the vectors below them
    // exist. The functions are bound in the body, once every member is ready.
    SHDMgrMultiTestCases() : m_spRoomListCallback(this), m_spCountCallback(this)
    {
        m_spRoomListCallback->SetCallback(&SHDMgrMultiTestCases::OnRoomUserList);
        m_spCountCallback->SetCallback(&SHDMgrMultiTestCases::OnDownloadFinished);
    }

    // Unbinds both functions before any member is destroyed. A sink can outlive this host when
    // someone else holds a reference, and a call through it must not reach vectors that are
    // already gone.
    ~SHDMgrMultiTestCases()
    {
        m_spRoomListCallback->ClearCallback();
        m_spCountCallback->ClearCallback();
    }

    HRESULT OnRoomUserList(LONG nCode, IZRData* pData)
    {
        m_vecCodes.push_back(nCode);
        // Kept as a bare pointer for comparison, with no reference added, so it says nothing about
        // whether the object is still alive.
        m_vecData.push_back(pData);
        // Counts the records while the call is still running. A value of 1 shows that the begin
        // record exists and the end record does not yet.
        m_nRecordsSeenInCall = Util::Test::GetPerfRecords().size();
        // Thrown after the arguments are noted, so a test can still see that the call arrived.
        if (m_bThrow) {
            throw std::runtime_error("host failed");
        }
        return m_hrResult;
    }

    // Writes to the same code list as OnRoomUserList but leaves the data pointer and record count
    // alone.
    HRESULT OnDownloadFinished(LONG nCode, IZRData*)
    {
        m_vecCodes.push_back(nCode);
        return S_OK;
    }

    CZRCallbackPtr<SHDMgrMultiTestCases> m_spRoomListCallback;
    CZRCallbackPtr<SHDMgrMultiTestCases> m_spCountCallback;
    std::vector<LONG> m_vecCodes;
    std::vector<IZRData*> m_vecData;
    size_t m_nRecordsSeenInCall = 0;
    bool m_bThrow = false;
    HRESULT m_hrResult = S_OK;
};

// A timer host that keeps the id of each tick. It can be ticked directly through its sink or by
// the timer service, and it takes itself off the service from within a tick.
class CSimpleHttpDownloaderMgr {
public:
    CSimpleHttpDownloaderMgr() : m_spTimer(this) { m_spTimer->SetCallback(&CSimpleHttpDownloaderMgr::OnPollTimer); }

    ~CSimpleHttpDownloaderMgr()
    {
        // The service holds its own reference to the sink while the timer is set, so the timer is
        // erased before the function is unbound. This also runs when the third tick has already
        // erased it, or when no timer was ever set.
        ZRTimer::EraseTimerCallback(m_spTimer.GetInterface(), 0);
        m_spTimer->ClearCallback();
    }

    // Stops its own timer after the third tick, as the room list service
    // does when its last request is answered.
    HRESULT OnPollTimer(UINT nTimerId)
    {
        m_vecTicks.push_back(nTimerId);
        // Compares with exactly 3, so the erase happens once. It takes place inside the service's
        // own call to this function.
        if (m_vecTicks.size() == 3) {
            ZRTimer::EraseTimerCallback(m_spTimer.GetInterface(), 0);
        }
        return S_OK;
    }

    CZRTimerCallbackPtr<CSimpleHttpDownloaderMgr> m_spTimer;
    std::vector<UINT> m_vecTicks;
};

// A host whose functions have identical code, two of them virtual.
class CTwinHost {
public:
    virtual ~CTwinHost() = default;
    // Under the Itanium C++ ABI a pointer to a virtual member function holds a place in the
    // virtual table, not a code address. First and Second therefore test naming in a different way
    // from Third and Fourth.
    virtual HRESULT First(LONG, IZRData*) { return S_OK; }
    virtual HRESULT Second(LONG, IZRData*) { return S_OK; }
    HRESULT Third(LONG, IZRData*) { return S_OK; }
    HRESULT Fourth(LONG, IZRData*) { return S_OK; }
};

namespace {

// Compared as text with the file name in each record and assertion. They carry no extension, and
// the line numbers used beside them in the tests are exact too.
const wchar_t* const kCallbackPath = L"source\\common\\include\\ICallback";
const wchar_t* const kTimerPath = L"source\\common\\include\\ITimer";
const wchar_t* const kHolderPath = L"source\\common\\include\\ComSinkPtr";

// Copies character by character with no conversion, which is enough for the ASCII names in the
// records.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Reads the count by taking a reference and giving it back: a count of 1 goes to 2, and Release
// returns 1. The caller must hold a reference, or the Release here would be the last one.
ULONG RefCount(IUnknown* pUnknown)
{
    pUnknown->AddRef();
    return pUnknown->Release();
}

// Records and the assertion observer belong to the process, not to a test, so they are cleared on
// both sides of each test. The observer captures this fixture and has to be removed before the
// fixture is destroyed.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Util::Test::ClearPerfRecords();
        Util::Test::SetAssertObserver(
            [this](const Util::Test::AssertRecord& record) { m_vecAsserts.push_back(record); });
    }
    void TearDown() override
    {
        Util::Test::SetAssertObserver(nullptr);
        Util::Test::ClearPerfRecords();
    }

    std::vector<Util::Test::AssertRecord> m_vecAsserts;
};

// The transaction name of one record pair, with its suffix taken off.
std::wstring NameOf(const Util::Test::PerfRecord& record)
{
    // The begin flag decides which ending is expected. "X.Begin" and "X.End" both come back as
    // "X", which lets the two halves of a pair be compared.
    const std::wstring strSuffix = record.begin ? L".Begin" : L".End";
    EXPECT_GE(record.text.size(), strSuffix.size());
    EXPECT_EQ(strSuffix, record.text.substr(record.text.size() - strSuffix.size()));
    return record.text.substr(0, record.text.size() - strSuffix.size());
}

// One begin and one end record of one call, alike but for what must differ.
void ExpectOneTransaction(const std::wstring& strPath, int nLine, const std::wstring& strFunction,
                          const std::string& strNamePattern)
{
    std::vector<Util::Test::PerfRecord> vecRecords = Util::Test::GetPerfRecords();
    // A fatal failure here leaves this helper but not the test that called it. It keeps the two
    // element accesses below in range.
    ASSERT_EQ(2u, vecRecords.size());
    const Util::Test::PerfRecord& begin = vecRecords[0];
    const Util::Test::PerfRecord& end = vecRecords[1];
    EXPECT_TRUE(begin.begin);
    EXPECT_FALSE(end.begin);
    for (const Util::Test::PerfRecord* pRecord : {&begin, &end}) {
        EXPECT_EQ(strPath, pRecord->file);
        EXPECT_EQ(nLine, pRecord->line);
        EXPECT_EQ(2, pRecord->level);
        EXPECT_EQ(strFunction, pRecord->function);
    }
    EXPECT_NE(0, begin.handle);
    EXPECT_EQ(begin.handle, end.handle);  // the end carries what the begin returned
    // Checked for the end record alone.
    EXPECT_EQ(50, end.threshold);
    EXPECT_EQ(NameOf(begin), NameOf(end));
    EXPECT_THAT(Narrow(NameOf(begin)), shdtest::MatchesRegex(strNamePattern));
}

#if defined(__GXX_ABI_VERSION) && defined(__x86_64__)
// The hexadecimal code address in a transaction name.
std::string AddressOf(const std::wstring& strName)
{
    std::string strNarrow = Narrow(strName);
    size_t nAt = strNarrow.find("<Addr-0x");
    size_t nEnd = strNarrow.rfind('>');
    if (nAt == std::string::npos || nEnd == std::string::npos || nEnd < nAt) {
        return "";
    }
    // The marker "<Addr-0x" is 8 characters long. In "*.COMSINK-OnCallback<Addr-0x4f2a>" it starts
    // at 20 and the closing bracket is at 32, so the result is the 32 - 20 - 8 = 4 characters
    // "4f2a". A name without the marker gives an empty string.
    return strNarrow.substr(nAt + 8, nEnd - nAt - 8);
}
#endif

// ---------------------------------------------------------------- forwarding

TEST_F(SinkTest, OnlyABoundSinkForwardsAndRecords)
{
    bool bHolderGone = false;
    IZRCallback* pKept = nullptr;
    {
        SHDMgrMultiTestCases host;
        CZRCallbackPtr<SHDMgrMultiTestCases> spFresh(&host);  // created: host, no function
        EXPECT_EQ(&host, spFresh->GetHost());
        // With a host but no function the sink answers S_OK and writes no record, which the later
        // count of 2 relies on.
        EXPECT_EQ(S_OK, spFresh.GetInterface()->OnCallback(-2, nullptr));

        // Bound: the values pass through unchanged and the host's result comes back.
        IZRData* pData = nullptr;
        ASSERT_EQ(S_OK, Util::Data::CreateZRData(&pData));
        // A failure code, so it cannot be confused with the S_OK that an unbound sink returns. The
        // cast is needed because the value does not fit a signed 32-bit number as written.
        host.m_hrResult = static_cast<HRESULT>(0x80001234u);
        EXPECT_EQ(host.m_hrResult, host.m_spRoomListCallback.GetInterface()->OnCallback(-3, pData));
        EXPECT_THAT(host.m_vecCodes, ::testing::ElementsAre(-3));
        EXPECT_THAT(host.m_vecData, ::testing::ElementsAre(pData));
        EXPECT_EQ(1u, host.m_nRecordsSeenInCall);  // begun before the call, ended after it
        EXPECT_EQ(2u, Util::Test::GetPerfRecords().size());
        // Gives back the reference from CreateZRData, after the pointer has been compared.
        pData->Release();

        // Cleared: the host stays, nothing is called.
        host.m_spRoomListCallback->ClearCallback();
        EXPECT_EQ(&host, host.m_spRoomListCallback->GetHost());
        EXPECT_EQ(S_OK, host.m_spRoomListCallback.GetInterface()->OnCallback(-2, nullptr));

        // Someone else keeps the other sink past the host's life.
        pKept = host.m_spCountCallback.GetInterface();
        // Without this reference the holder would free the sink at the end of the block, and pKept
        // would point at released memory.
        pKept->AddRef();
        bHolderGone = true;
    }
    ASSERT_TRUE(bHolderGone);
    // Detached: no host, no function, no call, no record.
    auto* pSink = static_cast<CZRCallback<SHDMgrMultiTestCases>*>(pKept);
    EXPECT_EQ(nullptr, pSink->GetHost());
    EXPECT_EQ(nullptr, pSink->m_pfnCallback);
    EXPECT_EQ(S_OK, pKept->OnCallback(-2, nullptr));
    // Still the two records of the one bound call: neither the cleared sink nor the detached one
    // added any.
    EXPECT_EQ(2u, Util::Test::GetPerfRecords().size());
    // The holder's reference went with the host, so this is the last one. The sink is gone
    // afterwards and neither pointer may be used.
    EXPECT_EQ(0u, pKept->Release());
    EXPECT_TRUE(m_vecAsserts.empty());
}

TEST_F(SinkTest, CallbackSinkRecordsOneTransactionPerCall)
{
    SHDMgrMultiTestCases host;
    host.m_spRoomListCallback.GetInterface()->OnCallback(-2, nullptr);
    // The pattern wants a first digit other than 0, so a null address does not match.
    ExpectOneTransaction(kCallbackPath, 37, L"CZRCallback<class SHDMgrMultiTestCases>::OnCallback",
                         "\\*\\.COMSINK-OnCallback<Addr-0x[1-9a-f][0-9a-f]*>");

#if defined(__GXX_ABI_VERSION) && defined(__x86_64__)
    // A non-virtual member function is named by its code address.
    auto pfn = &SHDMgrMultiTestCases::OnRoomUserList;
    std::uintptr_t uCode = 0;
    // Under this ABI a pointer to a non-virtual member function starts with the code address. The
    // language allows no cast from it to an integer, so its first bytes are copied out.
    std::memcpy(&uCode, &pfn, sizeof(uCode));
    char szHex[32];
    // Lower-case digits with no leading zeros, the same form as in the transaction name.
    std::snprintf(szHex, sizeof(szHex), "%llx", static_cast<unsigned long long>(uCode));
    EXPECT_EQ(szHex, AddressOf(NameOf(Util::Test::GetPerfRecords()[0])));
#endif
}

TEST_F(SinkTest, TimerSinkRecordsOneTransactionPerTick)
{
    CSimpleHttpDownloaderMgr host;
    // Calls the sink directly, without a timer or message loop, so exactly one tick is recorded
    // and its id can be checked.
    EXPECT_EQ(S_OK, host.m_spTimer.GetInterface()->OnTimer(1));
    EXPECT_THAT(host.m_vecTicks, ::testing::ElementsAre(1u));
    ExpectOneTransaction(kTimerPath, 52, L"CZRTimerCallback<class CSimpleHttpDownloaderMgr>::OnTimer",
                         "\\*\\.COMSINK-OnTimer<Addr-0x[1-9a-f][0-9a-f]*>");
}

TEST_F(SinkTest, AThrowingHostStillEndsItsTransaction)
{
    SHDMgrMultiTestCases host;
    host.m_bThrow = true;
    // The exception must reach the caller unchanged. The pair check that follows then shows that
    // the end record was written while the exception was passing through.
    EXPECT_THROW(host.m_spRoomListCallback.GetInterface()->OnCallback(-2, nullptr), std::runtime_error);
    ExpectOneTransaction(kCallbackPath, 37, L"CZRCallback<class SHDMgrMultiTestCases>::OnCallback",
                         "\\*\\.COMSINK-OnCallback<Addr-0x[0-9a-f]+>");
}

TEST_F(SinkTest, EachBoundFunctionHasItsOwnStableName)
{
    SHDMgrMultiTestCases host;
    // The same function is called twice and must get the same name both times. The third call uses
    // the other holder and its own function.
    host.m_spRoomListCallback.GetInterface()->OnCallback(-2, nullptr);
    host.m_spRoomListCallback.GetInterface()->OnCallback(-2, nullptr);
    host.m_spCountCallback.GetInterface()->OnCallback(-2, nullptr);

    CTwinHost twinHost;
    CZRCallbackPtr<CTwinHost> spFirst(&twinHost);
    CZRCallbackPtr<CTwinHost> spSecond(&twinHost);
    CZRCallbackPtr<CTwinHost> spThird(&twinHost);
    CZRCallbackPtr<CTwinHost> spFourth(&twinHost);
    spFirst->SetCallback(&CTwinHost::First);
    spSecond->SetCallback(&CTwinHost::Second);
    spThird->SetCallback(&CTwinHost::Third);
    spFourth->SetCallback(&CTwinHost::Fourth);
    for (auto* pHolder : {&spFirst, &spSecond, &spThird, &spFourth}) {
        pHolder->GetInterface()->OnCallback(0, nullptr);
    }

    std::vector<Util::Test::PerfRecord> vecRecords = Util::Test::GetPerfRecords();
    // Three calls on the first host and four on the twin host make seven, with two records each.
    ASSERT_EQ(14u, vecRecords.size());
    std::vector<std::wstring> vecNames;
    for (size_t i = 0; i < vecRecords.size(); i += 2) {
        vecNames.push_back(NameOf(vecRecords[i]));
    }
    EXPECT_EQ(vecNames[0], vecNames[1]);
    // Starts at index 1 because names 0 and 1 belong to the same function. The six left must
    // differ from one another, even though the twin host's functions have identical bodies.
    std::set<std::wstring> setDistinct(vecNames.begin() + 1, vecNames.end());
    EXPECT_EQ(6u, setDistinct.size());
    // Record 6 opens the fourth call, the first one on the twin host, since three calls with two
    // records each come before it.
    EXPECT_EQ(L"CZRCallback<class CTwinHost>::OnCallback", vecRecords[6].function);
}

TEST_F(SinkTest, TimerServiceTicksReachTheHostUntilItErasesItself)
{
    CSimpleHttpDownloaderMgr host;
    IZRTimerCallback* pSink = host.m_spTimer.GetInterface();
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 0));
    // One reference belongs to the holder and one to the timer service.
    EXPECT_EQ(2u, RefCount(pSink));

    // GetMessageW blocks until a message arrives. Once the host has erased its own timer nothing
    // more would come, so this second timer wakes the loop to look at its condition again.
    UINT_PTR idKeepAwake = SetTimer(nullptr, 0, 20, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when the service has no timers left. The ten-second limit keeps a timer that is never
    // erased from holding the test for ever.
    while (Util::Test::TimerCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, idKeepAwake);

    EXPECT_THAT(host.m_vecTicks, ::testing::ElementsAre(0u, 0u, 0u));
    // Erasing the timer gave back the service's reference, so the holder's is the one left.
    EXPECT_EQ(1u, RefCount(pSink));
    // Three ticks with a begin and an end record each.
    EXPECT_EQ(6u, Util::Test::GetPerfRecords().size());
}

// ---------------------------------------------------------------- COM object

void ExpectInterfaceLookup(IUnknown* pSink, const IID& ownIid, const IID& otherIid)
{
    // A null result pointer is refused even though the interface asked for is supported.
    EXPECT_EQ(E_POINTER, pSink->QueryInterface(ownIid, nullptr));
    for (const IID* pIid : {&IID_IUnknown, &ownIid}) {
        void* pv = nullptr;
        ULONG nBefore = RefCount(pSink);
        EXPECT_EQ(S_OK, pSink->QueryInterface(*pIid, &pv));
        EXPECT_EQ(static_cast<void*>(pSink), pv);
        // A successful query hands out a reference of its own, which the Release below gives back.
        EXPECT_EQ(nBefore + 1, RefCount(pSink));
        pSink->Release();
    }
    for (const IID* pIid : {&otherIid, &IID_IZRData}) {
        // Preset to something other than null, so the check shows that a refused query really
        // clears the result.
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, pSink->QueryInterface(*pIid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    // Shows that the refused queries added no reference. The sink must therefore come in with the
    // holder's reference alone.
    EXPECT_EQ(1u, RefCount(pSink));
}

TEST_F(SinkTest, QueryInterfaceAnswersForIUnknownAndTheSinksOwnInterfaceOnly)
{
    SHDMgrMultiTestCases callbackHost;
    CSimpleHttpDownloaderMgr timerHost;
    // Each sink is asked for the other one's interface as the foreign one, so neither may claim to
    // be both.
    ExpectInterfaceLookup(callbackHost.m_spRoomListCallback.GetInterface(), IID_IZRCallback, IID_IZRTimerCallback);
    ExpectInterfaceLookup(timerHost.m_spTimer.GetInterface(), IID_IZRTimerCallback, IID_IZRCallback);
}

TEST_F(SinkTest, TheHolderOwnsOneReferenceAndTheLastReleaseFreesTheSink)
{
    CTwinHost host;
    {
        CZRCallbackPtr<CTwinHost> spSink(&host);
        EXPECT_EQ(1, spSink.p->m_lRef);
        EXPECT_FALSE(spSink.p->m_critsec.m_bInitialized);
        EXPECT_EQ(2u, spSink.p->AddRef());
        EXPECT_EQ(1u, spSink.p->Release());
        // The watch compares with the start of the freed block, so it is given the pointer to the
        // sink itself. Leaving the block drops the last reference.
        Watch(spSink.p);
    }
    EXPECT_TRUE(g_bWatchedFreed);

    IZRCallback* pKept = nullptr;
    {
        CZRCallbackPtr<CTwinHost> spSink(&host);
        spSink->SetCallback(&CTwinHost::First);
        pKept = spSink.GetInterface();
        EXPECT_EQ(2u, pKept->AddRef());
        Watch(spSink.p);
    }
    // The holder is gone, but the reference taken through pKept keeps the sink alive.
    EXPECT_FALSE(g_bWatchedFreed);
    EXPECT_EQ(S_OK, pKept->OnCallback(0, nullptr));
    // The bound function returns S_OK as well, so the result above cannot tell whether it ran. The
    // missing records show that it did not.
    EXPECT_TRUE(Util::Test::GetPerfRecords().empty());
    EXPECT_EQ(0u, pKept->Release());
    EXPECT_TRUE(g_bWatchedFreed);
    // The freed address may be handed out again, so the watch is switched off once its answer has
    // been read.
    Watch(nullptr);
    EXPECT_TRUE(m_vecAsserts.empty());
}

// ---------------------------------------------------------------- assertions

struct Expected {
    const wchar_t* message;
    const wchar_t* file;
    int line;
};

// Order matters as well as content. The sizes are compared first and fatally, so that both lists
// can be indexed together.
void ExpectAsserts(const std::vector<Util::Test::AssertRecord>& vecSeen, const std::vector<Expected>& vecExpected)
{
    ASSERT_EQ(vecExpected.size(), vecSeen.size());
    for (size_t i = 0; i < vecSeen.size(); ++i) {
        EXPECT_EQ(vecExpected[i].message, vecSeen[i].message) << "assertion " << i;
        EXPECT_EQ(vecExpected[i].file, vecSeen[i].file) << "assertion " << i;
        EXPECT_EQ(vecExpected[i].line, vecSeen[i].line) << "assertion " << i;
    }
}

TEST_F(SinkTest, AHolderWithoutHostReportsAndGoesOn)
{
    CZRCallbackPtr<SHDMgrMultiTestCases> spCallback(nullptr);
    // The holder creates its sink even without a host. The check is fatal because the following
    // lines use the pointer.
    ASSERT_NE(nullptr, spCallback.p);
    EXPECT_EQ(1, spCallback.p->m_lRef);
    spCallback->SetCallback(&SHDMgrMultiTestCases::OnRoomUserList);
    EXPECT_EQ(spCallback.p, spCallback.GetInterface());
    EXPECT_EQ(S_OK, spCallback.GetInterface()->OnCallback(-2, nullptr));  // no host: nothing to call

    CZRTimerCallbackPtr<CSimpleHttpDownloaderMgr> spTimer(nullptr);
    spTimer->SetCallback(&CSimpleHttpDownloaderMgr::OnPollTimer);

    // In order: the first constructor reports once, its arrow operator and SetCallback once each,
    // and the two GetInterface calls once each. The timer holder adds its constructor, arrow
    // operator and SetCallback. Reading p directly reports nothing.
    ExpectAsserts(m_vecAsserts, {
                                    {L"pHost", kHolderPath, 27},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 55},
                                    {L"m_pHost != NULL", kCallbackPath, 37},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 60},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 60},
                                    {L"pHost", kHolderPath, 27},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 55},
                                    {L"m_pHost != NULL", kTimerPath, 52},
                                });
    EXPECT_TRUE(Util::Test::GetPerfRecords().empty());
}

TEST_F(SinkTest, AnEmptyHolderReportsAndHandsOutNull)
{
    SHDMgrMultiTestCases host;
    // Set aside so that the holder can be emptied by hand and filled again before the host is
    // destroyed. The host's destructor goes through the arrow operator, which hands out null while
    // the holder is empty.
    auto* pSink = host.m_spRoomListCallback.p;
    host.m_spRoomListCallback.p = nullptr;
    EXPECT_EQ(nullptr, host.m_spRoomListCallback.operator->());
    EXPECT_EQ(nullptr, host.m_spRoomListCallback.GetInterface());
    host.m_spRoomListCallback.p = pSink;

    // The arrow operator reports twice, for the missing sink and for the missing host.
    // GetInterface reports the missing host alone.
    ExpectAsserts(m_vecAsserts, {
                                    {L"CComPtr<CComSink>::p!=NULL", kHolderPath, 54},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 55},
                                    {L"CComPtr<CComSink>::p->GetHost() != NULL", kHolderPath, 60},
                                });
}

}  // namespace
