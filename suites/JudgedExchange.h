// A failed verdict names the exchange whose answer it judged, so that the
// program can show what was sent and what came back beside the reason.
#pragma once

#include <functional>

#include "port/http_exchange.h"

// Called on the thread that judges, before the verdict's reason is printed.
// Empty by default; the program sets it before any test case runs.
void SetJudgedExchangeSink(std::function<void(const port::HttpExchangeTag&)> fnSink);

// Does nothing for a tag without an owner (a request that was refused).
void NoteJudgedExchange(const port::HttpExchangeTag& tag);
