// Stand-in game proxy server: answers the room user list request of the
// harness on 127.0.0.1 with the nine result headers of one room, so that the
// whole program can run without the real game proxy server.
//
//   shd-proxy-standin [--port N] [--uins "10001+10002"] [--nicks 'alice"bob'] [--users N]
//   shd-proxy-standin [--port N] --replay FILE.har [--replay-timing] [--replay-strict]
//                     [--replay-ignore-query NAME]...
//
// With --replay it answers instead from an HTTP Archive, such as the
// harness's --har writes (see ReplayServer.h); with --replay-strict it ends
// with what the run did not match or use.
//
// Prints "listening on 127.0.0.1:<port>" once it accepts connections and stops
// cleanly on SIGINT or SIGTERM.
//
// The HTTP side is libmicrohttpd with one polling thread: it bounds every
// connection's idle time and memory, answers malformed requests itself, and
// hands the request method to us as the client spelt it, which the game
// proxy server's one verb "Get" needs. Its epoll mode was tried and left:
// once held at the connection limit, it let clients queued meanwhile wait
// for the idle time-out after the held ones had gone, where poll takes them
// at once.

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HarArchive.h"
#include "LibraryMessage.h"
#include "ReplayServer.h"
#include "RoomListHeaders.h"
#include "port/decimal.h"
#include "port/escape.h"
#include "port/option_args.h"

