// Wide strings, the owning BSTR wrapper and decimal number text.
#include <cstdarg>

#include "ZRCommon.h"
#include "port/crt.h"
#include "port/white_space.h"

namespace {
// Lets the constructor, assignment, concatenation, comparison and Format take a null pointer as
// empty text; std::wstring itself must not be built from null.
const wchar_t* Text(const wchar_t* psz)
{
    return psz ? psz : L"";
}
}  // namespace

// ---------------------------------------------------------------- CZRStringW

CZRStringW::CZRStringW() = default;

CZRStringW::CZRStringW(const wchar_t* psz) : m_str(Text(psz)) {}

CZRStringW::CZRStringW(const CZRStringW& other) = default;

CZRStringW::~CZRStringW() = default;

CZRStringW& CZRStringW::operator=(const wchar_t* psz)
{
    m_str = Text(psz);  // assign() copes with text from inside this string
    return *this;
}

CZRStringW& CZRStringW::operator=(const CZRStringW& other) = default;

CZRStringW::operator const wchar_t*() const
{
    return m_str.c_str();
}

int CZRStringW::GetLength() const
{
    return static_cast<int>(m_str.size());
}

void CZRStringW::Format(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The result is built in a string of its own and swapped in only afterwards, so an argument
    // may point into this string's current text.
    std::wstring strText = crt::vformat(Text(fmt), args);
    va_end(args);
    m_str.swap(strText);
}

int CZRStringW::Find(const wchar_t* text, int start) const
{
    // A start equal to the length is still allowed: empty text is found there, so searching "abc"
    // for "" from 3 gives 3. A negative start searches from the beginning.
    if (text == nullptr || start > GetLength()) {
        return -1;
    }
    size_t nPos = m_str.find(text, start < 0 ? 0 : static_cast<size_t>(start));
    return nPos == std::wstring::npos ? -1 : static_cast<int>(nPos);
}

// A negative first moves to 0 without shortening count, so Mid(-2, 3) of "abcdef" is "abc". A
// count past the end is cut by substr, which would throw for a first beyond the length.
CZRStringW CZRStringW::Mid(int first, int count) const
{
    CZRStringW strPart;
    if (first < 0) {
        first = 0;
    }
    if (count <= 0 || first >= GetLength()) {
        return strPart;
    }
    strPart.m_str = m_str.substr(static_cast<size_t>(first), static_cast<size_t>(count));
    return strPart;
}

CZRStringW& CZRStringW::Trim()
{
    size_t nEnd = m_str.size();
    while (nEnd > 0 && port::IsWhiteSpace(m_str[nEnd - 1])) {
        --nEnd;
    }
    size_t nBegin = 0;
    while (nBegin < nEnd && port::IsWhiteSpace(m_str[nBegin])) {
        ++nBegin;
    }
    m_str = m_str.substr(nBegin, nEnd - nBegin);
    return *this;
}

CZRStringW operator+(const CZRStringW& a, const CZRStringW& b)
{
    CZRStringW strSum(a);
    strSum.m_str += b.m_str;
    return strSum;
}

CZRStringW operator+(const CZRStringW& a, const wchar_t* b)
{
    CZRStringW strSum(a);
    strSum.m_str += Text(b);
    return strSum;
}

CZRStringW operator+(const wchar_t* a, const CZRStringW& b)
{
    CZRStringW strSum(a);
    strSum.m_str += b.m_str;
    return strSum;
}

bool operator==(const CZRStringW& a, const wchar_t* b)
{
    return a.m_str == Text(b);
}

bool operator!=(const CZRStringW& a, const wchar_t* b)
{
    return !(a == b);
}

// ---------------------------------------------------------------- CZRBSTR

CZRBSTR::CZRBSTR(const wchar_t* psz) : m_bstr(psz ? SysAllocString(psz) : nullptr) {}

// Copies by length, so embedded null characters survive, and an empty string gives an allocated
// empty BSTR where a null pointer in the other constructor gives a null one.
CZRBSTR::CZRBSTR(const CZRStringW& str)
    : m_bstr(SysAllocStringLen(static_cast<const wchar_t*>(str), static_cast<UINT>(str.GetLength())))
{
}

CZRBSTR::~CZRBSTR()
{
    if (m_bstr != nullptr) {
        SysFreeString(m_bstr);
    }
}

// The pointer stays owned by this object and is valid only while it lives; the caller must not
// free it.
CZRBSTR::operator wchar_t*() const
{
    return m_bstr;
}

// ---------------------------------------------------------------- StrToDWord

BOOL StrToDWord(const wchar_t* pszText, DWORD* pdwValue)
{
    if (pszText == nullptr || pdwValue == nullptr) {
        return FALSE;
    }
    const wchar_t* pch = pszText;
    while (port::IsWhiteSpace(*pch)) {
        ++pch;
    }
    if (*pch == L'+') {
        ++pch;
    }
    if (*pch < L'0' || *pch > L'9') {
        return FALSE;  // empty, a sign of its own, '-', or no number at all
    }
    ULONGLONG ullValue = 0;
    for (; *pch >= L'0' && *pch <= L'9'; ++pch) {
        ullValue = ullValue * 10 + static_cast<ULONGLONG>(*pch - L'0');
        if (ullValue > 0xFFFFFFFFull) {
            return FALSE;  // a clamped or wrapped number would pass for a real one
        }
    }
    *pdwValue = static_cast<DWORD>(ullValue);
    while (port::IsWhiteSpace(*pch)) {
        ++pch;
    }
    return *pch == L'\0' ? TRUE : FALSE;
}
