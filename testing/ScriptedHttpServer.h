// An in-process HTTP server on 127.0.0.1 for the tests and the benchmark
// program. A test states, per request, exactly what goes back on the wire:
// raw bytes, delays before or between bytes, an early close, a reset, or
// silence. Every request received is recorded (verb, target, headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SocketCompat.h"

namespace shdtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server does on one connection after it has read a request, step by
// step. When the steps run out the connection is closed normally.
class Reply {
public:
    // Sends these bytes as they are.
    Reply& Send(std::string bytes);
    // Sends the bytes one at a time with a pause between them.
    Reply& Dribble(std::string bytes, std::chrono::milliseconds perByte);
    Reply& Delay(std::chrono::milliseconds d);
    // Ends the connection with a reset (RST) instead of a normal close.
    Reply& Reset();
    // Keeps the connection open and sends nothing more, until the server
    // stops or the peer closes.
    Reply& Silence();

    // "HTTP/1.1 <status> <reason>\r\n" + headers + "Content-Length" + body.
    static Reply Http(int status, const Headers& headers, const std::string& body = "");
    // Bytes sent as they are, then a normal close.
    static Reply Raw(std::string bytes);

    struct Step {
        enum Kind { kSend, kDribble, kDelay, kReset, kSilence } kind;
        std::string bytes;
        std::chrono::milliseconds ms{0};
    };
    const std::vector<Step>& Steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

struct Request {
    std::string verb;                                   // exactly as sent, e.g. "Get"
    std::string target;                                 // e.g. "/?cmd=GetRoomUserList&..."
    std::string version;                                // e.g. "HTTP/1.1"
    Headers headers;                                    // in arrival order, names as sent
    std::string Header(const std::string& name) const;  // case-insensitive, first, "" when absent
};

class ScriptedHttpServer {
public:
    // Binds 127.0.0.1 on a free port and starts accepting at once.
    ScriptedHttpServer();
    // Stops accepting, closes every connection (silent ones included) and joins
    // its threads.
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t Port() const;
    std::string Address() const;                             // "127.0.0.1:<port>"
    std::string Url(const std::string& target = "/") const;  // "http://127.0.0.1:<port>" + target

    // Replies are used in order, one per request; when none is queued the
    // handler answers, and without a handler the default reply (an empty 200).
    // The handler runs on the connection's own thread, several at a time when
    // requests overlap.
    void Enqueue(Reply reply);
    void SetHandler(std::function<Reply(const Request&)> handler);
    void SetDefault(Reply reply);
    // With this set, a connection is closed right after it is accepted,
    // without reading anything (a peer that hangs up at once).
    void SetCloseOnAccept(bool close);

    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;
    // Long runs (the benchmark, the soak tests) keep only the count, so that
    // the server's memory stays flat.
    void KeepRequests(bool keep);
    // True once at least n requests have been received.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    unsigned Port() const { return m_port; }

private:
    CUniqueSocket m_fd;
    unsigned m_port;
};

// The answer of a game proxy server to a room user list request: the nine
// headers, values as UTF-8 bytes.
Headers RoomListHeaders(const std::string& uins = "10001+10002+10003",
                        const std::string& nicks = "alice\"bob\"\xE5\xB0\x8F\xE6\x98\x8E");

}  // namespace shdtest