namespace {

// A client that connects and then says nothing is dropped after this.
constexpr unsigned kConnectionTimeoutSeconds = 10;
// Connections held at once, when descriptors allow; far more than any harness
// run opens, and enough for a user trying many idle clients.
constexpr unsigned kMaxConnections = 4096;
// Descriptors kept back from connections: standard streams, the listening
// socket, the library's wake-up channel, and some room.
constexpr rlim_t kReservedDescriptors = 16;
// Per-connection memory of the library: the request head is read into it and
// the answer's head is written from it. Its default suits a small room.
constexpr std::size_t kDefaultConnectionMemory = 32 * 1024;
// The largest generated room whose identifier line stays within the client's
// header line limit (see RoomListHeaders.h): eleven bytes a user.
constexpr unsigned kMaxGeneratedUsers = 9307;

struct Options {
    unsigned port = 0;
    std::optional<std::string> uins;
    std::optional<std::string> nicks;
    std::optional<unsigned> users;
    std::optional<std::string> replay;
    bool replayTiming = false;
    bool replayStrict = false;
    std::vector<std::string> replayIgnoreQuery;
};

const char kUsage[] =
    "Usage: shd-proxy-standin [--port N] [--uins \"10001+10002\"] [--nicks 'alice\"bob'] [--users N]\n"
    "   or: shd-proxy-standin [--port N] --replay FILE.har [--replay-timing] [--replay-strict]\n"
    "                         [--replay-ignore-query NAME]...\n";

// Arguments are outside text: their control characters are shown as escapes,
// so that a refusal cannot drive the terminal or forge a line.
std::string Shown(const std::string& text)
{
    return port::EscapeOutsideText(std::string_view(text));
}

// A usage error: the message, the usage and where to read more, on standard
// error.
int UsageError(const std::string& strMessage)
{
    std::fprintf(stderr, "shd-proxy-standin: %s\n%sRun 'shd-proxy-standin --help' for every option.\n",
                 strMessage.c_str(), kUsage);
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned& out)
{
    const std::optional<std::uint64_t> value = port::ParseDecimal(text, max);
    if (!value) {
        return false;
    }
    out = static_cast<unsigned>(*value);
    return true;
}

// -1: go on and serve; else the exit status, after what was printed.
int ParseOptions(int argc, char** argv, Options& options)
{
    CLI::App app{
        "Stand-in game proxy server for shd-harness on 127.0.0.1: the answer of one room, or of a recorded "
        "run (--replay).",
        "shd-proxy-standin"};
    app.set_version_flag("--version", std::string("shd-proxy-standin ") + SHD_VERSION, "Print the version and exit");
    app.footer(
        "The room options (--uins, --nicks, --users) and the replay options (--replay and those after it)\n"
        "do not mix.\n"
        "\nMatching (--replay): a request gets the recorded answer of the entry with the same method and\n"
        "path with query, whatever host was recorded; entries of one request in the order they started,\n"
        "the last again once they run out. See shd-proxy-standin(1).\n"
        "\nExit status: 0 stopped by a signal; 1 it could not listen, or --replay-strict and a request\n"
        "matched no entry; 2 a usage error, a room the harness would not accept, or a file that is no\n"
        "archive.\n");
    // Numbers are read here, not by the parser library, which would take
    // "010" as octal and "0x10" as hexadecimal.
    std::string strPort;
    std::string strUsers;
    std::string strUins;
    std::string strNicks;
    std::string strReplay;
    CLI::Option* pPort =
        app.add_option("--port", strPort, "Port on 127.0.0.1 to listen on (default: a free one)")->type_name("N");
    CLI::Option* pUins = app.add_option("--uins", strUins,
                                        "User identifiers separated by '+', or null for an empty room")
                             ->type_name("LIST");
    CLI::Option* pNicks = app.add_option("--nicks", strNicks, "Nicknames (UTF-8) separated by '\"'")->type_name("LIST");
    CLI::Option* pUsers = app.add_option("--users", strUsers,
                                         "Serve a generated room of N users (1 to " +
                                             std::to_string(kMaxGeneratedUsers) + ") instead")
                              ->type_name("N");
    CLI::Option* pReplay = app.add_option("--replay", strReplay,
                                          "Answer as the HTTP Archive's entry of the same method, path and query")
                               ->type_name("FILE.har");
    CLI::Option* pTiming = app.add_flag("--replay-timing", options.replayTiming,
                                        "Replayed answers first wait as long as the recorded server did");
    CLI::Option* pStrict = app.add_flag("--replay-strict", options.replayStrict,
                                        "On stopping, list the requests that matched no entry and the entries "
                                        "never served on standard error; exit 1 if a request matched none");
    CLI::Option* pIgnore =
        app.add_option("--replay-ignore-query", options.replayIgnoreQuery,
                       "Match requests leaving out the query parameter NAME (a time stamp, a nonce); repeatable")
            ->type_name("NAME")
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    std::vector<std::string> vecReversed = port::OptionArgsForParser(std::vector<std::string>(argv + 1, argv + argc));
    try {
        app.parse(vecReversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("shd-proxy-standin %s\n", SHD_VERSION);
        return 0;
    } catch (const CLI::ParseError& e) {
        // Its message quotes the arguments as they came.
        return UsageError(Shown(e.what()));
    }

    if (pPort->count() > 0 && !ParseNumber(strPort, 65535, options.port)) {
        return UsageError("--port is \"" + Shown(strPort) + "\": expected a port from 0 (a free one) to 65535");
    }
    if (pUsers->count() > 0) {
        unsigned users = 0;
        if (!ParseNumber(strUsers, kMaxGeneratedUsers, users) || users == 0) {
            return UsageError("--users is \"" + Shown(strUsers) + "\": expected a user count from 1 to " +
                              std::to_string(kMaxGeneratedUsers));
        }
        options.users = users;
    }
    if (pUins->count() > 0) {
        options.uins = strUins;
    }
    if (pNicks->count() > 0) {
        options.nicks = strNicks;
    }
    if (pReplay->count() > 0) {
        if (strReplay.empty()) {
            return UsageError("--replay is \"\": expected an archive's path (FILE.har)");
        }
        options.replay = strReplay;
    }
    for (const std::string& strName : options.replayIgnoreQuery) {
        if (strName.empty()) {
            return UsageError("--replay-ignore-query is \"\": expected a query parameter's name");
        }
    }
    if (options.users && (options.uins || options.nicks)) {
        return UsageError("--users names its own room; drop --uins and --nicks");
    }
    if (options.replay && (options.users || options.uins || options.nicks)) {
        return UsageError("--replay serves the archive's answers; drop the room options");
    }
    for (const CLI::Option* pReplayOnly : {pTiming, pStrict, pIgnore}) {
        if (pReplayOnly->count() > 0 && !options.replay) {
            return UsageError(pReplayOnly->get_name() + " needs --replay");
        }
    }
    return -1;
}

// Header values are sent as they stand; a line break inside one would end the
// header block early and let the next text pass as headers of its own.
bool IsSafeHeaderValue(const std::string& value)
{
    return value.find_first_of("\r\n") == std::string::npos;
}

// A room of `count` users with distinct ten-digit identifiers, spread over the
// range the way real ones are (up to the largest that 32 bits hold, as the
// harness takes identifiers), and two- or three-character Chinese nicknames.
// The same count always gives the same room, so runs can be compared.
void GenerateRoom(unsigned count, std::string& uins, std::string& nicks)
{
    static const char* const kFamilyNames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵",
                                               "吴", "周", "徐", "孙", "马", "朱", "胡", "郭"};
    static const char* const kGivenNames[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋",
                                              "勇", "艳", "杰", "娟", "涛", "明", "超", "秀", "霞", "平"};
    constexpr unsigned long long kFirst = 1000000000ULL;
    constexpr unsigned long long kSpan = 4294967296ULL - kFirst;
    // Coprime with kSpan, so i -> i * kStride mod kSpan never repeats a value.
    constexpr unsigned long long kStride = 2654435761ULL;
    constexpr unsigned nFamily = sizeof kFamilyNames / sizeof kFamilyNames[0];
    constexpr unsigned nGiven = sizeof kGivenNames / sizeof kGivenNames[0];

    uins.clear();
    nicks.clear();
    for (unsigned i = 0; i < count; ++i) {
        if (i > 0) {
            uins += '+';
            nicks += '"';
        }
        uins += std::to_string(kFirst + (static_cast<unsigned long long>(i) + 1) * kStride % kSpan);
        nicks += kFamilyNames[i % nFamily];
        nicks += kGivenNames[(i / nFamily) % nGiven];
        if ((i / nFamily / nGiven) % 2 == 1) {
            nicks += kGivenNames[(i / nFamily / nGiven / 2) % nGiven];
        }
    }
}

// Messages of the library (a refused bind, an exhausted resource, a client
// that hung up mid-request), with the program's name so that they read like
// the program's own. Clients can cause one message per connection, so each
// kind is printed at most once every few seconds: the log says it happens
// without letting a client flood it.
void LogLibraryMessage(void*, const char* format, va_list args)
{
    constexpr auto kQuietPeriod = std::chrono::seconds(10);
    static std::mutex s_lock;
    static std::map<const char*, std::chrono::steady_clock::time_point> s_lastPrinted;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(s_lock);
        const auto found = s_lastPrinted.find(format);
        if (found != s_lastPrinted.end() && now - found->second < kQuietPeriod) {
            return;
        }
        s_lastPrinted[format] = now;
    }
    std::fputs(shdstandin::LibraryMessageLine(format, args).c_str(), stderr);
}

