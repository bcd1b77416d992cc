// The C run-time calls that both systems share: one formatter that follows the
// Windows rules for wide formats, the console observer and the first write
// error of standard output. How text reaches a stream, opening files by wide
// name and the console's set-up are each system's own (crt_posix.cpp,
// crt_win.cpp).
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "CoreInternal.h"
#include "port/annotated_mutex.h"
#include "port/crt.h"

namespace {
// The length prefix of a conversion as Parse found it. It picks the type that is fetched from the
// argument list, so a wrong value here would shift every later argument as well.
enum class ELength { None, Char, Short, Long, LongLong, Int32, Int64, Size, LongDouble, Wide };

// One parsed conversion: Parse fills it, Convert and the Format functions only read it. The width
// is never negative, since a negative one from the arguments becomes the left flag and its
// positive size.
struct CConvSpec {
    bool m_bLeft = false;
    bool m_bPlus = false;
    bool m_bSpace = false;
    bool m_bZero = false;
    bool m_bAlt = false;
    int m_nWidth = 0;
    int m_nPrecision = -1;  // -1: none given
    ELength m_eLength = ELength::None;
    wchar_t m_chConv = 0;
};

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Reads a decimal field; absurd widths stop growing instead of overflowing.
int ReadNumber(const wchar_t*& p)
{
    int value = 0;
    while (IsDigit(*p)) {
        // The limit is 214748364, so the largest step is 214748363 * 10 + 9 = 2147483639, which
        // still fits. "99999999999" stops at 999999999.
        if (value < INT_MAX / 10) {
            value = value * 10 + static_cast<int>(*p - L'0');  // wchar_t is unsigned on some targets
        }
        // Digits past the limit are still consumed, or the rest of the number would be taken for
        // the conversion letter.
        ++p;
    }
    // Without any digit the result is 0, which is how "%.f" comes to mean a precision of 0.
    return value;
}

// Formats in a single pass: Run copies plain text and, for each '%', lets Parse read the
// conversion and Convert fetch and print its argument. The arguments come from one shared list
// that only moves forward, so each conversion has to take exactly what the caller passed for it.
// An object is good for one Run.
class CFormatter {
public:
    // Works on its own copy of the list, so the caller's list stays where it was and the caller
    // still ends it. The copy needs its va_end, which is why the destructor exists and copying the
    // object is ruled out.
    CFormatter(const wchar_t* fmt, va_list args) : m_pszFmt(fmt) { va_copy(m_args, args); }
    ~CFormatter() { va_end(m_args); }
    CFormatter(const CFormatter&) = delete;
    CFormatter& operator=(const CFormatter&) = delete;

