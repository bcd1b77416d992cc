// The common library: data container, strings, number text, timer service,
// performance recorder, assertion reporter and thread bookkeeping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessagePump.h"
#include "Systems.h"
#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/message.h"
#include "port/sync.h"

using ::testing::ElementsAre;

namespace {

// ---------------------------------------------------------------- IZRData

// Counts the references of a COM object without changing them.
ULONG RefCount(IUnknown* pUnknown)
{
    // AddRef itself returns the raised count, so the figure comes from the Release that undoes it:
    // a fresh object goes 1, 2, 1 and gives 1. The caller must still hold a reference, since both
    // calls touch the object.
    pUnknown->AddRef();
    return pUnknown->Release();
}

// Each test gets a container of its own, holding one reference. TearDown expects its Release to be
// the last, so a test that keeps an extra reference to m_pData fails there. A test that releases
// the container itself has to set m_pData to null.
struct ZRDataTest : ::testing::Test {
    void SetUp() override { ASSERT_EQ(S_OK, Util::Data::CreateZRData(&m_pData)); }
    void TearDown() override
    {
        if (m_pData) {
            EXPECT_EQ(0u, m_pData->Release());
        }
    }
    IZRData* m_pData = nullptr;
};

TEST_F(ZRDataTest, KeepsCopiesOfKeysAndValuesByKind)
{
    EXPECT_EQ(1u, RefCount(m_pData));

    std::wstring strKey = L"Result-Num";
    std::wstring strText = L"Alice";
    EXPECT_EQ(S_OK, m_pData->SetDWord(strKey.data(), 42));
    // The temporary key is destroyed at the end of this statement, so the later lookup under the
    // same name finds the value only if the container has copied the key's text.
    EXPECT_EQ(S_OK, m_pData->SetString(CZRBSTR(L"SHD_USERNAME"), strText.data()));
    strKey[0] = L'X';  // the container must not keep the caller's buffers
    strText[0] = L'X';

    DWORD dwValue = 0;
    EXPECT_EQ(S_OK, m_pData->GetDWord(CZRBSTR(L"Result-Num"), &dwValue));
    EXPECT_EQ(42u, dwValue);
    BSTR bstrName = nullptr;
    EXPECT_EQ(S_OK, m_pData->GetString(CZRBSTR(L"SHD_USERNAME"), &bstrName));
    EXPECT_STREQ(L"Alice", bstrName);

    // Missing keys and keys of another kind fail; the number stays as preset.
    dwValue = 777;
    // This is what the first key would read as if the container had kept a pointer to strKey,
    // whose first letter is now X.
    EXPECT_EQ(E_FAIL, m_pData->GetDWord(CZRBSTR(L"Xesult-Num"), &dwValue));
    EXPECT_EQ(E_FAIL, m_pData->GetDWord(CZRBSTR(L"SHD_USERNAME"), &dwValue));
    EXPECT_EQ(777u, dwValue);
    EXPECT_EQ(E_FAIL, m_pData->GetString(CZRBSTR(L"Result-Num"), &bstrName));
    EXPECT_EQ(nullptr, bstrName);
    // The odd non-null preset shows that a failed call clears the out pointer, which a null preset
    // could not. It must never be dereferenced or released.
    IZRData* pArray = reinterpret_cast<IZRData*>(0x1);
    EXPECT_EQ(E_FAIL, m_pData->GetArray(CZRBSTR(L"Result-Num"), &pArray));
    EXPECT_EQ(nullptr, pArray);

    // Setting a key again replaces its value, also by one of another kind.
    EXPECT_EQ(S_OK, m_pData->SetString(CZRBSTR(L"Result-Num"), CZRBSTR(L"seven")));
    // The new text has displaced the number, as a key holds one value of one kind. The failed read
    // leaves dwValue at 777, so the 8 read further down can only come from the second SetDWord.
    EXPECT_EQ(E_FAIL, m_pData->GetDWord(CZRBSTR(L"Result-Num"), &dwValue));
    EXPECT_EQ(S_OK, m_pData->GetString(CZRBSTR(L"Result-Num"), &bstrName));
    EXPECT_STREQ(L"seven", bstrName);
    EXPECT_EQ(S_OK, m_pData->SetDWord(CZRBSTR(L"Result-Num"), 8));
    EXPECT_EQ(S_OK, m_pData->GetDWord(CZRBSTR(L"Result-Num"), &dwValue));
    EXPECT_EQ(8u, dwValue);

    // A null key and a null text read as empty text.
    EXPECT_EQ(S_OK, m_pData->SetString(nullptr, nullptr));
    // The value was stored under a null key and is found here under an empty one, so both name the
    // same entry.
    EXPECT_EQ(S_OK, m_pData->GetString(CZRBSTR(L""), &bstrName));
    EXPECT_STREQ(L"", bstrName);

    // Keys are not items.
    DWORD dwCount = 99;
    // Three keys are set by now: the number, the user name and the empty key. The count is still
    // 0, and the preset of 99 tells a written 0 from an untouched variable.
    EXPECT_EQ(S_OK, m_pData->GetCount(&dwCount));
    EXPECT_EQ(0u, dwCount);
}

TEST_F(ZRDataTest, ArraysHandOutItemsWithTheirOwnReference)
{
    IZRData* pArray = nullptr;
    ASSERT_EQ(S_OK, m_pData->AddArray(CZRBSTR(L"Result_UseList"), &pArray));
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(2u, RefCount(pArray));  // the record's and ours

    DWORD dwCount = 99;
    EXPECT_EQ(S_OK, pArray->GetCount(&dwCount));
    EXPECT_EQ(0u, dwCount);

    std::vector<IZRData*> vecAppended;
    for (DWORD i = 0; i < 3; ++i) {
        IZRData* pItem = nullptr;
        ASSERT_EQ(S_OK, pArray->AppendItem(&pItem));
        // One reference belongs to the array and one to vecAppended. The ones in vecAppended are
        // kept on purpose, so the items can be checked after their containers are gone.
        EXPECT_EQ(2u, RefCount(pItem));
        EXPECT_EQ(S_OK, pItem->SetDWord(CZRBSTR(L"SHD_USERID"), 100 + i));
        vecAppended.push_back(pItem);
    }
    EXPECT_EQ(S_OK, pArray->GetCount(&dwCount));
    EXPECT_EQ(3u, dwCount);

    IZRData* pSame = nullptr;
    ASSERT_EQ(S_OK, m_pData->GetArray(CZRBSTR(L"Result_UseList"), &pSame));
    EXPECT_EQ(pArray, pSame);
    // The three are the record's, pArray's and pSame's: GetArray hands out the stored object
    // itself with one more reference, not a copy of it.
    EXPECT_EQ(3u, RefCount(pArray));
    pSame->Release();

    for (DWORD i = 0; i < 3; ++i) {
        IZRData* pItem = nullptr;
        ASSERT_EQ(S_OK, pArray->GetItem(i, &pItem));
        EXPECT_EQ(vecAppended[i], pItem);
        DWORD dwUserId = 0;
        EXPECT_EQ(S_OK, pItem->GetDWord(CZRBSTR(L"SHD_USERID"), &dwUserId));
        EXPECT_EQ(100 + i, dwUserId);
        // GetItem raised the count from 2 to 3, and this gives that reference back, leaving the
        // array's and the one in vecAppended.
        EXPECT_EQ(2u, pItem->Release());
    }
    IZRData* pPast = reinterpret_cast<IZRData*>(0x1);
    // Three items have the indexes 0 to 2, so 3 is the first one past the end. The call reports a
    // bad argument, not a missing key, and still clears the out pointer.
    EXPECT_EQ(E_INVALIDARG, pArray->GetItem(3, &pPast));
    EXPECT_EQ(nullptr, pPast);

    // The record dies first: what the caller still holds stays alive and
    // whole, and the last reference frees it.
    EXPECT_EQ(0u, m_pData->Release());
    // Without this, TearDown would call Release on an object that has just been freed.
    m_pData = nullptr;
    EXPECT_EQ(1u, RefCount(pArray));
    DWORD dwUserId = 0;
    EXPECT_EQ(S_OK, vecAppended[2]->GetDWord(CZRBSTR(L"SHD_USERID"), &dwUserId));
    EXPECT_EQ(102u, dwUserId);
    // From here on item 0 lives only through the array and goes with it, so vecAppended[0] must
    // not be used after the array's last Release.
    EXPECT_EQ(1u, vecAppended[0]->Release());  // the array still holds it
    // Freeing the array gives back its reference to each item. Items 1 and 2 drop from 2 to 1,
    // which is why the two releases below reach 0.
    EXPECT_EQ(0u, pArray->Release());
    EXPECT_EQ(0u, vecAppended[1]->Release());
    EXPECT_EQ(0u, vecAppended[2]->Release());
}

TEST_F(ZRDataTest, AddingAnArrayAgainReplacesAndReleasesTheOldOne)
{
    IZRData* pOld = nullptr;
    ASSERT_EQ(S_OK, m_pData->AddArray(CZRBSTR(L"list"), &pOld));
    IZRData* pItem = nullptr;
    ASSERT_EQ(S_OK, pOld->AppendItem(&pItem));
    // Only the old array holds the item now, so the item goes when that array is freed.
    pItem->Release();

    IZRData* pNew = nullptr;
    ASSERT_EQ(S_OK, m_pData->AddArray(CZRBSTR(L"list"), &pNew));
    EXPECT_NE(pOld, pNew);
    EXPECT_EQ(1u, RefCount(pOld));  // only ours is left
    EXPECT_EQ(0u, pOld->Release());

    DWORD dwCount = 99;
    IZRData* pGot = nullptr;
    ASSERT_EQ(S_OK, m_pData->GetArray(CZRBSTR(L"list"), &pGot));
    EXPECT_EQ(pNew, pGot);
    // The old array held one item, so a count of 0 also shows that the replacement starts empty
    // and takes nothing over.
    EXPECT_EQ(S_OK, pGot->GetCount(&dwCount));
    EXPECT_EQ(0u, dwCount);
    // pGot and pNew are the same object with a reference each. Both must be given back, which
    // leaves the record's own for TearDown to free along with the record.
    pGot->Release();
    pNew->Release();
}

TEST_F(ZRDataTest, NullOutPointersAndForeignInterfaces)
{
    CZRBSTR bstrKey(L"k");
    EXPECT_EQ(E_POINTER, Util::Data::CreateZRData(nullptr));
    EXPECT_EQ(E_POINTER, m_pData->GetDWord(bstrKey, nullptr));
    EXPECT_EQ(E_POINTER, m_pData->GetString(bstrKey, nullptr));
    EXPECT_EQ(E_POINTER, m_pData->GetCount(nullptr));
    EXPECT_EQ(E_POINTER, m_pData->AppendItem(nullptr));
    EXPECT_EQ(E_POINTER, m_pData->AddArray(bstrKey, nullptr));
    EXPECT_EQ(E_POINTER, m_pData->GetArray(bstrKey, nullptr));
    // No item has been added, so index 0 is out of range as well. The null pointer is the error
    // that is reported.
    EXPECT_EQ(E_POINTER, m_pData->GetItem(0, nullptr));
    EXPECT_EQ(E_POINTER, m_pData->QueryInterface(IID_IZRData, nullptr));
    // A refused AddArray must not have left a key behind.
    IZRData* pArray = nullptr;
    EXPECT_EQ(E_FAIL, m_pData->GetArray(bstrKey, &pArray));

    for (const IID* pIid : {&IID_IUnknown, &IID_IZRData}) {
        void* pv = nullptr;
        EXPECT_EQ(S_OK, m_pData->QueryInterface(*pIid, &pv));
        // Both interface ids lead to the same address. COM needs this for IUnknown, because
        // callers compare those pointers to tell whether two interfaces belong to one object.
        EXPECT_EQ(static_cast<void*>(m_pData), pv);
        // A successful query adds a reference, so the count goes from 1 to 2. Giving it back
        // inside the loop lets the second round start from 1 again.
        EXPECT_EQ(2u, RefCount(m_pData));
        m_pData->Release();
    }
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, m_pData->QueryInterface(IID_IZRCallback, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(1u, RefCount(m_pData));
}

// ---------------------------------------------------------------- strings

TEST(ZRStringTest, FormatFollowsTheWindowsRules)
{
    CZRStringW str;
    // In a wide format string %s takes wide text under the Windows rules, while standard C would
    // read it as narrow text. %llu needs a 64-bit argument, hence the ull suffix on the group id.
    str.Format(L"http://%s/?cmd=GetRoomUserList&roomtype=1&roomid=%u&gameid=%u&groupid=%llu", L"127.0.0.1", 0u,
               2104833u, 1ull);
    EXPECT_EQ(str, L"http://127.0.0.1/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1");
    // The two numbers are the largest 32-bit and 64-bit unsigned values, so a signed or shortened
    // conversion would show. %x has to give small letters, and the accented letters must come
    // through unchanged.
    str.Format(L"%u|%llu|%x|%s", 4294967295u, 18446744073709551615ull, 0xBEEFu, L"\u00e9t\u00e9");
    EXPECT_EQ(str, L"4294967295|18446744073709551615|beef|\u00e9t\u00e9");
    str.Format(L"%s", L"");
    EXPECT_EQ(str, L"");
}

TEST(ZRStringTest, FindReturnsTheFirstPositionAtOrAfterStart)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* what;
        int start;
        int expected;
    };
    // The plus signs stand at 0, 2 and 5. Starting at 1 finds the one at 2, and starting at 3
    // finds the one at 5. A start of 6, the length of the text, or beyond gives -1, and a negative
    // start counts as 0.
    const Case cases[] = {
        {L"+7+42+", L"+", 0, 0},   {L"+7+42+", L"+", 1, 2},   {L"+7+42+", L"+", 3, 5},
        {L"+7+42+", L"+", 6, -1},  {L"+7+42+", L"+", 99, -1}, {L"+7+42+", L"42", 0, 3},
        {L"+7+42+", L"\"", 0, -1}, {L"+7+42+", L"+", -3, 0},  {L"", L"+", 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CZRStringW(c.text).Find(c.what, c.start))
            << "Find(\"" << c.what << "\", " << c.start << ") in \"" << c.text << "\"";
    }
    // A null search text is answered with -1, like a text that does not occur, and must not be
    // read.
    EXPECT_EQ(-1, CZRStringW(L"abc").Find(nullptr, 0));
}

