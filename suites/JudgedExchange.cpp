/*
 * Holds one process-wide callback, which one function replaces and the other calls with the tag it
 * is given.
 */
#include "JudgedExchange.h"

#include <utility>

namespace {
std::function<void(const port::HttpExchangeTag&)>& JudgedExchangeSink()
{
    static std::function<void(const port::HttpExchangeTag&)> s_fnSink;
    return s_fnSink;
}
}  // namespace

void SetJudgedExchangeSink(std::function<void(const port::HttpExchangeTag&)> fnSink)
{
    JudgedExchangeSink() = std::move(fnSink);
}

void NoteJudgedExchange(const port::HttpExchangeTag& tag)
{
    // Calling an empty std::function throws std::bad_function_call, so an unset sink is tested
    // first.
    if (tag.pOwner != nullptr && JudgedExchangeSink()) {
        JudgedExchangeSink()(tag);
    }
}