    std::wstring Run()
    {
        const wchar_t* p = m_pszFmt;
        while (*p != L'\0') {
            if (*p != L'%') {
                m_strOut += *p++;
                continue;
            }
            const wchar_t* start = p;
            CConvSpec fs;
            if (!Parse(p, fs)) {
                // The character that stopped Parse is not consumed and goes through the loop
                // again: "%5y" gives "%5" here and then "y" as plain text. An argument already
                // taken for a '*' stays taken.
                m_strOut.append(start, p);  // an unknown or cut-off conversion is kept as text
                continue;
            }
            Convert(fs);
        }
        // A member is not moved from by itself on return, so the move is spelled out; it leaves
        // the formatter without its text.
        return std::move(m_strOut);
    }

private:
    // On return p is past the conversion; false when there is no valid one.
    bool Parse(const wchar_t*& p, CConvSpec& fs)
    {
        ++p;  // '%'
        // Flags come in any order and may repeat. A '0' met here is a flag and not part of the
        // width, so "%08d" is zero padding with width 8.
        for (;; ++p) {
            if (*p == L'-') {
                fs.m_bLeft = true;
            } else if (*p == L'+') {
                fs.m_bPlus = true;
            } else if (*p == L' ') {
                fs.m_bSpace = true;
            } else if (*p == L'0') {
                fs.m_bZero = true;
            } else if (*p == L'#') {
                fs.m_bAlt = true;
            } else {
                break;
            }
        }
        if (*p == L'*') {
            ++p;
            const int width = va_arg(m_args, int);
            // A negative width argument means left alignment: -6 gives width 6 with the left flag.
            // INT_MIN has no positive counterpart in an int, so it becomes INT_MAX.
            if (width < 0) {
                fs.m_bLeft = true;
                fs.m_nWidth = width == INT_MIN ? INT_MAX : -width;
            } else {
                fs.m_nWidth = width;
            }
        } else {
            fs.m_nWidth = ReadNumber(p);
        }
        if (*p == L'.') {
            ++p;
            if (*p == L'*') {
                ++p;
                const int precision = va_arg(m_args, int);
                // A negative precision argument counts as none given, so -1 stays the only
                // negative value the Format functions see.
                fs.m_nPrecision = precision < 0 ? -1 : precision;
            } else {
                fs.m_nPrecision = ReadNumber(p);
            }
        }
        switch (*p) {
        case L'h':
            ++p;
            fs.m_eLength = ELength::Short;
            if (*p == L'h') {
                ++p;
                fs.m_eLength = ELength::Char;
            }
            break;
        case L'l':
            ++p;
            fs.m_eLength = ELength::Long;
            if (*p == L'l') {
                ++p;
                fs.m_eLength = ELength::LongLong;
            }
            break;
        case L'L':
            ++p;
            fs.m_eLength = ELength::LongDouble;
            break;
        case L'w':
            ++p;
            fs.m_eLength = ELength::Wide;
            break;
        case L'I':
            ++p;
            // The second character is looked at only when the first one matches, so a format that
            // ends in "%I" is not read past its terminator.
            if (p[0] == L'6' && p[1] == L'4') {
                p += 2;
                fs.m_eLength = ELength::Int64;
            } else if (p[0] == L'3' && p[1] == L'2') {
                p += 2;
                fs.m_eLength = ELength::Int32;
            } else {
                fs.m_eLength = ELength::Size;
            }
            break;
        case L'z':
        case L't':
        case L'j':
            ++p;
            fs.m_eLength = ELength::Size;
            break;
        default:
            break;
        }
        // The end of the format is tested first because wcschr also finds the terminator of its
        // own list; without the test a cut-off "%5" would pass as valid and p would step beyond
        // the end.
        if (*p == L'\0' || std::wcschr(L"diouxXcCsSpneEfFgGaA%", *p) == nullptr) {
            return false;
        }
        fs.m_chConv = *p++;
        return true;
    }

    // Each case but '%' takes one argument, 'n' included, so that the conversions after it stay in
    // step. Only letters that Parse let through arrive here, which leaves the floating-point ones
    // for the default.
    void Convert(const CConvSpec& fs)
    {
        switch (fs.m_chConv) {
        case L'%':
            m_strOut += L'%';
            break;
        case L'd':
        case L'i':
        case L'o':
        case L'u':
        case L'x':
        case L'X':
            FormatInteger(fs);
            break;
        case L'p':
            FormatPointer(fs);
            break;
        case L'c':
        case L'C':
            FormatChar(fs);
            break;
        case L's':
        case L'S':
            FormatString(fs);
            break;
        case L'n':
            // Writing through a format argument is refused, as the platform's
            // run-time does by default; the argument is only consumed.
            (void)va_arg(m_args, void*);
            break;
        default:
            FormatFloat(fs);
            break;
        }
    }

    // "long" is 32 bits on the original platform, so %ld and %lu keep 32 bits.
    long long ReadSigned(ELength length)
    {
        // Types smaller than int are promoted when passed through "...", so they are fetched as
        // int and narrowed afterwards: %hhd of 300 prints 44. A long is fetched at its full size
        // first and then cut: where it has 64 bits, %ld of 4294967295 prints -1.
        switch (length) {
        case ELength::Char:
            return static_cast<signed char>(va_arg(m_args, int));
        case ELength::Short:
            return static_cast<short>(va_arg(m_args, int));
        case ELength::Long:
            return static_cast<std::int32_t>(va_arg(m_args, long));
        case ELength::LongLong:
        case ELength::Int64:
            return va_arg(m_args, long long);
        case ELength::Size:
            return va_arg(m_args, std::ptrdiff_t);
        // No prefix, I32 and the prefixes that mean nothing for integers all read a plain int.
        default:
            return va_arg(m_args, int);
        }
    }