class CStandinServer {
public:
    explicit CStandinServer(shdroom::Headers roomHeaders) : m_roomHeaders(std::move(roomHeaders))
    {
        for (const auto& [name, value] : m_roomHeaders) {
            m_nRoomHeadBytes += name.size() + value.size() + 4;
        }
    }

    ~CStandinServer()
    {
        if (m_pDaemon != nullptr) {
            // Closes every open connection, idle ones included, and joins the
            // library's thread.
            MHD_stop_daemon(m_pDaemon);
        }
    }

    CStandinServer(const CStandinServer&) = delete;
    CStandinServer& operator=(const CStandinServer&) = delete;

    bool Start(unsigned port)
    {
        const unsigned nConnections = ConnectionLimit();
        if (nConnections == 0) {
            std::fprintf(stderr, "shd-proxy-standin: too few file descriptors to serve (ulimit -n)\n");
            return false;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A large room's answer head must fit beside the request head.
        const std::size_t nMemory = std::max(kDefaultConnectionMemory, 2 * m_nRoomHeadBytes + 16 * 1024);
        m_pDaemon = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, static_cast<uint16_t>(port),
                                     nullptr, nullptr, &CStandinServer::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
                                     &LogLibraryMessage, nullptr, MHD_OPTION_SOCK_ADDR, &addr,
                                     MHD_OPTION_CONNECTION_LIMIT, nConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                                     kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, nMemory,
                                     MHD_OPTION_LISTEN_BACKLOG_SIZE, 128u, MHD_OPTION_END);
        if (m_pDaemon == nullptr) {
            std::fprintf(stderr, "shd-proxy-standin: cannot serve on 127.0.0.1:%u\n", port);
            return false;
        }
        const MHD_DaemonInfo* info = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
        m_nPort = info != nullptr ? info->port : port;
        return true;
    }