TEST(ZRStringTest, MidClipsToTheString)
{
    struct Case {
        int first;
        int count;
        const wchar_t* expected;
    };
    // A count that runs past the end is cut to what is left, so (3, 10) gives the last two
    // letters. A negative first is raised to 0 without shortening the count: (-1, 2) gives "he",
    // not "h". A negative count gives empty text.
    const Case cases[] = {
        {1, 3, L"ell"}, {0, 5, L"hello"}, {3, 10, L"lo"}, {1, 0, L""},
        {5, 1, L""},    {9, 2, L""},      {2, -1, L""},   {-1, 2, L"he"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CZRStringW(L"hello").Mid(c.first, c.count), c.expected)
            << "Mid(" << c.first << ", " << c.count << ")";
    }
}

TEST(ZRStringTest, TrimRemovesWhiteSpaceAtBothEndsOnly)
{
    CZRStringW str(L" \t\r\n 7+ 42 \n");
    // Trim changes the string in place and returns that same object, so the result can be used
    // directly in an expression. The space inside the text stays.
    EXPECT_EQ(&str, &str.Trim());
    EXPECT_EQ(str, L"7+ 42");
    CZRStringW strBlank(L" \t ");
    EXPECT_EQ(strBlank.Trim(), L"");
    CZRStringW strEmpty;
    EXPECT_EQ(strEmpty.Trim(), L"");
}

