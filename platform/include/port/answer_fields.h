// The header fields of a request's final answer, read in one pass: what a
// caller that wants several headers of one answer asks instead of one
// HttpQueryInfoW per name (and one more per name to look for a repeat).
#pragma once

#include <string_view>

#include "port/wininet.h"

namespace port {

// Called once per field: the name as the server spelled it and the value
// without its surrounding blanks, both as the bytes that came (no code page
// applied). The views last only for the call.
using AnswerFieldSink = void (*)(void* pContext, std::string_view strName, std::string_view strValue);

// Hands every header field of the final answer of the sent request hRequest
// to pfnSink, in the order the fields came, repeats included, and returns
// TRUE; the fields are those that the layer's header grammar took from the
// block. FALSE, with the last error, when hRequest is no request
// (ERROR_INVALID_HANDLE) or has no answer (ERROR_INTERNET_INCORRECT_HANDLE_STATE).
// The request's other queries stay as they were.
BOOL ForEachAnswerField(HINTERNET hRequest, AnswerFieldSink pfnSink, void* pContext);

}  // namespace port
