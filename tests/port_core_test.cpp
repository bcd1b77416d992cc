// The port layer's core: formatter, code pages, locks, threads, the thread
// message queue with its timers, BSTRs, message boxes and process figures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "MessageBoxRecorder.h"
#include "MessagePump.h"
#include "port/ascii.h"
#include "port/com_ref.h"
#include "port/decimal.h"
#include "port/ipv4.h"
#include "port/spin.h"
#include "port/thread.h"
#include "port/thread_hooks.h"
#include "port/windows.h"

namespace {

// ------------------------------------------------------------------ formatter

struct FormatCase {
    const wchar_t* expected;
    std::wstring actual;
};

TEST(Format, FollowsWindowsWideRules)
{
    const char unterminated[3] = {'x', 'y', 'z'};
    const FormatCase cases[] = {
        // Text: %s and %ls are wide, %hs and %S narrow (UTF-8 here).
        {L"[abc]", crt::format(L"[%s]", L"abc")},
        {L"[abc]", crt::format(L"[%ls]", L"abc")},
        {L"[abc]", crt::format(L"[%hs]", "abc")},
        {L"[abc]", crt::format(L"[%S]", "abc")},
        {L"房间", crt::format(L"%hs", "\xE6\x88\xBF\xE9\x97\xB4")},
        {L"(null)|(null)",
         crt::format(L"%s|%hs", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr))},
        {L"中a", crt::format(L"%c%hc", L'中', 'a')},
        {L"%", crt::format(L"%%")},
        // 32-bit signed and unsigned, whatever the argument's sign.
        {L"-5", crt::format(L"%d", -5)},
        {L"-2147483648", crt::format(L"%d", INT_MIN)},
        {L"-2147483648", crt::format(L"%i", 0x80000000u)},
        {L"2147483648", crt::format(L"%u", 0x80000000u)},
        {L"4294967295", crt::format(L"%u", -1)},
        {L"-1|4294967295", crt::format(L"%ld|%lu", -1L, 4294967295UL)},
        // 64-bit.
        {L"18446744073709551615", crt::format(L"%llu", ULLONG_MAX)},
        {L"-9223372036854775808", crt::format(L"%lld", LLONG_MIN)},
        {L"12345678901|-12345678901", crt::format(L"%I64u|%I64d", 12345678901ULL, -12345678901LL)},
        {L"ffffffffff", crt::format(L"%llx", 0xFFFFFFFFFFULL)},
        // Bases and the alternate form.
        {L"ff|ABCDEF|0xff|0X1F|0", crt::format(L"%x|%X|%#x|%#X|%#x", 255u, 0xABCDEFu, 255u, 31u, 0u)},
        {L"10|010", crt::format(L"%o|%#o", 8u, 8u)},
        // Flags, width and precision.
        {L"   42|42   |-0042|+5| 5", crt::format(L"%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5)},
        {L"007|     007|     007|", crt::format(L"%.3d|%8.3d|%08.3d|%.0d", 7, 7, 7, 0)},
        {L"   42|42   |ab", crt::format(L"%*d|%*d|%.*s", 5, 42, -5, 42, 2, L"abcdef")},
        {L"  abc|abc  |ab|xy", crt::format(L"%5s|%-5s|%.2hs|%.2hs", L"abc", L"abc", "abc", unterminated)},
        {L"  3.1|0.5|1.500000e+00", crt::format(L"%5.1f|%g|%e", 3.14159, 0.5, 1.5)},
        {L"0000000000001234", crt::format(L"%p", reinterpret_cast<void*>(0x1234))},
        // What is not a conversion stays as text.
        {L"%y|%", crt::format(L"%y|%")},
        {L"1,名字\n", crt::format(L"%d,%s\n", 1, L"名字")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::wstring(c.expected), c.actual);
    }
}

TEST(Format, BufferedVariantsTerminateAndReportCuts)
{
    wchar_t buffer[16];
    EXPECT_EQ(5, crt::_swprintf(buffer, L"%s-%u", L"ab", 42u));
    EXPECT_STREQ(L"ab-42", buffer);

    wmemset(buffer, L'#', 16);
    EXPECT_EQ(3, crt::_snwprintf(buffer, 4, L"%d", 123));
    EXPECT_STREQ(L"123", buffer);

    // Cut off: -1, and the text stays terminated inside the given count.
    wmemset(buffer, L'#', 16);
    EXPECT_EQ(-1, crt::_snwprintf(buffer, 4, L"%d", 1234));
    EXPECT_STREQ(L"123", buffer);
    EXPECT_EQ(L'#', buffer[4]);

    EXPECT_EQ(6, crt::_snwprintf(nullptr, 0, L"%s", L"abcdef"));
}

TEST(Format, ConsoleAndFilesReceiveUtf8Bytes)
{
    testing::internal::CaptureStdout();
    const int written = crt::wprintf(L"%s:%d\n", L"用户", -1);
    std::fflush(stdout);
    EXPECT_EQ("\xE7\x94\xA8\xE6\x88\xB7:-1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(6, written);  // wide characters, not bytes

    const std::string dir = testing::TempDir();
    const std::wstring path = crt::FromUtf8(dir) + L"日志.txt";
    std::FILE* file = crt::_wfopen(path.c_str(), L"wt, ccs=UTF-8");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(4, crt::fwprintf(file, L"%u %s\n", 7u, L"名"));
    EXPECT_EQ(0, crt::fclose(file));

    std::ifstream in(dir + "\xE6\x97\xA5\xE5\xBF\x97.txt", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("7 \xE5\x90\x8D\n", bytes);

    EXPECT_EQ(nullptr, crt::_wfopen(path.c_str(), L"q"));
}

// ------------------------------------------------------------------ code pages

TEST(CodePage, AnsiIsLatin1BothWays)
{
    char bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<char>(i);
    }
    wchar_t wide[256];
    ASSERT_EQ(256, MultiByteToWideChar(CP_ACP, 0, bytes, 256, wide, 256));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(static_cast<wchar_t>(i), wide[i]);
    }
    char back[256];
    BOOL usedDefault = TRUE;
    ASSERT_EQ(256, WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, &usedDefault));
    EXPECT_EQ(0, std::memcmp(bytes, back, 256));
    EXPECT_FALSE(usedDefault);

    // Beyond Latin-1 there is no byte: the default character stands in.
    char out[4] = {};
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, L"a中b", 3, out, 4, nullptr, &usedDefault));
    EXPECT_STREQ("a?b", out);
    EXPECT_TRUE(usedDefault);
}