    // The unsigned twin of ReadSigned, with the same fetch-then-narrow order: %hx of -1 prints
    // ffff.
    unsigned long long ReadUnsigned(ELength length)
    {
        switch (length) {
        case ELength::Char:
            return static_cast<unsigned char>(va_arg(m_args, unsigned));
        case ELength::Short:
            return static_cast<unsigned short>(va_arg(m_args, unsigned));
        case ELength::Long:
            return static_cast<std::uint32_t>(va_arg(m_args, unsigned long));
        case ELength::LongLong:
        case ELength::Int64:
            return va_arg(m_args, unsigned long long);
        case ELength::Size:
            return va_arg(m_args, std::size_t);
        default:
            return va_arg(m_args, unsigned);
        }
    }

    static std::wstring Digits(unsigned long long value, unsigned base, bool upper)
    {
        const wchar_t* symbols = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
        std::wstring digits;
        // The body runs at least once, so 0 gives "0" and not an empty text. The lowest digit
        // comes out first, hence the insertion at the front.
        do {
            digits.insert(digits.begin(), symbols[value % base]);
            value /= base;
        } while (value != 0);
        return digits;
    }

    // Splits the value into sign and magnitude, builds the digits from the magnitude alone and
    // leaves the sign or base prefix to Emit, which has to put zero padding between the two.
    void FormatInteger(const CConvSpec& fs)
    {
        const wchar_t conv = fs.m_chConv;
        bool negative = false;
        unsigned long long magnitude = 0;
        if (conv == L'd' || conv == L'i') {
            const long long value = ReadSigned(fs.m_eLength);
            negative = value < 0;
            // Negating in unsigned arithmetic keeps the lowest long long defined: it gives 2^63,
            // which the signed type cannot hold.
            magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                 : static_cast<unsigned long long>(value);
        } else {
            magnitude = ReadUnsigned(fs.m_eLength);
        }
        const unsigned base = conv == L'o' ? 8 : (conv == L'x' || conv == L'X') ? 16 : 10;
        std::wstring digits;
        // Zero with a precision of 0 prints no digits at all; a sign asked for by a flag still
        // appears, so "%+.0d" of 0 gives "+".
        if (!(fs.m_nPrecision == 0 && magnitude == 0)) {
            digits = Digits(magnitude, base, conv == L'X');
        }
        if (fs.m_nPrecision > 0 && digits.size() < static_cast<std::size_t>(fs.m_nPrecision)) {
            // The precision is the least number of digits and does not count the sign: "%.5d" of
            // -42 gives "-00042".
            digits.insert(0, static_cast<std::size_t>(fs.m_nPrecision) - digits.size(), L'0');
        }
        // Octal marks its base with a leading zero, added only when there is none yet: "%#o" of 8
        // gives "010", and "%#.0o" of 0 gives "0" where the digits were empty.
        if (conv == L'o' && fs.m_bAlt && (digits.empty() || digits[0] != L'0')) {
            digits.insert(digits.begin(), L'0');
        }
        std::wstring prefix;
        if (conv == L'd' || conv == L'i') {
            if (negative) {
                prefix = L"-";
            } else if (fs.m_bPlus) {
                prefix = L"+";
            } else if (fs.m_bSpace) {
                prefix = L" ";
            }
        } else if (fs.m_bAlt && magnitude != 0 && base == 16) {
            // Zero gets no prefix, so "%#x" of 0 is just "0".
            prefix = conv == L'X' ? L"0X" : L"0x";
        }
        // A precision turns zero padding off for numbers.
        Emit(prefix, digits, fs, fs.m_bZero && fs.m_nPrecision < 0);
    }