// One set on both systems, whatever the C run-time's iswspace takes: each
// character on either side of the set's edges, around a word.
TEST(ZRStringTest, TrimTakesTheOneWhiteSpaceSetOnBothSystems)
{
    const struct {
        wchar_t ch;
        bool bSpace;
    } cases[] = {
        {L'\t', true},   {L'\n', true},   {L'\v', true},   {L'\f', true},  {L'\r', true},  {L' ', true},
        {0x85, true},    {0xA0, true},    {0x1680, true},  {0x2000, true}, {0x200A, true}, {0x2028, true},
        {0x2029, true},  {0x202F, true},  {0x205F, true},  {0x3000, true}, {0x08, false},  {0x0E, false},
        {0x1C, false},   {0x1F, false},   {0x84, false},   {0x86, false},  {0xAD, false},  {0x180E, false},
        {0x200B, false}, {0x2060, false}, {0xFEFF, false}, {L'x', false},
    };
    for (const auto& c : cases) {
        // Many of these characters cannot be seen in a failure message, so the trace names the
        // case by its character code.
        SCOPED_TRACE(static_cast<unsigned>(c.ch));
        const std::wstring strSpace(1, c.ch);
        CZRStringW str((strSpace + L"7" + strSpace).c_str());
        EXPECT_EQ(str.Trim(), (c.bSpace ? std::wstring(L"7") : strSpace + L"7" + strSpace).c_str());
        DWORD dwValue = 0;
        // StrToDWord has to skip the same set that Trim removes. With 0x3000 on both sides the 7
        // is read, while 0x200B counts as an ordinary character and makes the text fail as a
        // number.
        EXPECT_EQ(StrToDWord((strSpace + L"7" + strSpace).c_str(), &dwValue) != FALSE, c.bSpace);
    }
}