TEST(CodePage, Utf8RoundTripAndSizeQueries)
{
    const char* utf8 = "\xE6\x88\xBF\xE9\x97\xB4 A \xF0\x9F\x98\x80";  // "房间 A 😀"
    const std::wstring expected = L"房间 A \U0001F600";

    // -1 counts the terminator; an output size of 0 asks for the size.
    ASSERT_EQ(7, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0));
    wchar_t wide[7];
    ASSERT_EQ(7, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 7));
    EXPECT_EQ(expected, std::wstring(wide));

    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(static_cast<int>(std::strlen(utf8)) + 1, bytes);
    std::vector<char> narrow(static_cast<std::size_t>(bytes));
    ASSERT_EQ(bytes, WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow.data(), bytes, nullptr, nullptr));
    EXPECT_STREQ(utf8, narrow.data());

    // Too small: nothing, and the reason.
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 6));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow.data(), bytes - 1, nullptr, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 7));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Conversions keep embedded zeros when a length is given.
    EXPECT_EQ(std::wstring(L"a\0b", 3), crt::FromUtf8(std::string("a\0b", 3)));
}

TEST(CodePage, InvalidUtf8BecomesOneReplacementPerMaximalSubpart)
{
    const wchar_t R = 0xFFFD;
    const struct {
        const char* input;
        std::wstring expected;
    } cases[] = {
        {"\x80", {R}},                                            // lone continuation
        {"a\xC3", {L'a', R}},                                     // truncated at the end
        {"\xE4\xB8", {R}},                                        // truncated three-byte form
        {"\xE4\xB8x", {R, L'x'}},                                 // broken by an ASCII byte
        {"\xC0\xAF", {R, R}},                                     // overlong two-byte
        {"\xE0\x80\xAF", {R, R, R}},                              // overlong three-byte
        {"\xED\xA0\x80", {R, R, R}},                              // surrogate
        {"\xF4\x90\x80\x80", {R, R, R, R}},                       // past U+10FFFF
        {"\xFF\xFE", {R, R}},                                     // never valid
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",  // the Unicode standard's sample
         {L'a', R, R, R, L'b', R, L'c', R, R, L'd'}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, crt::FromUtf8(c.input))
            << "input bytes: " << testing::PrintToString(std::string(c.input));
        const int length = static_cast<int>(std::strlen(c.input));
        std::vector<wchar_t> out(16);
        ASSERT_EQ(static_cast<int>(c.expected.size()),
                  MultiByteToWideChar(CP_UTF8, 0, c.input, length, out.data(), 16));
        EXPECT_EQ(c.expected, std::wstring(out.data(), c.expected.size()));
    }

    // Wide values that UTF-8 cannot carry leave as U+FFFD.
    const wchar_t bad[] = {0xD800, L'x', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ("\xEF\xBF\xBDx\xEF\xBF\xBD", crt::ToUtf8(std::wstring(bad, 3)));
}

// The one reading of a dotted IPv4 address that every reader agrees on.
TEST(DottedIPv4, FourDecimalPartsWithoutLeadingZeros)
{
    const std::pair<const char*, std::optional<std::array<std::uint8_t, 4>>> cases[] = {
        {"127.0.0.1", std::array<std::uint8_t, 4>{127, 0, 0, 1}},
        {"0.0.0.0", std::array<std::uint8_t, 4>{0, 0, 0, 0}},
        {"255.255.255.255", std::array<std::uint8_t, 4>{255, 255, 255, 255}},
        {"256.0.0.1", std::nullopt},
        {"010.0.0.1", std::nullopt},  // octal to the system's reader
        {"0x7f.0.0.1", std::nullopt},
        {"2130706433", std::nullopt},  // parts run together
        {"127.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [pszText, optWant] : cases) {
        const std::optional<std::uint32_t> optGot = port::ParseDottedIPv4(pszText);
        ASSERT_EQ(optGot.has_value(), optWant.has_value()) << '"' << pszText << '"';
        if (optGot) {
            std::array<std::uint8_t, 4> aGot{};
            std::memcpy(aGot.data(), &*optGot, aGot.size());
            EXPECT_EQ(aGot, *optWant) << '"' << pszText << '"';
        }
    }
}

// ------------------------------------------------------------------ decimals

TEST(Decimal, DigitsOnlyUpToTheMaximumHoweverManyThereAre)
{
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    struct Case {
        const char* pszText;
        std::uint64_t ullMax;
        std::optional<std::uint64_t> optWant;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"7", 5, std::nullopt},  // one digit past a maximum below ten
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"0000000000000000000000000080", 65535, 80},  // leading zeros are no overflow
        {"99999999999999999999999999", 65535, std::nullopt},
        {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"18446744073709551615", kAll, kAll},
        {"18446744073709551616", kAll, std::nullopt},
        {"", kAll, std::nullopt},
        {"+1", kAll, std::nullopt},
        {"-1", kAll, std::nullopt},
        {" 1", kAll, std::nullopt},
        {"1 ", kAll, std::nullopt},
        {"12x", kAll, std::nullopt},
        {"0x10", kAll, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(port::ParseDecimal(std::string_view(c.pszText), c.ullMax), c.optWant) << '"' << c.pszText << '"';
        const std::string strText = c.pszText;
        const std::wstring wstrText(strText.begin(), strText.end());
        EXPECT_EQ(port::ParseDecimal(wstrText, c.ullMax), c.optWant) << '"' << c.pszText << "\" wide";
    }
    // Digits of other scripts are no decimal digits here.
    EXPECT_EQ(port::ParseDecimal(std::wstring_view(L"\x0663"), kAll), std::nullopt);
}

