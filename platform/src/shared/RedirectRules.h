// What both halves of the layer do with a redirect: which answers are
// followed, how far, and what the follow-up is sent as. The Linux half follows
// them on its own socket, the Windows half one WinINet request at a time; both
// apply these rules and no other, so that a chain of redirects ends alike.
#pragma once

#include <string>

#include "HeaderBlockParser.h"

namespace port::detail {

// The redirects followed within one request; one more fails it with
// ERROR_HTTP_REDIRECT_FAILED rather than passing its 3xx off as the answer.
constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308, each only with a Location.
bool IsFollowedRedirect(int nStatus);

// As browsers do: a 303, and a POST answered by 301 or 302, go on as GET
// without the body.
bool RedirectTurnsIntoGet(int nStatus, const std::string& strVerb);

// The value of the first Location field (any case) among an answer's fields;
// empty when it has none. A later Location is not followed.
std::string FirstLocation(const HeaderList& headers);

// A Location as a lax server may send it, with the bytes that a URL may not
// hold percent-escaped, so that the URL parser takes it.
std::string EscapeLocation(const std::string& strRaw);

}  // namespace port::detail
