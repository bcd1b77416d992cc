// gethostbyname on Windows: bounded by the request deadline, with the last
// error telling a resolver that gave no answer (WSATRY_AGAIN) from a name that
// does not resolve (WSAHOST_NOT_FOUND); a resolver that never answers holds no
// more than the look-up pool's threads; one entry per name, kept for good.
// Names other than "localhost" and those under it go to the port layer's
// resolver seam.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HeldLookups.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"
#include "port/winsock.h"

using namespace std::chrono_literals;

namespace {

const std::uint32_t kAddress = shdtest::LoopbackAddress();

using shdtest::CHeldLookups;

class LookupWinTest : public testing::Test {
protected:
    void SetUp() override { port::SetHttpSettings({5000, 5000, kDeadlineMs}); }
    void TearDown() override
    {
        // Held look-ups go on and finish however the test ended, so that the
        // next test finds the pool empty.
        m_spHeld->Release();
        port::testhooks::WaitForLookupsToFinish();
        port::testhooks::FailLookupThreadStarts(false);
        port::testhooks::SetResolver(nullptr);
        port::SetHttpSettings({});
    }

    // "missing.test" does not resolve, "room.test" at once, the rest are held.
    void InstallResolver()
    {
        port::testhooks::SetResolver([spHeld = m_spHeld](const std::string& strName) -> std::optional<std::uint32_t> {
            if (strName == "missing.test") {
                return std::nullopt;
            }
            if (strName == "room.test") {
                return kAddress;
            }
            return spHeld->Resolve();
        });
    }

    static constexpr DWORD kDeadlineMs = 300;
    std::shared_ptr<CHeldLookups> m_spHeld = std::make_shared<CHeldLookups>();
};

TEST_F(LookupWinTest, GivesUpAtTheRequestDeadlineAndSaysWhy)
{
    InstallResolver();
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [] {
        ws::hostent* pEntry = ws::gethostbyname("held.test");
        return std::make_pair(pEntry, WSAGetLastError());
    });
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto [pEntry, nError] = call.get();
    EXPECT_EQ(pEntry, nullptr);
    EXPECT_EQ(nError, WSATRY_AGAIN);
    EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs));
    EXPECT_EQ(m_spHeld->Started(), 1);

    EXPECT_EQ(ws::gethostbyname("missing.test"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ws::gethostbyname(""), nullptr);
    EXPECT_EQ(ws::gethostbyname(nullptr), nullptr);
}

TEST_F(LookupWinTest, EntriesAreKeptPerNameAndDottedAddressesNeedNoResolver)
{
    std::vector<std::string> vecAsked;
    port::testhooks::SetResolver([&vecAsked](const std::string& strName) -> std::optional<std::uint32_t> {
        vecAsked.push_back(strName);
        return kAddress;
    });
    ws::hostent* pFirst = ws::gethostbyname("room.test");
    ASSERT_NE(pFirst, nullptr);
    ASSERT_EQ(pFirst->h_length, 4);
    std::uint32_t uAddr = 0;
    std::memcpy(&uAddr, pFirst->h_addr_list[0], sizeof uAddr);
    EXPECT_EQ(uAddr, kAddress);
    ws::hostent* pOther = ws::gethostbyname("other.test");
    EXPECT_EQ(ws::gethostbyname("room.test"), pFirst);  // the next look-up leaves the first entry be
    EXPECT_NE(pOther, pFirst);
    EXPECT_STREQ(pFirst->h_name, "room.test");

    ws::hostent* pDotted = ws::gethostbyname("10.1.2.3");
    ASSERT_NE(pDotted, nullptr);
    std::memcpy(&uAddr, pDotted->h_addr_list[0], sizeof uAddr);
    EXPECT_EQ(uAddr, 0x0302010Au);
    EXPECT_EQ(vecAsked, (std::vector<std::string>{"room.test", "other.test", "room.test"}));
}

// "localhost" and names under it are loopback before any resolver, as on
// Linux: the seam that fails every name is never asked for them, and the
// system's resolver, which knows "localhost" alone, never sees them either.
TEST_F(LookupWinTest, LoopbackNamesAreAnsweredWithoutAResolver)
{
    std::vector<std::string> vecAsked;
    port::testhooks::SetResolver([&vecAsked](const std::string& strName) -> std::optional<std::uint32_t> {
        vecAsked.push_back(strName);
        return std::nullopt;
    });
    const struct {
        const char* pszName;
        bool bLoopback;
    } cases[] = {
        {"localhost", true},     {"LocalHost.", true},      {"proxy.localhost", true},
        {"a.b.LOCALHOST", true}, {"localhost.test", false}, {".localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        vecAsked.clear();
        ws::hostent* pEntry = ws::gethostbyname(c.pszName);
        if (!c.bLoopback) {
            EXPECT_EQ(pEntry, nullptr);
            EXPECT_EQ(vecAsked, std::vector<std::string>{c.pszName});
            continue;
        }
        ASSERT_NE(pEntry, nullptr);
        std::uint32_t uAddr = 0;
        std::memcpy(&uAddr, pEntry->h_addr_list[0], sizeof uAddr);
        EXPECT_EQ(uAddr, kAddress);
        EXPECT_TRUE(vecAsked.empty());
    }
}

// A resolver that never answers holds at most the pool's threads: look-ups
// beyond them wait in the queue within their own deadline and leave it when
// they give up, so neither threads nor queued look-ups pile up.
TEST_F(LookupWinTest, LookUpsInFlightStayBoundedWhateverTheResolverDoes)
{
    InstallResolver();
    const int nLimit = port::testhooks::LookupThreadLimit();
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        std::vector<std::future<int>> vecCalls;
        vecCalls.reserve(3 * static_cast<std::size_t>(nLimit));
        for (int i = 0; i < 3 * nLimit; ++i) {
            vecCalls.push_back(std::async(std::launch::async, [] {
                return ws::gethostbyname("held.test") == nullptr ? WSAGetLastError() : 0;
            }));
        }
        for (auto& call : vecCalls) {
            ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(call.get(), WSATRY_AGAIN);
        }
        EXPECT_LE(m_spHeld->Started(), nLimit);
        EXPECT_LE(port::testhooks::LookupThreads(), nLimit);
        EXPECT_LE(port::testhooks::LookupsInFlight(), nLimit);
    }
    // The pool's threads are all held, and a name answered at once still waits
    // its turn within its own deadline.
    EXPECT_EQ(ws::gethostbyname("room.test"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSATRY_AGAIN);
    m_spHeld->Release();
    port::testhooks::WaitForLookupsToFinish();
    EXPECT_EQ(port::testhooks::LookupsInFlight(), 0);
    EXPECT_NE(ws::gethostbyname("room.test"), nullptr);
}

// With no thread to be had, a look-up fails at once while none of the pool
// runs, rather than waiting for one that never comes.
TEST_F(LookupWinTest, LookUpWithoutAThreadFailsAtOnce)
{
    InstallResolver();
    // A thread of an earlier test that has not yet seen the queue empty
    // would take the look-up.
    while (port::testhooks::LookupThreads() != 0) {
        std::this_thread::yield();
    }
    port::testhooks::FailLookupThreadStarts(true);
    EXPECT_EQ(ws::gethostbyname("room.test"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(port::testhooks::LookupsInFlight(), 0);
    port::testhooks::FailLookupThreadStarts(false);
    EXPECT_NE(ws::gethostbyname("room.test"), nullptr);
}

}  // namespace
