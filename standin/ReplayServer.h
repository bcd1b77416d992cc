// The stand-in's replay mode: answers each request with the recorded answer
// of an archive entry whose method and path with query match it, whatever
// host the recording went to. A request in absolute form (as to a proxy,
// "GET http://host/a?b") matches on its path and query too; query
// parameters named to be ignored are left out on both sides.
//
// Entries that match the same request are served in the order their
// requests started, and the last of them again once they run out: a run that
// makes one more request than the recording (a retry, a longer loop) still
// gets the answer the server was giving last, rather than an error the
// server never gave.
//
// The library reads requests and holds connections; a recorded answer is
// written on the connection by this server, byte for byte (status line with
// its recorded text, every header in its recorded order, repeats and the
// recorded length included), since the library's own answers set headers of
// their own (length, connection) and rewrite the status text. The connection
// closes after it, so that no header the client was not sent decides its end.
// One change is made: a Location that names the origin of a recorded entry
// names this server instead, so that a replayed redirect stays here.
//
// Everything that cannot go out as recorded is said once, at load, by
// Prepare's notes; a request that matches no entry gets 404 and one line on
// standard error naming it.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HarArchive.h"

namespace shdreplay {

struct ReplayOptions {
    bool bTiming = false;                      // each answer waits its entry's recorded wait first
    std::vector<std::string> vecIgnoredQuery;  // query parameter names that matching leaves out
};

// Recorded waits beyond this are no server's answer time: held as silence.
constexpr double kMaxHeldWaitMs = 24.0 * 3600 * 1000;

class CReplayServer {
public:
    CReplayServer(std::vector<RecordedEntry> vecEntries, ReplayOptions options);
    ~CReplayServer();
    CReplayServer(const CReplayServer&) = delete;
    CReplayServer& operator=(const CReplayServer&) = delete;

    // Binds 127.0.0.1:port (0: a free one) and listens; nothing is served
    // before Start. False with the reason.
    bool Listen(unsigned port, std::string& strError);
    unsigned Port() const { return m_nPort; }
    // Builds every answer, after Listen since a rewritten Location names
    // this server's address; one line for each thing that will not be
    // replayed as recorded.
    void Prepare(std::vector<std::string>& vecNotes);
    using LogFunction = void (*)(void* cls, const char* format, va_list args);
    // Serves on the socket of Listen; the library's messages go to pfnLog.
    bool Start(LogFunction pfnLog);
    // Ends every connection, held answers included; what was served stays
    // for Summary.
    void Stop();
    // Lines for a strict replay's end: the requests that matched no entry and
    // the entries never served. True when every request matched one.
    bool Summary(std::vector<std::string>& vecLines);

private:
    enum class EKind {
        Respond,  // the recorded answer
        Close,    // the connection closed without an answer
        Silence,  // no answer until the client gives up: its time-out
    };
    struct CAnswer {
        EKind eKind = EKind::Close;
        std::string strBytes;              // the whole answer as it goes on the wire
        double dWaitMs = 0;                // within kMaxHeldWaitMs
        std::size_t nEntry = 0;            // in m_vecEntries
        unsigned long long ullServed = 0;  // guarded by m_mtx
    };
    struct CQueue {
        std::vector<CAnswer*> vecAnswers;
        std::size_t nNext = 0;
    };
    struct CRequest;

    std::string Describe(const RecordedEntry& entry) const;
    std::string Key(const std::string& strTarget) const;
    std::string Relocated(const RecordedEntry& entry, const std::string& strLocation,
                          std::vector<std::string>& vecNotes) const;
    void Build(const RecordedEntry& entry, CAnswer& answer, std::vector<std::string>& vecNotes) const;
    CAnswer* Next(const std::string& strMethod, const std::string& strTarget);
    // Waits up to dMs (or, when negative, without end) while the client stays
    // connected and the server runs; false when either ended first. A client
    // that only shut down its sending side still waits for the answer: the
    // hold goes on, an endless one for dHalfClosedMs more.
    bool Hold(MHD_Connection* connection, double dMs, double dHalfClosedMs) const;
    static bool Send(MHD_Connection* connection, const std::string& strBytes);
    MHD_Result Answer(MHD_Connection* connection, CRequest& request, const char* pszMethod);

    static void* OnUri(void* cls, const char* pszUri, MHD_Connection* connection);
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size, void** req_cls);
    static void OnLog(void* cls, const char* format, va_list args);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode toe);

    const std::vector<RecordedEntry> m_vecEntries;
    const ReplayOptions m_options;
    std::set<std::string> m_setOrigins;  // of the entries' URLs
    std::vector<CAnswer> m_vecAnswers;
    std::mutex m_mtx;
    std::map<std::pair<std::string, std::string>, CQueue> m_mapQueues;  // guarded by m_mtx after Start
    // Requests that matched no entry, by method and target, with their count.
    std::map<std::pair<std::string, std::string>, unsigned long long> m_mapUnmatched;  // guarded by m_mtx
    std::atomic<bool> m_bStopping{false};
    LogFunction m_pfnLog = nullptr;
    MHD_Daemon* m_pDaemon = nullptr;
    int m_nListenFd = -1;  // ours until the daemon takes it
    unsigned m_nPort = 0;
};

}  // namespace shdreplay