TEST(ZRStringTest, ConstructionAssignmentConcatenationAndComparison)
{
    CZRStringW strNull(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(strNull, L"");
    EXPECT_EQ(0, strNull.GetLength());

    CZRStringW str(L"7+42");
    CZRStringW strCopy(str);
    str = L"other";
    EXPECT_EQ(strCopy, L"7+42");  // copies share nothing
    EXPECT_EQ(L"+" + strCopy + L"+", L"+7+42+");
    EXPECT_EQ(strCopy + CZRStringW(L"!"), L"7+42!");
    EXPECT_EQ(4, strCopy.GetLength());

    EXPECT_FALSE(CZRStringW(L"null") != L"null");
    EXPECT_TRUE(CZRStringW(L"NULL") != L"null");
    EXPECT_TRUE(CZRStringW(L"null ") != L"null");

    // Assigning a string to itself, or text from inside it, keeps the text right.
    CZRStringW& strSelf = str;
    str = strSelf;
    EXPECT_EQ(str, L"other");
    // The source lies inside the string's own buffer, two characters into "other". An assignment
    // that freed or overwrote the buffer before copying would read damaged text here.
    str = static_cast<const wchar_t*>(str) + 2;
    EXPECT_EQ(str, L"her");
}

TEST(ZRBSTRTest, OwnsACopyOfTheText)
{
    std::wstring strSource = L"SHD_USERID";
    CZRBSTR bstrFromText(strSource.c_str());
    strSource[0] = L'X';
    EXPECT_STREQ(L"SHD_USERID", bstrFromText);
    // SysStringLen counts characters without the closing null, not bytes: "SHD_USERID" has 10.
    EXPECT_EQ(10u, SysStringLen(bstrFromText));

    CZRStringW str(L"Bob \"B\"");
    CZRBSTR bstrFromString(str);
    str = L"changed";
    EXPECT_STREQ(L"Bob \"B\"", bstrFromString);
    EXPECT_EQ(7u, SysStringLen(bstrFromString));

    CZRBSTR bstrNull(static_cast<const wchar_t*>(nullptr));
    // A null text stays a null BSTR here, whereas CZRStringW turns it into an empty string.
    EXPECT_EQ(nullptr, static_cast<wchar_t*>(bstrNull));
}

// ---------------------------------------------------------------- StrToDWord

TEST(StrToDWordTest, DecimalTextCases)
{
    // No case expects 777 as a number it has read, so finding it afterwards proves that the
    // function left the variable alone.
    const DWORD kPreset = 777;
    struct Case {
        const wchar_t* text;
        DWORD expectedValue;
        BOOL expectedResult;
    };
    const Case cases[] = {
        {L"42", 42, TRUE},
        {L"0", 0, TRUE},
        {L"007", 7, TRUE},
        {L"4294967295", 4294967295u, TRUE},
        {L" \t42", 42, TRUE},    // leading white space is skipped
        {L"42 \r\n", 42, TRUE},  // and so is trailing white space
        {L"+7", 7, TRUE},        // one plus sign is allowed
        {L"12ab", 12, FALSE},    // the number read so far is kept
        {L"1 2", 1, FALSE},
        {L"", kPreset, FALSE},  // nothing to read: the preset stays
        {L"   ", kPreset, FALSE},
        {L"NULL", kPreset, FALSE},
        {L"+", kPreset, FALSE},
        {L"++1", kPreset, FALSE},
        {L"-5", kPreset, FALSE},  // negative numbers are refused
        {L"-0", kPreset, FALSE},
        {L"4294967296", kPreset, FALSE},  // past the range: neither clamped nor wrapped
        {L"99999999999999999999999", kPreset, FALSE},
        {L"4294967296x", kPreset, FALSE},
    };
    // The result and the value are checked apart because a failed call may still write: "12ab"
    // returns FALSE and leaves 12. Overflow comes before trailing text, so "4294967296x" keeps the
    // preset, where a wrapped sum would have stored 0.
    for (const Case& c : cases) {
        DWORD dwValue = kPreset;
        EXPECT_EQ(c.expectedResult, StrToDWord(c.text, &dwValue)) << "\"" << c.text << "\"";
        EXPECT_EQ(c.expectedValue, dwValue) << "\"" << c.text << "\"";
    }
    DWORD dwValue = kPreset;
    EXPECT_EQ(FALSE, StrToDWord(nullptr, &dwValue));
    EXPECT_EQ(kPreset, dwValue);
    EXPECT_EQ(FALSE, StrToDWord(L"5", nullptr));
}

// ---------------------------------------------------------------- timers

// A timer sink on the heap that counts its references and its ticks.
class CCountingTimerSink final : public IZRTimerCallback {
public:
    // A new sink starts with one reference, which belongs to its creator. The flag behind
    // pbDestroyed is written by the destructor, so it has to outlive the sink.
    explicit CCountingTimerSink(bool* pbDestroyed = nullptr) : m_pbDestroyed(pbDestroyed) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IZRTimerCallback) {
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IZRTimerCallback*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRef)); }
    ULONG Release() override
    {
        // The new count is kept in a local variable because the return below may not read m_lRef
        // once the object has deleted itself.
        LONG lRef = InterlockedDecrement(&m_lRef);
        if (lRef == 0) {
            delete this;
        }
        return static_cast<ULONG>(lRef);
    }
    HRESULT OnTimer(UINT nTimerId) override
    {
        m_vecTicks.push_back(nTimerId);
        m_vecThreads.push_back(GetCurrentThreadId());
        // The tick is recorded before this call, so the hook already finds it in the vectors. The
        // hook may erase the sink's own registration, and then only the reference held by the
        // running tick keeps the members valid for the write that follows.
        if (m_fnOnTick) {
            m_fnOnTick(nTimerId);
        }
        m_bTickEnded = true;  // written after the tick's own work, also after erasing itself
        return S_OK;
    }

    LONG Refs() const { return m_lRef; }

    volatile LONG m_lRef = 1;
    std::vector<UINT> m_vecTicks;
    std::vector<DWORD> m_vecThreads;
    std::function<void(UINT)> m_fnOnTick;
    bool m_bTickEnded = false;