    // Prints upper-case hexadecimal filled up to the pointer's full size, without "0x": with
    // 8-byte pointers 0x1A2B becomes 0000000000001A2B. Width and left alignment apply; the
    // precision and the other flags do not.
    void FormatPointer(const CConvSpec& fs)
    {
        const auto value = reinterpret_cast<std::uintptr_t>(va_arg(m_args, void*));
        std::wstring digits = Digits(value, 16, true);
        const std::size_t full = sizeof(void*) * 2;
        if (digits.size() < full) {
            digits.insert(0, full - digits.size(), L'0');
        }
        Emit(L"", digits, fs, false);
    }

    // Decides whether a text argument is char or wchar_t. An h prefix forces narrow, l or w forces
    // wide, and otherwise the letter's case decides: plain %s is wide. A wrong answer would make
    // FormatString read the memory as the wrong type.
    static bool TakesNarrow(const CConvSpec& fs)
    {
        const bool upper = fs.m_chConv == L'S' || fs.m_chConv == L'C';
        if (fs.m_eLength == ELength::Short) {
            return true;
        }
        if (fs.m_eLength == ELength::Long || fs.m_eLength == ELength::Wide) {
            return false;
        }
        return upper;  // plain %S and %C take narrow text in wide formats
    }

    void FormatChar(const CConvSpec& fs)
    {
        std::wstring body;
        const int value = va_arg(m_args, int);
        if (TakesNarrow(fs)) {
            const char byte = static_cast<char>(value);
            // The byte is decoded on its own, so only ASCII survives; a byte of a longer UTF-8
            // sequence comes out as U+FFFD.
            body = port::detail::DecodeUtf8(&byte, 1);
        } else {
            body.assign(1, static_cast<wchar_t>(value));
        }
        Emit(L"", body, fs, fs.m_bZero);
    }

    void FormatString(const CConvSpec& fs)
    {
        // With a precision the text need not be terminated within it.
        const std::size_t limit = fs.m_nPrecision < 0 ? SIZE_MAX : static_cast<std::size_t>(fs.m_nPrecision);
        std::wstring body;
        if (TakesNarrow(fs)) {
            const char* text = va_arg(m_args, const char*);
            if (text == nullptr) {
                body = L"(null)";
            } else {
                // For narrow text the limit counts bytes, so a precision that ends inside a
                // multi-byte character leaves an incomplete sequence, which decodes to U+FFFD.
                body = port::detail::DecodeUtf8(text, strnlen(text, limit));
            }
        } else {
            const wchar_t* text = va_arg(m_args, const wchar_t*);
            if (text == nullptr) {
                body = L"(null)";
            } else {
                std::size_t length = 0;
                // The limit is checked before the character is read, so an unterminated array of
                // exactly that many characters is not overrun.
                while (length < limit && text[length] != L'\0') {
                    ++length;
                }
                body.assign(text, length);
            }
        }
        if (body.size() > limit) {
            body.resize(limit);
        }
        // The platform pads text with zeros too when the flag asks for it.
        Emit(L"", body, fs, fs.m_bZero);
    }

