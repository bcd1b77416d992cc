// The stand-in's replay mode: answers each request with the recorded answer
// of an archive entry whose method and path with query match it, whatever
// host the recording went to.
//
// Entries that match the same request are served in recorded order, and the
// last of them again once they run out: a run that makes one more request
// than the recording (a retry, a longer loop) still gets the answer the
// server was giving last, rather than an error the server never gave.
//
// The library reads requests and holds connections; a recorded answer is
// written on the connection by this server, byte for byte (status line with
// its recorded text, every header in its recorded order, repeats and the
// recorded length included), since the library's own answers set headers of
// their own (length, connection) and rewrite the status text. The connection
// closes after it, so that no header the client was not sent decides its end.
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
#include <string>
#include <utility>
#include <vector>

#include "HarArchive.h"

namespace shdreplay {

class CReplayServer {
public:
    // bTiming: each answer waits its entry's recorded wait first.
    CReplayServer(std::vector<RecordedEntry> vecEntries, bool bTiming);
    ~CReplayServer();
    CReplayServer(const CReplayServer&) = delete;
    CReplayServer& operator=(const CReplayServer&) = delete;

    // Builds every answer; one line for each thing that will not be
    // replayed as recorded.
    void Prepare(std::vector<std::string>& vecNotes);
    using LogFunction = void (*)(void* cls, const char* format, va_list args);
    // Listens on 127.0.0.1 (port 0: a free one); the library's messages go to pfnLog.
    bool Start(unsigned port, LogFunction pfnLog);
    unsigned Port() const { return m_nPort; }

private:
    enum class EKind {
        Respond,  // the recorded answer
        Close,    // the connection closed without an answer
        Silence,  // no answer until the client gives up: its time-out
    };
    struct CAnswer {
        EKind eKind = EKind::Close;
        std::string strBytes;  // the whole answer as it goes on the wire
        double dWaitMs = 0;
    };
    struct CQueue {
        std::vector<const CAnswer*> vecAnswers;
        std::size_t nNext = 0;
    };
    struct CRequest;

    std::string Describe(const RecordedEntry& entry) const;
    void Build(const RecordedEntry& entry, CAnswer& answer, std::vector<std::string>& vecNotes) const;
    const CAnswer* Next(const std::string& strMethod, const std::string& strTarget);
    // Waits up to dMs (or, when negative, without end) while the client stays
    // connected and the server runs; false when either ended first.
    bool Hold(MHD_Connection* connection, double dMs) const;
    static bool Send(MHD_Connection* connection, const std::string& strBytes);
    MHD_Result Answer(MHD_Connection* connection, CRequest& request, const char* pszMethod);

    static void* OnUri(void* cls, const char* pszUri, MHD_Connection* connection);
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size, void** req_cls);
    static void OnLog(void* cls, const char* format, va_list args);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode toe);

    const std::vector<RecordedEntry> m_vecEntries;
    const bool m_bTiming;
    std::vector<CAnswer> m_vecAnswers;
    std::mutex m_mtx;
    std::map<std::pair<std::string, std::string>, CQueue> m_mapQueues;  // guarded by m_mtx after Start
    std::atomic<bool> m_bStopping{false};
    LogFunction m_pfnLog = nullptr;
    MHD_Daemon* m_pDaemon = nullptr;
    unsigned m_nPort = 0;
};

}  // namespace shdreplay