    unsigned Port() const { return m_nPort; }

private:
    // Connections stay below the descriptor limit, so that accepting never
    // fails for want of one: at the limit the library stops accepting until a
    // connection ends, where a failing accept would be retried at once.
    static unsigned ConnectionLimit()
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return kMaxConnections;
        }
        if (limit.rlim_cur <= kReservedDescriptors + 1) {
            return 0;
        }
        return static_cast<unsigned>(std::min<rlim_t>(kMaxConnections, limit.rlim_cur - kReservedDescriptors));
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                                const char*, size_t*, void**)
    {
        return static_cast<CStandinServer*>(cls)->Answer(connection, url, method);
    }

    // True when any query parameter is cmd=GetRoomUserList (the remaining
    // parameters name the room).
    static bool AsksForRoomUserList(MHD_Connection* connection)
    {
        bool bFound = false;
        MHD_get_connection_values(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void* found, MHD_ValueKind, const char* key, const char* value) {
                if (std::strcmp(key, "cmd") == 0 && value != nullptr && std::strcmp(value, "GetRoomUserList") == 0) {
                    *static_cast<bool*>(found) = true;
                    return MHD_NO;
                }
                return MHD_YES;
            },
            &bFound);
        return bFound;
    }

    MHD_Result Answer(MHD_Connection* connection, const char* url, const char* method)
    {
        MHD_Response* response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        if (response == nullptr) {
            return MHD_NO;
        }
        unsigned nStatus = MHD_HTTP_OK;
        bool bHeadersAdded = true;
        // The game proxy server knows one verb, spelt as its clients send it.
        if (std::strcmp(method, "Get") != 0) {
            nStatus = MHD_HTTP_METHOD_NOT_ALLOWED;
            bHeadersAdded = MHD_add_response_header(response, "Allow", "Get") == MHD_YES;
        } else if (std::strcmp(url, "/") != 0 || !AsksForRoomUserList(connection)) {
            nStatus = MHD_HTTP_NOT_FOUND;
        } else {
            static const std::string kBlank = " ";
            const std::string strNow = std::to_string(static_cast<long long>(std::time(nullptr)));
            for (const auto& [name, value] : m_roomHeaders) {
                // The library refuses an empty value; a lone space is the same
                // empty value to any HTTP client, which drops the blanks around
                // a value (an empty room's nickname list, say).
                const std::string& strValue = name == "CurTime" ? strNow : value.empty() ? kBlank : value;
                bHeadersAdded = bHeadersAdded &&
                                MHD_add_response_header(response, name.c_str(), strValue.c_str()) == MHD_YES;
            }
        }
        // One request per connection, as the game proxy server does.
        bHeadersAdded = bHeadersAdded && MHD_add_response_header(response, "Connection", "close") == MHD_YES;
        const MHD_Result result = bHeadersAdded ? MHD_queue_response(connection, nStatus, response) : MHD_NO;
        MHD_destroy_response(response);
        return result;
    }

    shdroom::Headers m_roomHeaders;
    std::size_t m_nRoomHeadBytes = 0;
    MHD_Daemon* m_pDaemon = nullptr;
    unsigned m_nPort = 0;
};

void WaitForStop(const sigset_t& stopSignals)
{
    int nSignal = 0;
    while (::sigwait(&stopSignals, &nSignal) != 0) {
    }
}