TEST(WireText, CaseFoldsAsciiOnlyAndReadsBytesAsCodeUnits)
{
    EXPECT_TRUE(port::EqualsNoCaseAscii(std::string("Result-NUM"), L"result-num"));
    EXPECT_FALSE(port::EqualsNoCaseAscii(std::string("Result-Num"), L"Result-Nu"));
    // Byte 0xC4 is U+00C4 in the layer's code page; folding stops at ASCII.
    EXPECT_TRUE(port::EqualsNoCaseAscii(std::string("\xC4"), L"\u00C4"));
    EXPECT_FALSE(port::EqualsNoCaseAscii(std::string("\xC4"), L"\u00E4"));
    EXPECT_EQ(port::AsciiLower(std::string("HTTP://\xC4X")), "http://\xC4x");

    EXPECT_EQ(port::Trim(" \t a b \r\n", " \t\r\n"), "a b");
    EXPECT_EQ(port::Trim(" \t ", " \t"), "");
    std::string strOut;
    for (const int b : {0x00, 0x0A, 0x7F, 0xFF}) {
        port::AppendPercentEscape(strOut, static_cast<unsigned char>(b));
    }
    EXPECT_EQ(strOut, "%00%0A%7F%FF");
    EXPECT_EQ(port::HexDigitValue('f') * 16 + port::HexDigitValue(L'A'), 0xFA);
    EXPECT_EQ(port::HexDigitValue('g'), -1);
}

// ------------------------------------------------------------------ sync

// Entering twice is what this test is about; the lock analysis rightly
// forbids it everywhere else.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(Sync, CriticalSectionIsReentrantForItsOwnerOnly)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    auto otherCanTake = [&cs] {
        return std::async(std::launch::async,
                          [&cs] {
                              const bool taken = pthread_mutex_trylock(&cs.mutex) == 0;
                              if (taken) {
                                  pthread_mutex_unlock(&cs.mutex);
                              }
                              return taken;
                          })
            .get();
    };
    EXPECT_FALSE(otherCanTake());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(otherCanTake());  // still held once
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(otherCanTake());
    DeleteCriticalSection(&cs);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST(Sync, InterlockedCountsReturnTheNewValueAndLoseNothing)
{
    volatile LONG count = 0;
    EXPECT_EQ(1, InterlockedIncrement(&count));
    EXPECT_EQ(0, InterlockedDecrement(&count));
    EXPECT_EQ(-1, InterlockedDecrement(&count));
    InterlockedIncrement(&count);

    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&count] {
            for (int i = 0; i < 20000; ++i) {
                InterlockedIncrement(&count);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(80000, count);
}

TEST(Sync, ThreadIdsAndLastErrorArePerThread)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(0u, mine);
    EXPECT_EQ(mine, GetCurrentThreadId());
    SetLastError(5);

    DWORD other = 0;
    DWORD otherLastError = 1;
    std::thread([&] {
        other = GetCurrentThreadId();
        otherLastError = GetLastError();
        SetLastError(7);
    }).join();
    EXPECT_NE(0u, other);
    EXPECT_NE(mine, other);
    EXPECT_EQ(0u, otherLastError);
    EXPECT_EQ(5u, GetLastError());
}

TEST(Sync, TickCountAdvancesWithSleep)
{
    const DWORD start = GetTickCount();
    Sleep(50);
    const DWORD elapsed = GetTickCount() - start;  // unsigned: survives a wrap
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 60000u);
    EXPECT_TRUE(SwitchToThread());
}

// ------------------------------------------------------------------ threads

struct WorkerProbe {
    std::promise<DWORD> seenId;
    std::promise<void> release;
};

unsigned ProbeWorker(void* arg)
{
    auto* probe = static_cast<WorkerProbe*>(arg);
    probe->seenId.set_value(GetCurrentThreadId());
    probe->release.get_future().wait();
    return 0;
}

TEST(Thread, WorkerKnowsItsIdBeforeItRunsAndIsCountedUntilItReturns)
{
    WorkerProbe probe;
    auto idFuture = probe.seenId.get_future();
    unsigned id = 0;
    const UINT_PTR handle = _beginthreadex(nullptr, 0, ProbeWorker, &probe, 0, &id);
    ASSERT_NE(0u, handle);
    EXPECT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_EQ(id, idFuture.get());
    EXPECT_EQ(1u, port::LiveWorkerThreads());

    probe.release.set_value();
    EXPECT_TRUE(port::WaitForWorkerThreads(30000));
    EXPECT_EQ(0u, port::LiveWorkerThreads());
    EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(handle)));
}

// A task that leaves descriptors to be closed once its thread is idle.
struct CloseProbe {
    std::array<int, 20> afd{};
    std::array<bool, 20> abLeft{};  // CloseWhenIdle took it
    bool bOpenAtReturn = true;      // every one it left was still open as it returned
};

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