private:
    // Being private, the destructor can be reached only through Release, so a sink on the stack or
    // a plain delete from a test does not compile.
    ~CCountingTimerSink()
    {
        if (m_pbDestroyed) {
            *m_pbDestroyed = true;
        }
    }
    bool* m_pbDestroyed;
};

using shdtest::PumpUntil;

// A failed test may leave registrations behind; they must not tick into the
// next one.
class ZRTimerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Registrations go first, so that they cannot post anything new while the messages already
        // waiting are drained.
        Util::Misc::ClearDeadQueue();
        shdtest::DrainPostedMessages();
    }
};

void PumpFor(std::chrono::milliseconds span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    // The condition stays false until the span is over, so the pump runs for the whole time. The
    // limit is set five seconds later, for 80 ms at 5080 ms, so that the condition ends the wait
    // and not the limit.
    PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, span + std::chrono::seconds(5));
}

TEST_F(ZRTimerTest, TicksCarryTheIdOnTheRegisteringThreadUntilErased)
{
    auto* pSink = new CCountingTimerSink();
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 7));
    EXPECT_EQ(2, pSink->Refs());
    EXPECT_EQ(1u, Util::Test::TimerCount());

    ASSERT_TRUE(PumpUntil([&] { return pSink->m_vecTicks.size() >= 3; }));
    EXPECT_THAT(pSink->m_vecTicks, ::testing::Each(7u));
    EXPECT_THAT(pSink->m_vecThreads, ::testing::Each(GetCurrentThreadId()));
    EXPECT_EQ(2, pSink->Refs());  // each tick gave its own reference back

    EXPECT_EQ(S_OK, ZRTimer::EraseTimerCallback(pSink, 7));
    EXPECT_EQ(1, pSink->Refs());
    EXPECT_EQ(0u, Util::Test::TimerCount());
    const size_t nTicks = pSink->m_vecTicks.size();
    // 80 ms is eight periods of 10 ms, long enough for a registration that had survived to show
    // itself by another tick.
    PumpFor(std::chrono::milliseconds(80));
    EXPECT_EQ(nTicks, pSink->m_vecTicks.size());

    // Erasing what is no longer registered is a harmless S_FALSE. It must not release the sink a
    // second time, which the count of 1 below confirms.
    EXPECT_EQ(S_FALSE, ZRTimer::EraseTimerCallback(pSink, 7));
    EXPECT_EQ(E_POINTER, ZRTimer::SetInterval(10, nullptr, 7));
    EXPECT_EQ(E_POINTER, ZRTimer::EraseTimerCallback(nullptr, 7));
    EXPECT_EQ(1, pSink->Refs());
    pSink->Release();
}