// Serves the archive's answers until a stop signal. What will not go out as
// recorded is said before listening, so that it is read before any verdict;
// a strict replay says at the end what the run did not match or use.
int Replay(const std::string& strPath, const Options& options, const sigset_t& stopSignals)
{
    std::vector<shdreplay::RecordedEntry> vecEntries;
    std::string strError;
    if (!shdreplay::ReadArchiveFile(strPath, vecEntries, strError)) {
        std::fprintf(stderr, "shd-proxy-standin: %s: %s\n", Shown(strPath).c_str(), Shown(strError).c_str());
        return 2;
    }
    if (vecEntries.empty()) {
        std::fprintf(stderr, "shd-proxy-standin: %s: the archive holds no entries; every request gets 404\n",
                     Shown(strPath).c_str());
    }
    shdreplay::ReplayOptions replayOptions;
    replayOptions.bTiming = options.replayTiming;
    replayOptions.vecIgnoredQuery = options.replayIgnoreQuery;
    shdreplay::CReplayServer server(std::move(vecEntries), replayOptions);
    if (!server.Listen(options.port, strError)) {
        std::fprintf(stderr, "shd-proxy-standin: cannot serve on 127.0.0.1:%u: %s\n", options.port,
                     Shown(strError).c_str());
        return 1;
    }
    std::vector<std::string> vecNotes;
    server.Prepare(vecNotes);
    for (const std::string& strNote : vecNotes) {
        std::fprintf(stderr, "shd-proxy-standin: %s: %s\n", Shown(strPath).c_str(), strNote.c_str());
    }
    if (!server.Start(&LogLibraryMessage)) {
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", server.Port());
    std::fflush(stdout);
    WaitForStop(stopSignals);
    server.Stop();
    if (!options.replayStrict) {
        return 0;
    }
    std::vector<std::string> vecLines;
    const bool bExact = server.Summary(vecLines);
    for (const std::string& strLine : vecLines) {
        std::fprintf(stderr, "shd-proxy-standin: %s\n", strLine.c_str());
    }
    return bExact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int nParsed = -1;
    try {
        nParsed = ParseOptions(argc, argv, options);
    } catch (const std::exception& e) {
        // The parser library reports a fault in its own set-up by throwing.
        std::fprintf(stderr, "shd-proxy-standin: %s\n", Shown(e.what()).c_str());
        return 2;
    }
    if (nParsed >= 0) {
        return nParsed;
    }
    if ((options.uins && !IsSafeHeaderValue(*options.uins)) || (options.nicks && !IsSafeHeaderValue(*options.nicks))) {
        return UsageError("--uins and --nicks must not hold line breaks");
    }

    std::string uins = "10001+10002+10003";
    std::string nicks = "alice\"bob\"\xE5\xB0\x8F\xE6\x98\x8E";
    if (options.users) {
        GenerateRoom(*options.users, uins, nicks);
    }
    if (options.uins) {
        uins = *options.uins;
    }
    if (options.nicks) {
        nicks = *options.nicks;
    }

    // The stop signals are taken by sigwait below, never by a handler on the
    // library's thread, which inherits this mask. A shell starts background
    // jobs with SIGINT ignored, and an ignored signal may be dropped before
    // sigwait sees it: the default action comes back first.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (options.replay) {
        return Replay(*options.replay, options, stopSignals);
    }

    // A room that the harness would judge no room, or whose head its client
    // could not take in, is refused here: a stand-in serves rooms that pass.
    const std::string strFault = shdroom::DescribeRoomFault(uins, nicks);
    if (!strFault.empty()) {
        return UsageError("not a room the harness accepts: " + Shown(strFault));
    }
    shdroom::Headers roomHeaders = shdroom::BuildRoomListHeaders(uins, nicks);
    const std::string strOverflow = shdroom::DescribeHeadOverflow(roomHeaders);
    if (!strOverflow.empty()) {
        return UsageError("room too large: " + Shown(strOverflow));
    }

    CStandinServer server(std::move(roomHeaders));
    if (!server.Start(options.port)) {
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", server.Port());
    std::fflush(stdout);
    WaitForStop(stopSignals);
    return 0;
}