unsigned CloseWorker(void* arg)
{
    auto* probe = static_cast<CloseProbe*>(arg);
    for (std::size_t i = 0; i < probe->afd.size(); ++i) {
        probe->abLeft[i] = port::detail::CloseWhenIdle(probe->afd[i]);
    }
    for (std::size_t i = 0; i < probe->afd.size(); ++i) {
        probe->bOpenAtReturn = probe->bOpenAtReturn && (!probe->abLeft[i] || IsOpen(probe->afd[i]));
    }
    return 0;
}

TEST(Thread, DescriptorsLeftForAnIdleMomentAreClosedBeforeTheWorkerCountsAsFinished)
{
    CloseProbe probe;
    for (int& fd : probe.afd) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    // Only a worker's task leaves anything: elsewhere the caller closes.
    EXPECT_FALSE(port::detail::CloseWhenIdle(probe.afd[0]));

    unsigned id = 0;
    ASSERT_NE(0u, _beginthreadex(nullptr, 0, CloseWorker, &probe, 0, &id));
    ASSERT_TRUE(port::WaitForWorkerThreads(30000));
    EXPECT_TRUE(probe.bOpenAtReturn);
    // A bounded list: the task closes what does not fit itself.
    const auto left = static_cast<std::size_t>(std::count(probe.abLeft.begin(), probe.abLeft.end(), true));
    EXPECT_EQ(16u, left);
    for (std::size_t i = 0; i < probe.afd.size(); ++i) {
        EXPECT_EQ(!probe.abLeft[i], IsOpen(probe.afd[i])) << "descriptor " << i;
        if (!probe.abLeft[i]) {
            ::close(probe.afd[i]);
        }
    }
}

// What one worker task saw of its own message queue.
struct QueueProbe {
    WPARAM posted;
    WPARAM received = 0;
    pthread_t thread{};
    bool leaveMessage;
    std::promise<void>* done = nullptr;  // set once the task has seen its queue
};

unsigned QueueWorker(void* arg)
{
    auto* probe = static_cast<QueueProbe*>(arg);
    probe->thread = pthread_self();
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, probe->posted, 0);
    if (!probe->leaveMessage) {
        MSG msg{};
        GetMessageW(&msg, nullptr, 0, 0);
        probe->received = msg.wParam;
    }
    if (probe->done != nullptr) {
        probe->done->set_value();
    }
    return 0;
}

// Tasks that hold until every one of the batch is running at once.
struct BatchProbe {
    std::mutex mtx;
    std::condition_variable cv;
    std::set<DWORD> ids;
    bool release = false;
};

unsigned BatchWorker(void* arg)
{
    auto* probe = static_cast<BatchProbe*>(arg);
    std::unique_lock<std::mutex> lock(probe->mtx);
    probe->ids.insert(GetCurrentThreadId());
    probe->cv.notify_all();
    probe->cv.wait(lock, [probe] { return probe->release; });
    return 0;
}

TEST(Thread, TaskOnAParkedThreadGetsAQueueOfItsOwn)
{
    // Threads parked by earlier work would take the next starts as readily
    // as the first task's thread: keep them all busy meanwhile, more of them
    // than the layer ever parks.
    using namespace std::chrono_literals;
    constexpr size_t kHeld = 9;
    // Outlive every task: a task may still be inside set_value when its
    // waiter has gone on.
    std::deque<std::promise<void>> dequeDone;
    BatchProbe hold;
    struct CRelease {
        BatchProbe& probe;
        ~CRelease()
        {
            {
                std::lock_guard<std::mutex> lock(probe.mtx);
                probe.release = true;
            }
            probe.cv.notify_all();
            EXPECT_TRUE(port::WaitForWorkerThreads(30000));
        }
    } release{hold};
    for (size_t i = 0; i < kHeld; ++i) {
        ASSERT_NE(0u, _beginthreadex(nullptr, 0, BatchWorker, &hold, 0, nullptr));
    }
    {
        std::unique_lock<std::mutex> lock(hold.mtx);
        ASSERT_TRUE(hold.cv.wait_for(lock, 30s, [&] { return hold.ids.size() == kHeld; }));
    }

    // The first task leaves a message in its queue. Tasks started after it
    // read the first message of theirs; whichever of them runs on the first
    // task's parked thread, under a new id, must not receive the leftover.
    QueueProbe first{1, 0, {}, true, &dequeDone.emplace_back()};
    ASSERT_NE(0u, _beginthreadex(nullptr, 0, QueueWorker, &first, 0, nullptr));
    ASSERT_EQ(std::future_status::ready, first.done->get_future().wait_for(30s));
    // The thread parks just after its task has returned; no call reports it.
    const auto parkedBy = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        unsigned uSpinning = 0;
        unsigned uSleeping = 0;
        port::ParkedThreadsForTest(&uSpinning, &uSleeping);
        if (uSpinning + uSleeping > 0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), parkedBy) << "the first task's thread never parked";
        std::this_thread::yield();
    }

    for (WPARAM posted = 2; posted < 200; ++posted) {
        QueueProbe next{posted, 0, {}, false, &dequeDone.emplace_back()};
        ASSERT_NE(0u, _beginthreadex(nullptr, 0, QueueWorker, &next, 0, nullptr));
        ASSERT_EQ(std::future_status::ready, next.done->get_future().wait_for(30s));
        EXPECT_EQ(posted, next.received);
        if (pthread_equal(first.thread, next.thread)) {
            return;
        }
    }
    FAIL() << "no later task ran on the first task's thread, parked while every other was busy";
}