    // Rebuilds the conversion as a narrow format for snprintf and passes width and precision as
    // '*' arguments. "%+08.2f" becomes "%+0*.*f" with 8 and 2, and 3.14159 prints as "+0003.14".
    // Padding is done there, so Emit is not used.
    void FormatFloat(const CConvSpec& fs)
    {
        std::string fmt = "%";
        fmt += fs.m_bLeft ? "-" : "";
        fmt += fs.m_bPlus ? "+" : "";
        fmt += fs.m_bSpace ? " " : "";
        fmt += fs.m_bZero ? "0" : "";
        fmt += fs.m_bAlt ? "#" : "";
        fmt += "*";
        const bool hasPrecision = fs.m_nPrecision >= 0;
        if (hasPrecision) {
            fmt += ".*";
        }
        const bool isLong = fs.m_eLength == ELength::LongDouble;
        if (isLong) {
            fmt += 'L';
        }
        fmt += static_cast<char>(fs.m_chConv);
        // Generic because double and long double need their own instance: snprintf has to get
        // exactly the type the rebuilt format names.
        auto print = [&](auto value) {
            char small[64];
            const int size = hasPrecision
                                 ? std::snprintf(small, sizeof(small), fmt.c_str(), fs.m_nWidth, fs.m_nPrecision, value)
                                 : std::snprintf(small, sizeof(small), fmt.c_str(), fs.m_nWidth, value);
            if (size < 0) {
                return;
            }
            // The size leaves out the terminator, so at most 63 characters fit the small buffer. A
            // longer result is printed a second time into a string of the exact size plus one.
            if (static_cast<std::size_t>(size) < sizeof(small)) {
                m_strOut.append(small, small + size);
                return;
            }
            std::string text(static_cast<std::size_t>(size) + 1, '\0');
            if (hasPrecision) {
                std::snprintf(text.data(), text.size(), fmt.c_str(), fs.m_nWidth, fs.m_nPrecision, value);
            } else {
                std::snprintf(text.data(), text.size(), fmt.c_str(), fs.m_nWidth, value);
            }
            m_strOut.append(text.begin(), text.begin() + size);
        };
        if (isLong) {
            print(va_arg(m_args, long double));
        } else {
            // A float argument arrives as a double, so this covers both.
            print(va_arg(m_args, double));
        }
    }

    // Pads to the width and never cuts. For -42 at width 6, left alignment gives "-42   ", zero
    // padding "-00042" and the default "   -42". Left alignment wins over zeros, and zeros go
    // after the prefix so that the sign stays in front.
    void Emit(const std::wstring& prefix, const std::wstring& body, const CConvSpec& fs, bool zeroPad)
    {
        const std::size_t length = prefix.size() + body.size();
        const std::size_t width = static_cast<std::size_t>(fs.m_nWidth);
        const std::size_t pad = width > length ? width - length : 0;
        if (fs.m_bLeft) {
            m_strOut += prefix;
            m_strOut += body;
            m_strOut.append(pad, L' ');
        } else if (zeroPad) {
            m_strOut += prefix;
            m_strOut.append(pad, L'0');
            m_strOut += body;
        } else {
            m_strOut.append(pad, L' ');
            m_strOut += prefix;
            m_strOut += body;
        }
    }

    // Not copied: the format has to stay valid until Run returns.
    const wchar_t* m_pszFmt;
    va_list m_args;
    std::wstring m_strOut;
};

struct CConsoleObserverState {
    port::CMutex m_mtx;
    port::ConsoleObserver m_fnObserver SHD_GUARDED_BY(m_mtx);
};

// Never destroyed: a worker may print while the process exits.
CConsoleObserverState& ConsoleObserverState()
{
    static CConsoleObserverState* s_pState = new CConsoleObserverState;
    return *s_pState;
}

void NotifyConsoleObserver(std::FILE* stream, const std::wstring& text)
{
    port::ConsoleObserver observer;
    {
        CConsoleObserverState& state = ConsoleObserverState();
        port::CMutexLock lock(state.m_mtx);
        // Because a copy is called, an observer that has just been replaced may still get a text
        // whose printing had already begun.
        observer = state.m_fnObserver;
    }
    // Outside the lock, so that an observer may print or replace itself.
    if (observer) {
        observer(stream, text);
    }
}

// The first error that a write to standard output met, other than a reader
// that has gone (EPIPE): a console program may lose its audience, but a full
// disk or a broken device behind it must not pass for a run that was seen.
std::atomic<int> g_nStdoutError{0};

void NoteStdoutError(std::FILE* stream, int nErrno)
{
    if (stream == stdout && nErrno != EPIPE) {
        int nNone = 0;
        // The exchange succeeds only while the stored value is 0, so the first error stays
        // whichever thread comes later. An errno of 0 is stored as EIO, since 0 would read as no
        // error.
        g_nStdoutError.compare_exchange_strong(nNone, nErrno != 0 ? nErrno : EIO);
    }
}

// Writes wide text as UTF-8; the result counts wide characters, as the
// platform's wide print functions do.
int WriteWide(std::FILE* stream, const std::wstring& text)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The observer hears the text before the write, so it also gets text that then fails to reach
    // the stream.
    NotifyConsoleObserver(stream, text);
    // Cleared after the observer has run, so that a value left by it or by an earlier call is not
    // recorded as the cause of a failed write.
    errno = 0;
    if (!port::detail::WriteText(stream, text)) {
        NoteStdoutError(stream, errno);
        return -1;
    }
    return static_cast<int>(text.size());
}
}  // namespace