TEST_F(ZRTimerTest, RegisteringAgainKeepsOneRegistrationAndRestartsWithTheNewPeriod)
{
    auto* pSink = new CCountingTimerSink();
    auto* pOther = new CCountingTimerSink();
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(60000, pSink, 1));
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 1));
    EXPECT_EQ(1u, Util::Test::TimerCount());
    // Registering the same sink and id again does not pile up references: one is the test's, one
    // the registration's.
    EXPECT_EQ(2, pSink->Refs());

    // Another id or another sink is another registration.
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(60000, pSink, 2));
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(60000, pOther, 1));
    EXPECT_EQ(3u, Util::Test::TimerCount());
    EXPECT_THAT(Util::Test::TimerPeriods(), ::testing::UnorderedElementsAre(10u, 60000u, 60000u));
    // The sink and the id together name a registration, and each holds a reference of its own: ids
    // 1 and 2 plus the test's make three.
    EXPECT_EQ(3, pSink->Refs());
    EXPECT_EQ(2, pOther->Refs());

    // The minute-long period was replaced by the short one.
    ASSERT_TRUE(PumpUntil([&] { return pSink->m_vecTicks.size() >= 2; }));
    EXPECT_THAT(pSink->m_vecTicks, ::testing::Each(1u));
    EXPECT_TRUE(pOther->m_vecTicks.empty());

    EXPECT_EQ(S_OK, ZRTimer::EraseTimerCallback(pSink, 1));
    EXPECT_EQ(S_OK, ZRTimer::EraseTimerCallback(pSink, 2));
    EXPECT_EQ(S_OK, ZRTimer::EraseTimerCallback(pOther, 1));
    EXPECT_EQ(0u, pSink->Release());
    EXPECT_EQ(0u, pOther->Release());
}

TEST_F(ZRTimerTest, ASinkErasingItselfInItsTickMayDropTheLastReference)
{
    bool bDestroyed = false;
    auto* pSink = new CCountingTimerSink(&bDestroyed);
    bool bTickEnded = false;
    pSink->m_fnOnTick = [pSink, &bDestroyed, &bTickEnded](UINT nTimerId) {
        EXPECT_EQ(S_OK, ZRTimer::EraseTimerCallback(pSink, nTimerId));
        EXPECT_FALSE(bDestroyed);  // the tick still holds it
        // The creator's reference went after registering and the registration's went with the
        // erase above, so the one left is the running tick's.
        EXPECT_EQ(1, pSink->Refs());
        bTickEnded = true;
    };
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 3));
    // This must come after SetInterval, since dropping the only reference earlier would destroy
    // the sink before it was registered.
    pSink->Release();  // the registration holds the only reference now

    // The wait watches a local flag and not the sink, because pSink points to freed memory once
    // the flag is set.
    ASSERT_TRUE(PumpUntil([&] { return bDestroyed; }));
    EXPECT_TRUE(bTickEnded);
    EXPECT_EQ(0u, Util::Test::TimerCount());
    PumpFor(std::chrono::milliseconds(50));  // nothing left to tick
}