// Starts n tasks, checks that all of them run at the same time, each under an
// id of its own and counted, and lets them end. A parked thread that is not
// woken for its task would end its sleep only after its idle life of 5 s, so
// the bound on the start tells a lost wake-up from a slow machine.
void RunBatchAtOnce(unsigned n)
{
    BatchProbe probe;
    std::set<DWORD> started;
    for (unsigned i = 0; i < n; ++i) {
        unsigned id = 0;
        ASSERT_NE(0u, _beginthreadex(nullptr, 0, BatchWorker, &probe, 0, &id));
        started.insert(id);
    }
    {
        std::unique_lock<std::mutex> lock(probe.mtx);
        EXPECT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(2), [&] { return probe.ids.size() == n; }))
            << probe.ids.size() << " of " << n << " tasks running";
        EXPECT_EQ(started, probe.ids);
        EXPECT_EQ(n, port::LiveWorkerThreads());
        probe.release = true;
    }
    probe.cv.notify_all();
    EXPECT_TRUE(port::WaitForWorkerThreads(30000));
}

TEST(Thread, EveryTaskOfABurstRunsAtOnceWhetherItsThreadSpinsOrSleeps)
{
    constexpr unsigned kTasks = 6;
    // Fresh threads at first, or parked ones that are still looking for work.
    RunBatchAtOnce(kTasks);

    // Once they have all gone to sleep, each start has to wake one of them.
    unsigned spinning = 0;
    unsigned sleeping = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::yield();
        port::ParkedThreadsForTest(&spinning, &sleeping);
    } while ((spinning != 0 || sleeping < kTasks) && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(0u, spinning);
    ASSERT_GE(sleeping, kTasks);
    RunBatchAtOnce(kTasks);

    // Right after a burst the parked threads are spinning: a task started
    // then is taken by one of them.
    RunBatchAtOnce(1);
    RunBatchAtOnce(kTasks);
}

unsigned CountCall(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return 0;
}

TEST(Thread, StartFailureSeamStartsNothing)
{
    std::atomic<int> calls{0};
    port::SetThreadStartFailureForTest(true);
    unsigned id = 99;
    SetLastError(0);
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, CountCall, &calls, 0, &id));
    EXPECT_NE(0u, GetLastError());
    EXPECT_EQ(0u, port::LiveWorkerThreads());

    port::SetThreadStartFailureForTest(false);
    ASSERT_NE(0u, _beginthreadex(nullptr, 64 * 1024, CountCall, &calls, 0, nullptr));
    EXPECT_TRUE(port::WaitForWorkerThreads(30000));
    EXPECT_EQ(1, calls.load());
}

// Whether spinning pays is judged for the whole process; each case starts
// from a quiet machine and leaves one behind.
class SpinGauge : public ::testing::Test {
protected:
    void SetUp() override { port::ResetSpinGaugeForTest(); }
    void TearDown() override
    {
        port::RestoreLateYieldForTest();
        port::ResetSpinGaugeForTest();
    }
};

// Rounds of which every nth is late, until spinning is cut to the given
// quarters; the number of rounds it took, or 0 when it never came to that.
unsigned RoundsUntil(unsigned uQuarters, unsigned uEveryNthLate, unsigned uMaxRounds = 1000)
{
    for (unsigned i = 1; i <= uMaxRounds; ++i) {
        port::NoteSpinRoundForTest(i % uEveryNthLate == 0);
        if (port::SpinQuarters() == uQuarters) {
            return i;
        }
    }
    return 0;
}

TEST_F(SpinGauge, AShareOfLateRoundsThatStaysHighTurnsSpinningDown)
{
    EXPECT_EQ(port::SpinQuarters(), 4u);
    // One late yield, even a short burst of them, is no proof of a busy
    // machine; neither is one late round in five for ever.
    for (int i = 0; i < 5; ++i) {
        port::NoteSpinRoundForTest(true);
    }
    EXPECT_EQ(port::SpinQuarters(), 4u);
    port::ResetSpinGaugeForTest();
    EXPECT_EQ(RoundsUntil(2, 5), 0u);

    // Every round late: halved first, then stopped.
    port::ResetSpinGaugeForTest();
    const unsigned uToHalf = RoundsUntil(2, 1);
    const unsigned uToNone = RoundsUntil(0, 1);
    EXPECT_GT(uToHalf, 5u);
    EXPECT_GT(uToNone, 0u);
    // Half of them late stops it too.
    port::ResetSpinGaugeForTest();
    EXPECT_GT(RoundsUntil(0, 2), 0u);

    // Prompt rounds bring it back, but not the first one.
    for (int i = 0; i < 200; ++i) {
        port::NoteSpinRoundForTest(true);
    }
    port::NoteSpinRoundForTest(false);
    EXPECT_EQ(port::SpinQuarters(), 0u);
    EXPECT_GT(RoundsUntil(4, 1000000), 0u);
}