namespace crt {
std::wstring vformat(const wchar_t* fmt, va_list args)
{
    if (fmt == nullptr) {
        return std::wstring();
    }
    CFormatter formatter(fmt, args);
    return formatter.Run();
}

std::wstring format(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::wstring text = vformat(fmt, args);
    va_end(args);
    return text;
}

int wprintf(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::wstring text = vformat(fmt, args);
    va_end(args);
    return WriteWide(stdout, text);
}

int fwprintf(std::FILE* stream, const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::wstring text = vformat(fmt, args);
    va_end(args);
    return WriteWide(stream, text);
}

// Gets no buffer size, so the caller must provide room for the whole text and its terminator. The
// text is complete before the copy starts, so the buffer may also be one of the arguments.
int _swprintf(wchar_t* buffer, const wchar_t* fmt, ...)
{
    if (buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    va_list args;
    va_start(args, fmt);
    const std::wstring text = vformat(fmt, args);
    va_end(args);
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// Unlike the original, a cut-off result is still terminated inside the
// buffer: -1 reports the cut, and the caller never reads past the end.
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::wstring text = vformat(fmt, args);
    va_end(args);
    if (buffer == nullptr) {
        // A null buffer of size 0 asks for the length the text needs.
        return count == 0 ? static_cast<int>(text.size()) : -1;
    }
    // With no room even for a terminator the buffer is left untouched.
    if (count == 0) {
        return text.empty() ? 0 : -1;
    }
    // Strictly less, because the terminator needs a place as well: with a count of 4, "abc" fits
    // and returns 3, while "abcd" leaves "abc" and returns -1.
    if (text.size() < count) {
        std::wmemcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size());
    }
    std::wmemcpy(buffer, text.data(), count - 1);
    buffer[count - 1] = L'\0';
    return -1;
}

int fclose(std::FILE* stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    return std::fclose(stream);
}

int getchar()
{
    return std::getchar();
}

// Flushes first, because a write into the stream's buffer can succeed and the device's error show
// only when the buffer is emptied. Returns 0 when nothing was noted; an error once noted is
// returned by every later call.
int StdoutWriteError()
{
    errno = 0;
    if (std::fflush(stdout) != 0) {
        NoteStdoutError(stdout, errno);
    }
    return g_nStdoutError.load();
}

// The length is passed along, so zero characters inside the text are kept. What cannot be encoded
// is replaced, so the result need not convert back to the same text; ArgumentText compares such a
// round trip to find bytes that are not UTF-8.
std::string ToUtf8(const std::wstring& text)
{
    return port::detail::EncodeUtf8(text.data(), text.size());
}

std::wstring FromUtf8(const std::string& text)
{
    return port::detail::DecodeUtf8(text.data(), text.size());
}
}  // namespace crt

namespace port {
// Replaces the one observer of the process; an empty one turns observing off, since
// NotifyConsoleObserver tests it before the call.
void SetConsoleObserver(ConsoleObserver observer)
{
    CConsoleObserverState& state = ConsoleObserverState();
    port::CMutexLock lock(state.m_mtx);
    state.m_fnObserver = std::move(observer);
}
}  // namespace port
