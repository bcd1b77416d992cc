// The answer lines of one hop as they arrive, for the progress observer of
// port/http_exchange.h; not part of the layer's interface. Both systems feed
// it the header-block bytes that the shared grammar reads.
#pragma once

#include <cstddef>
#include <string>

#include "port/http_exchange.h"

namespace port::detail {

// Cuts the bytes it is fed into lines and tells each one as it completes.
// A line keeps at most the grammar's bound on one line; the rest of a longer
// one is dropped, and the line is told as cut when its end comes. Does
// nothing when no progress observer was installed as the hop began.
class CAnswerLines {
public:
    // The event's method and URL are those of the hop; the views must
    // outlive the object. bActive: whether a progress observer was installed
    // as the hop began, which a caller that asked already hands on.
    CAnswerLines(std::string_view svMethod, std::string_view svUrl, bool bActive = port::IsHttpProgressObserved());
    // Tells what is left of an unfinished line.
    ~CAnswerLines() { Flush(); }
    CAnswerLines(const CAnswerLines&) = delete;
    CAnswerLines& operator=(const CAnswerLines&) = delete;

    bool Active() const { return m_bActive; }
    void Feed(const char* data, std::size_t length);
    // The hop ended: a line that came without its end is told now, as cut.
    void Flush();

private:
    void Tell(bool bCut);

    bool m_bActive = false;
    port::HttpProgressEvent m_event;
    std::string m_strLine;  // the line so far, its bytes past the bound dropped
    bool m_bOver = false;   // the line outgrew the bound
};

}  // namespace port::detail