// One waiter whose waits are mixed: most are a quick hand-over, every third
// lasts milliseconds. The plan covers the quick ones, so the long ones run
// out; runs the real spin against that pattern and returns how many ran out.
unsigned SpinThroughMixedWaits(unsigned uRounds)
{
    using Clock = std::chrono::steady_clock;
    port::CWaitSpinPlan plan;
    unsigned uRanOut = 0;
    for (unsigned i = 0; i < uRounds; ++i) {
        const auto wait = i % 3 == 2 ? std::chrono::microseconds(3000) : std::chrono::microseconds(20);
        const auto start = Clock::now();
        if (port::SpinFor(plan.SpinUs(), [&] { return Clock::now() - start >= wait; })) {
            plan.NoteWait(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        } else {
            ++uRanOut;
            plan.NoteWait(static_cast<std::uint64_t>(wait.count()));  // a producer would have woken it then
        }
    }
    return uRanOut;
}

TEST_F(SpinGauge, SpinsThatRunOutLeaveSpinningOnOnlyLateYieldsTurnItDown)
{
    // No yield counts as late: a quiet machine, however the waits go.
    port::SetLateYieldForTest(std::chrono::hours(1));
    const unsigned uRanOut = SpinThroughMixedWaits(300);
    EXPECT_GE(uRanOut, 60u) << "the pattern should make spins run out";
    EXPECT_EQ(port::SpinQuarters(), 4u) << uRanOut << " spins ran out";

    // Every yield late: the same waits now tell of a busy machine.
    port::SetLateYieldForTest(std::chrono::microseconds(-1));
    SpinThroughMixedWaits(100);
    EXPECT_EQ(port::SpinQuarters(), 0u);
}

TEST_F(SpinGauge, StoppedSpinningLooksNotAndComesBackThroughProbes)
{
    ASSERT_GT(RoundsUntil(0, 1), 0u);
    unsigned uLooks = 0;
    EXPECT_FALSE(port::SpinFor(port::SpinTuning::kMaxSpinUs, [&] { return ++uLooks > 1000000; }));
    EXPECT_EQ(uLooks, 0u);

    // Waits that still plan a spin make a one-yield probe now and then; on a
    // quiet machine those bring spinning back.
    port::SetLateYieldForTest(std::chrono::hours(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port::SpinQuarters() != 4 && std::chrono::steady_clock::now() < deadline) {
        port::SpinFor(port::SpinTuning::kMaxSpinUs, [&] { return ++uLooks > 1000000; });
    }
    EXPECT_EQ(port::SpinQuarters(), 4u);
}

// What a wake-up costs is the median of the recent ones, so that one sleeper
// held up by a busy moment does not make every parked thread spin longer.
TEST(WakeUpCost, IsTheMedianOfTheRecentWakeUps)
{
    using us = std::chrono::microseconds;
    struct Case {
        const char* pszWhat;
        std::vector<std::int64_t> vecTold;
        DWORD dwExpected;
    };
    const Case cases[] = {
        {"none told yet: no spin", {}, 0},
        {"one", {40}, 40},
        {"an outlier either way moves it not", {30, 5000, 20, 25, 0}, 25},
        {"only the recent ones count", std::vector<std::int64_t>(port::SpinTuning::kWakeSamples, 9), 9},
        {"a negative clock step is no wake-up cost", {-50}, 0},
        {"a wake-up after hours is capped", {std::int64_t{30} * 60 * 60 * 1000 * 1000}, port::SpinTuning::kLongWaitUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        port::ResetWakeUpCostForTest();
        // Older wake-ups that the recent ones push out.
        if (c.vecTold.size() == port::SpinTuning::kWakeSamples) {
            for (unsigned i = 0; i < port::SpinTuning::kWakeSamples; ++i) {
                port::NoteWakeUp(us(900));
            }
        }
        for (const std::int64_t llUs : c.vecTold) {
            port::NoteWakeUp(us(llUs));
        }
        EXPECT_EQ(port::WakeUpUs(), c.dwExpected);
    }
    port::ResetWakeUpCostForTest();
}

// ------------------------------------------------------------------ message queue

// Posts to a thread after a pause, so that a GetMessageW that should block
// has something to return; a bound on a hang, not a speed check.
void PostLater(DWORD threadId, UINT message, int delayMs)
{
    std::thread([=] {
        Sleep(static_cast<DWORD>(delayMs));
        PostThreadMessageW(threadId, message, 0, 0);
    }).detach();
}

struct TimerCall {
    HWND hwnd;
    UINT message;
    UINT_PTR id;
    DWORD threadId;
};
std::vector<TimerCall> g_vecTimerCalls;
std::vector<TimerCall> g_vecOtherProcCalls;
bool g_bKillInProc = false;

void RecordTick(HWND hwnd, UINT msg, UINT_PTR id, DWORD /*time*/)
{
    g_vecTimerCalls.push_back({hwnd, msg, id, GetCurrentThreadId()});
    if (g_bKillInProc) {
        EXPECT_TRUE(KillTimer(nullptr, id));
    }
}

void OtherTick(HWND hwnd, UINT msg, UINT_PTR id, DWORD /*time*/)
{
    g_vecOtherProcCalls.push_back({hwnd, msg, id, GetCurrentThreadId()});
}

// Each test gets the main thread's queue empty and leaves it so: timers it
// set are killed and posted messages it left are taken off.
class MessageQueue : public testing::Test {
protected:
    void SetUp() override
    {
        g_vecTimerCalls.clear();
        g_vecOtherProcCalls.clear();
        g_bKillInProc = false;
        shdtest::DrainPostedMessages();
    }
    void TearDown() override
    {
        for (UINT_PTR id : m_vecTimers) {
            KillTimer(nullptr, id);
        }
        shdtest::DrainPostedMessages();
    }

    UINT_PTR SetTestTimer(UINT_PTR id, UINT elapse, TIMERPROC proc)
    {
        const UINT_PTR set = SetTimer(nullptr, id, elapse, proc);
        m_vecTimers.push_back(set);
        return set;
    }

    static MSG Next()
    {
        MSG msg{};
        EXPECT_EQ(TRUE, GetMessageW(&msg, nullptr, 0, 0));
        return msg;
    }

private:
    std::vector<UINT_PTR> m_vecTimers;
};

TEST_F(MessageQueue, PostedMessagesComeInOrderThenQuit)
{
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 10, -10));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 20, -20));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 3, 30, -30));
    PostQuitMessage(4);
    for (UINT i = 1; i <= 3; ++i) {
        const MSG msg = Next();
        EXPECT_EQ(WM_USER + i, msg.message);
        EXPECT_EQ(10u * i, msg.wParam);
        EXPECT_EQ(-10 * static_cast<LPARAM>(i), msg.lParam);
        EXPECT_EQ(0, DispatchMessageW(&msg));
    }
    MSG msg{};
    EXPECT_EQ(FALSE, GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(WM_QUIT, msg.message);
    EXPECT_EQ(4u, msg.wParam);

    // A posted WM_QUIT ends the pump the same way, in its turn.
    PostThreadMessageW(self, WM_USER, 0, 0);
    PostThreadMessageW(self, WM_QUIT, 0, 0);
    EXPECT_EQ(WM_USER, Next().message);
    EXPECT_EQ(FALSE, GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(-1, GetMessageW(nullptr, nullptr, 0, 0));
}

TEST_F(MessageQueue, PostFromAnotherThreadWakesTheBlockedPump)
{
    PostLater(GetCurrentThreadId(), WM_USER + 7, 50);
    EXPECT_EQ(WM_USER + 7, Next().message);

    // Ids never handed out name no thread.
    EXPECT_FALSE(PostThreadMessageW(0, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFFF, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
}

unsigned PumpOne(void* arg)
{
    MSG msg{};
    GetMessageW(&msg, nullptr, 0, 0);
    static_cast<std::promise<UINT>*>(arg)->set_value(msg.message);
    return 0;
}

TEST_F(MessageQueue, PostToAWorkerBeforeItPumps)
{
    std::promise<UINT> received;
    auto future = received.get_future();
    unsigned id = 0;
    ASSERT_NE(0u, _beginthreadex(nullptr, 0, PumpOne, &received, 0, &id));
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 3, 0, 0));
    EXPECT_EQ(WM_USER + 3, future.get());
    EXPECT_TRUE(port::WaitForWorkerThreads(30000));
}

TEST_F(MessageQueue, TimerProcRunsInsideDispatchOnTheSettingThread)
{
    const UINT_PTR id = SetTestTimer(0, 20, RecordTick);
    ASSERT_NE(0u, id);
    const MSG msg = Next();
    EXPECT_EQ(WM_TIMER, msg.message);
    EXPECT_EQ(id, msg.wParam);
    EXPECT_TRUE(g_vecTimerCalls.empty());  // taking a tick calls nothing

    EXPECT_FALSE(TranslateMessage(&msg));
    DispatchMessageW(&msg);
    ASSERT_EQ(1u, g_vecTimerCalls.size());
    EXPECT_EQ(nullptr, g_vecTimerCalls[0].hwnd);
    EXPECT_EQ(WM_TIMER, g_vecTimerCalls[0].message);
    EXPECT_EQ(id, g_vecTimerCalls[0].id);
    EXPECT_EQ(GetCurrentThreadId(), g_vecTimerCalls[0].threadId);

    // A second timer gets its own id; posted messages go before due ticks.
    const UINT_PTR second = SetTestTimer(777, 10, RecordTick);
    EXPECT_NE(0u, second);
    EXPECT_NE(id, second);
    Sleep(40);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(WM_USER, Next().message);
    EXPECT_EQ(WM_TIMER, Next().message);
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_TRUE(KillTimer(nullptr, second));
    EXPECT_FALSE(KillTimer(nullptr, second));
}

TEST_F(MessageQueue, SlowPumpGetsOneTickNotABacklog)
{
    const UINT_PTR id = SetTestTimer(0, 500, RecordTick);
    ASSERT_NE(0u, id);
    Sleep(1600);  // three periods missed
    EXPECT_EQ(WM_TIMER, Next().message);
    // The next tick is a period away; a message posted meanwhile comes first.
    PostLater(GetCurrentThreadId(), WM_USER, 50);
    EXPECT_EQ(WM_USER, Next().message);
    EXPECT_EQ(WM_TIMER, Next().message);
}

TEST_F(MessageQueue, KilledTimerDeliversNothingMore)
{
    g_bKillInProc = true;
    SetTestTimer(0, 10, RecordTick);
    const MSG first = Next();
    DispatchMessageW(&first);
    ASSERT_EQ(1u, g_vecTimerCalls.size());  // the proc killed its own timer safely
    PostLater(GetCurrentThreadId(), WM_USER, 100);
    EXPECT_EQ(WM_USER, Next().message);

    // A tick taken before KillTimer is not delivered by a later dispatch.
    g_bKillInProc = false;
    const UINT_PTR id = SetTestTimer(0, 10, RecordTick);
    const MSG tick = Next();
    ASSERT_EQ(WM_TIMER, tick.message);
    EXPECT_TRUE(KillTimer(nullptr, id));
    DispatchMessageW(&tick);
    EXPECT_EQ(1u, g_vecTimerCalls.size());
}

TEST_F(MessageQueue, SetTimerWithALiveIdReplacesIt)
{
    const UINT_PTR id = SetTestTimer(0, 10, RecordTick);
    ASSERT_NE(0u, id);
    EXPECT_EQ(id, SetTestTimer(id, 10, OtherTick));
    const MSG tick = Next();
    EXPECT_EQ(id, tick.wParam);
    DispatchMessageW(&tick);
    EXPECT_TRUE(g_vecTimerCalls.empty());
    EXPECT_EQ(1u, g_vecOtherProcCalls.size());

    // The period restarts with the new value: no tick for a minute.
    EXPECT_EQ(id, SetTestTimer(id, 60000, OtherTick));
    PostLater(GetCurrentThreadId(), WM_USER, 100);
    EXPECT_EQ(WM_USER, Next().message);
}

// ------------------------------------------------------------------ COM basics

// Counts the references that its holders take and give back.
struct CCounted {
    int nRefs = 1;  // the one its maker handed out
    bool bFreed = false;
    void AddRef() { ++nRefs; }
    void Release()
    {
        if (--nRefs == 0) {
            bFreed = true;
        }
    }
};

TEST(ComRef, EveryReferenceTakenIsGivenBackOnce)
{
    CCounted obj;
    {
        const port::CComRef<CCounted> spHeld(&obj);
        EXPECT_EQ(obj.nRefs, 2);
        port::CComRef<CCounted> spCopy = spHeld;
        EXPECT_EQ(obj.nRefs, 3);
        port::CComRef<CCounted> spMoved = std::move(spCopy);
        EXPECT_EQ(obj.nRefs, 3);
        EXPECT_FALSE(spCopy);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
        spMoved = spHeld;      // the same object again: one reference, not two
        EXPECT_EQ(obj.nRefs, 3);
        spMoved.Reset();
        EXPECT_EQ(obj.nRefs, 2);
    }
    EXPECT_EQ(obj.nRefs, 1);

    // An out-parameter hands over the maker's reference; the holder adopts
    // it, and a second Receive gives the first one back.
    {
        port::CComRef<CCounted> spOut;
        *spOut.Receive() = &obj;
        EXPECT_EQ(obj.nRefs, 1);
        CCounted other;
        *spOut.Receive() = &other;
        EXPECT_TRUE(obj.bFreed);
        CCounted* pHandedOn = spOut.Detach();
        EXPECT_EQ(pHandedOn, &other);
        EXPECT_FALSE(spOut);
        EXPECT_EQ(other.nRefs, 1);
    }
    const port::CComRef<CCounted> spNone(nullptr);
    EXPECT_EQ(spNone.Get(), nullptr);
}

TEST(ComTypes, BstrIsLengthPrefixedAndTerminated)
{
    BSTR text = SysAllocString(L"abc");
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(3u, SysStringLen(text));
    std::uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - sizeof(prefix), sizeof(prefix));
    EXPECT_EQ(3 * sizeof(wchar_t), prefix);
    EXPECT_STREQ(L"abc", text);
    SysFreeString(text);

    BSTR part = SysAllocStringLen(L"a\0bcdef", 3);
    EXPECT_EQ(3u, SysStringLen(part));
    EXPECT_EQ(std::wstring(L"a\0b", 3), std::wstring(part, 3));
    EXPECT_EQ(L'\0', part[3]);
    SysFreeString(part);

    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(4u, SysStringLen(blank));
    EXPECT_EQ(std::wstring(5, L'\0'), std::wstring(blank, 5));
    SysFreeString(blank);

    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    SysFreeString(nullptr);
}