TEST_F(ZRTimerTest, RegistrationsBelongToTheirThread)
{
    if (shdtest::UnderWine()) {
        // The common library's per-thread table goes in its DLL's thread
        // detach; under Wine a worker that ends with timers registered hangs
        // there. The program's threads never end with timers set.
        GTEST_SKIP() << "under Wine a thread that ends with timers registered hangs at its exit";
    }
    auto* pSink = new CCountingTimerSink();
    std::vector<DWORD> vecWorkerTicks;
    DWORD dwWorker = 0;
    std::thread worker([&] {
        dwWorker = GetCurrentThreadId();
        ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 5));
        PumpUntil([&] { return pSink->m_vecThreads.size() >= 2; });
        vecWorkerTicks = pSink->m_vecThreads;
        // The thread ends without erasing: its registration goes with it.
    });
    // After the join the worker can no longer write to the sink or the vectors, so they are read
    // below without a lock.
    worker.join();
    EXPECT_THAT(vecWorkerTicks, ElementsAre(dwWorker, dwWorker));
    EXPECT_EQ(1, pSink->Refs());
    EXPECT_EQ(0u, Util::Test::TimerCount());
    EXPECT_EQ(S_FALSE, ZRTimer::EraseTimerCallback(pSink, 5));
    pSink->Release();
}

TEST_F(ZRTimerTest, ClearDeadQueueDropsTheThreadsRegistrations)
{
    Util::Misc::ClearDeadQueue();  // nothing to drop yet
    auto* pSink = new CCountingTimerSink();
    // Id 0 is an ordinary id here, so it gets a registration and a reference like any other: with
    // id 1 and the test's own that makes three.
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 0));
    ASSERT_EQ(S_OK, ZRTimer::SetInterval(10, pSink, 1));
    EXPECT_EQ(3, pSink->Refs());

    Util::Misc::ClearDeadQueue();
    EXPECT_EQ(0u, Util::Test::TimerCount());
    EXPECT_EQ(1, pSink->Refs());
    PumpFor(std::chrono::milliseconds(60));
    EXPECT_TRUE(pSink->m_vecTicks.empty());
    pSink->Release();
}

// ---------------------------------------------------------------- recorder

// The recorder is process-wide: every test starts from an empty one and
// leaves it empty.
class PerfRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { Util::Test::ClearPerfRecords(); }
    void TearDown() override { Util::Test::ClearPerfRecords(); }
};

TEST_F(PerfRecorderTest, RecordsBeginAndEndWithFreshHandles)
{
    LONGLONG llFirst = Util::Perf::RecordTransBegin(L"file", 37, 2, L"Func", L"name.Begin");
    LONGLONG llSecond = Util::Perf::RecordTransBegin(L"file", 37, 2, L"Func", L"other.Begin");
    EXPECT_NE(0, llFirst);
    EXPECT_NE(0, llSecond);
    // Both calls pass the same file, line and function, so the handle cannot be derived from the
    // place of the call. It is what ties an end to its begin.
    EXPECT_NE(llFirst, llSecond);
    Util::Perf::RecordTransEnd(llFirst, L"file", 37, 2, L"Func", L"name.End", 50);

    std::vector<Util::Test::PerfRecord> vecRecords = Util::Test::GetPerfRecords();
    ASSERT_EQ(3u, vecRecords.size());
    const Util::Test::PerfRecord& begin = vecRecords[0];
    EXPECT_TRUE(begin.begin);
    EXPECT_EQ(llFirst, begin.handle);
    EXPECT_EQ(L"file", begin.file);
    EXPECT_EQ(37, begin.line);
    EXPECT_EQ(2, begin.level);
    EXPECT_EQ(L"Func", begin.function);
    EXPECT_EQ(L"name.Begin", begin.text);
    EXPECT_EQ(0, begin.threshold);
    // Records stand in the order of the calls: two begins, then the end at index 2. The end
    // carries the threshold it was given, 50, while a begin has 0.
    const Util::Test::PerfRecord& end = vecRecords[2];
    EXPECT_FALSE(end.begin);
    EXPECT_EQ(llFirst, end.handle);
    EXPECT_EQ(L"name.End", end.text);
    EXPECT_EQ(50, end.threshold);

    Util::Test::ClearPerfRecords();
    EXPECT_TRUE(Util::Test::GetPerfRecords().empty());
}

TEST_F(PerfRecorderTest, KeepsOnlyTheMostRecentRecords)
{
    const size_t nWritten = Util::Test::ZR_PERF_RECORD_LIMIT + 100;
    for (size_t i = 0; i < nWritten; ++i) {
        Util::Perf::RecordTransBegin(L"f", 1, 2, L"F", std::to_wstring(i).c_str());
    }
    std::vector<Util::Test::PerfRecord> vecRecords = Util::Test::GetPerfRecords();
    ASSERT_EQ(Util::Test::ZR_PERF_RECORD_LIMIT, vecRecords.size());
    // The texts count up from 0. With 100 more than the limit written, 0 to 99 have been pushed
    // out and "100" is the oldest one left.
    EXPECT_EQ(L"100", vecRecords.front().text);
    EXPECT_EQ(std::to_wstring(nWritten - 1), vecRecords.back().text);
}