TEST(ComTypes, GuidsCompareEveryByte)
{
    GUID other = IID_IUnknown;
    EXPECT_TRUE(other == IID_IUnknown);
    other.Data4[7] ^= 1;
    EXPECT_TRUE(other != IID_IUnknown);
    EXPECT_FALSE(IsEqualIID(other, IID_IUnknown));
}

// ------------------------------------------------------------------ message boxes

// The observer and the echo are process-wide: put back the defaults.
class MessageBox : public testing::Test {
protected:
    void TearDown() override
    {
        port::SetMessageBoxObserver(nullptr);
        port::SetMessageBoxEcho(true);
    }
};

TEST_F(MessageBox, OneLineOnStandardErrorAndEveryBoxObserved)
{
    std::vector<DWORD> threads;
    auto pBoxes = std::make_unique<shdtest::CMessageBoxRecorder>(shdtest::CMessageBoxRecorder::EEcho::Keep,
                                                                 [&](const std::wstring&, const std::wstring&) {
                                                                     threads.push_back(GetCurrentThreadId());
                                                                     return true;
                                                                 });

    testing::internal::CaptureStderr();
    EXPECT_EQ(IDOK, MessageBoxW(nullptr, L"m_queMSG is empty", L"warning:beginloop", MB_OK));
    EXPECT_EQ(IDOK, MessageBoxW(nullptr, L"收到", L"", MB_OK));
    EXPECT_EQ(IDOK, MessageBoxW(nullptr, L"InternetOpenW 12029", nullptr, MB_OK));
    EXPECT_EQ("[warning:beginloop] m_queMSG is empty\n[] \xE6\x94\xB6\xE5\x88\xB0\n[Error] InternetOpenW 12029\n",
              testing::internal::GetCapturedStderr());

    port::SetMessageBoxEcho(false);
    testing::internal::CaptureStderr();
    DWORD worker = 0;
    std::thread([&] {
        worker = GetCurrentThreadId();
        MessageBoxW(nullptr, L"quiet", L"t", MB_OK);
    }).join();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    const auto boxes = pBoxes->Boxes();
    ASSERT_EQ(4u, boxes.size());
    ASSERT_EQ(4u, threads.size());
    EXPECT_EQ(std::wstring(L"m_queMSG is empty"), boxes[0].text);
    EXPECT_EQ(std::wstring(L"warning:beginloop"), boxes[0].caption);
    EXPECT_EQ(std::wstring(L""), boxes[1].caption);
    EXPECT_EQ(std::wstring(L"Error"), boxes[2].caption);
    EXPECT_EQ(worker, threads[3]);

    pBoxes.reset();  // removes the observer
    MessageBoxW(nullptr, L"unseen", L"t", MB_OK);
    EXPECT_EQ(4u, threads.size());
}

// ------------------------------------------------------------------ process

TEST(Process, WorkingSetIsResidentMemory)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(nullptr, process);
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(GetProcessMemoryInfo(process, &before, sizeof(before)));
    EXPECT_GT(before.WorkingSetSize, 0u);
    EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);

    // Touching 64 MiB must show in the figure: it counts resident pages.
    std::vector<char> block(64u << 20);
    std::memset(block.data(), 1, block.size());
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(GetProcessMemoryInfo(process, &after, sizeof(after)));
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + (32u << 20));
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_TRUE(CloseHandle(process));

    EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1));
    EXPECT_FALSE(GetProcessMemoryInfo(process, &after, 4));
}

}  // namespace