TEST_F(PerfRecorderTest, HandlesStayUniqueAcrossThreads)
{
    const int kThreads = 4;
    const int kPerThread = 500;
    std::vector<std::vector<LONGLONG>> vecHandles(kThreads);
    std::vector<std::thread> vecThreads;
    vecThreads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The outer vector already has its full size and each thread appends only to its own inner
        // one, so no lock is needed. The index is captured by value because the loop goes on
        // changing t.
        vecThreads.emplace_back([&vecHandles, t] {
            for (int i = 0; i < kPerThread; ++i) {
                LONGLONG llHandle = Util::Perf::RecordTransBegin(L"f", 1, 2, L"F", L"x.Begin");
                vecHandles[static_cast<size_t>(t)].push_back(llHandle);
                Util::Perf::RecordTransEnd(llHandle, L"f", 1, 2, L"F", L"x.End", 50);
            }
        });
    }
    for (std::thread& thread : vecThreads) {
        thread.join();
    }
    std::set<LONGLONG> setHandles;
    for (const auto& vec : vecHandles) {
        setHandles.insert(vec.begin(), vec.end());
    }
    // A set drops duplicates, so it reaches 4 * 500 = 2000 only if no handle was given out twice.
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), setHandles.size());
    EXPECT_EQ(0u, setHandles.count(0));
    // Each handle leaves a begin and an end, 4000 records in all. This holds only while
    // ZR_PERF_RECORD_LIMIT is at least 4000, so raising the thread or loop counts may need a look
    // at the limit.
    EXPECT_EQ(static_cast<size_t>(2 * kThreads * kPerThread), Util::Test::GetPerfRecords().size());
}

// ---------------------------------------------------------------- misc

// The thread ids and the assertion observer are process-wide: each test gets
// them back as the one before left them.
class ZRMiscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dwMain = Util::Misc::GetMainThreadId();
        m_dwLogic = Util::Misc::GetLogicThreadId();
    }
    void TearDown() override
    {
        // The observer refers to a local vector of the test. A failed ASSERT returns before the
        // test takes the observer off, so it is removed here as well, before a later assertion
        // could write to a vector that is gone.
        Util::Test::SetAssertObserver(nullptr);
        Util::Misc::SetMainAndLogicThreadId(m_dwMain, m_dwLogic);
    }

private:
    DWORD m_dwMain = 0;
    DWORD m_dwLogic = 0;
};

TEST_F(ZRMiscTest, AssertReportsToTheObserverAndGoesOn)
{
    std::vector<Util::Test::AssertRecord> vecSeen;
    Util::Test::SetAssertObserver([&](const Util::Test::AssertRecord& record) { vecSeen.push_back(record); });
    ::testing::internal::CaptureStderr();
    ZRAssert(L"m_pHost != NULL", L"source\\common\\include\\ICallback", 37);
    const std::string strLine = ::testing::internal::GetCapturedStderr();
    // The dots between the path parts match either kind of slash, so the pattern does not depend
    // on how the path is printed.
    EXPECT_THAT(strLine, ::testing::MatchesRegex(".*m_pHost != NULL.*source.common.include.ICallback.*37.*\n"));
    EXPECT_EQ(1, std::count(strLine.begin(), strLine.end(), '\n'));
    ZRAssert(nullptr, nullptr, 0);
    Util::Test::SetAssertObserver(nullptr);
    // With no observer set the call must still return, and the count of 2 below shows that this
    // report did not reach the old one.
    ZRAssert(L"unobserved", L"f", 1);

    ASSERT_EQ(2u, vecSeen.size());
    EXPECT_EQ(L"m_pHost != NULL", vecSeen[0].message);
    EXPECT_EQ(L"source\\common\\include\\ICallback", vecSeen[0].file);
    EXPECT_EQ(37, vecSeen[0].line);
    EXPECT_EQ(L"", vecSeen[1].message);
}

TEST_F(ZRMiscTest, KeepsTheMainAndLogicThreadIds)
{
    Util::Misc::SetMainAndLogicThreadId(GetCurrentThreadId(), 0);
    EXPECT_EQ(GetCurrentThreadId(), Util::Misc::GetMainThreadId());
    EXPECT_EQ(0u, Util::Misc::GetLogicThreadId());
    // Each id lands in its own place, and a later call replaces both.
    Util::Misc::SetMainAndLogicThreadId(7, 9);
    EXPECT_EQ(7u, Util::Misc::GetMainThreadId());
    EXPECT_EQ(9u, Util::Misc::GetLogicThreadId());
}

}  // namespace
