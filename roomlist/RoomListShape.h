// What makes a game proxy server's answer a room: the rule that the manager
// suite's verdict reads the answer's header texts by, and that the stand-in
// server checks the rooms it serves against, so that the two never disagree
// on what a room is. The service itself parses more leniently (an identifier
// that is not a number still makes an item); this rule says when what it
// parsed is a room at all.
//
// A room is: "Result-Num" a plain decimal that fits 32 bits; every identifier
// a plain decimal that fits 32 bits; and the identifier list, the nickname
// list and "Result-Num" counting the same users. An identifier list that is
// "null" once trimmed is the empty room, whose nickname list is empty or
// "null" as well. The lists are trimmed at their ends as the service trims
// them, and cut at their separators as the service cuts them ("+" and the
// double quote), so an empty list is one empty field.
//
// Header-only and free of the product's types, for the stand-in's sake (the
// port layer's decimal rule is header-only too); it takes narrow (UTF-8) text
// as well as wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/ascii.h"
#include "port/decimal.h"
#include "port/white_space.h"

namespace roomshape {

enum class EFault {
    None,
    BadCount,        // "Result-Num" is not a plain decimal of 32 bits
    BadIdentifier,   // an identifier is not a plain decimal of 32 bits
    ListsDisagree,   // the identifier and nickname lists count different users
    CountDisagrees,  // "Result-Num" is not the number of users in the lists
};

template <class Ch>
struct CFinding {
    EFault eFault = EFault::None;
    std::size_t nIdentifiers = 0;        // users in the identifier list
    std::size_t nNicknames = 0;          // users in the nickname list
    std::uint64_t uCount = 0;            // "Result-Num", when it is a number
    std::basic_string<Ch> strOffending;  // the text at fault, as received
};

// The service trims with the layer's one white-space set, as CZRStringW::Trim
// does; narrow text is trimmed of the set's ASCII members only, which can only
// make a room fail, never pass where the service would not.
template <class Ch>
constexpr bool IsTrimSpace(Ch ch)
{
    return port::IsWhiteSpace(ch);
}

template <class Ch>
std::basic_string_view<Ch> Trim(std::basic_string_view<Ch> text)
{
    return port::Trim(text, [](Ch ch) { return IsTrimSpace(ch); });
}

// Digits only, at least one, no sign or blank, and at most 4294967295.
template <class Ch>
bool IsPlainDWord(std::basic_string_view<Ch> text, std::uint64_t* puValue = nullptr)
{
    const std::optional<std::uint64_t> optValue = port::ParseDecimal<Ch>(text, 0xFFFFFFFFull);
    if (!optValue) {
        return false;
    }
    if (puValue != nullptr) {
        *puValue = *optValue;
    }
    return true;
}

template <class Ch>
bool IsNullList(std::basic_string_view<Ch> list)
{
    static constexpr Ch kNull[] = {Ch('n'), Ch('u'), Ch('l'), Ch('l')};
    return Trim(list) == std::basic_string_view<Ch>(kNull, 4);
}

template <class Ch>
std::size_t CountFields(std::basic_string_view<Ch> list, Ch chSeparator)
{
    std::size_t nFields = 1;
    for (const Ch ch : Trim(list)) {
        if (ch == chSeparator) {
            ++nFields;
        }
    }
    return nFields;
}

// The items that the service makes of the two lists: none for the "null"
// list, otherwise one per identifier and nickname pair.
template <class Ch>
std::size_t CountParsedUsers(std::basic_string_view<Ch> uins, std::basic_string_view<Ch> nicks)
{
    if (IsNullList(uins)) {
        return 0;
    }
    const std::size_t nIds = CountFields(uins, Ch('+'));
    const std::size_t nNicks = CountFields(nicks, Ch('"'));
    return nIds < nNicks ? nIds : nNicks;
}

// The first fault of an answer, in the order of the rule above.
template <class Ch>
CFinding<Ch> Examine(std::basic_string_view<Ch> num, std::basic_string_view<Ch> uins, std::basic_string_view<Ch> nicks)
{
    CFinding<Ch> finding;
    if (!IsPlainDWord(num, &finding.uCount)) {
        finding.eFault = EFault::BadCount;
        finding.strOffending.assign(num);
        return finding;
    }
    if (IsNullList(uins)) {
        const std::basic_string_view<Ch> trimmedNicks = Trim(nicks);
        finding.nNicknames = trimmedNicks.empty() || IsNullList(trimmedNicks) ? 0 : CountFields(nicks, Ch('"'));
    } else {
        const std::basic_string_view<Ch> trimmed = Trim(uins);
        std::size_t nBegin = 0;
        for (;;) {
            const std::size_t nPlus = trimmed.find(Ch('+'), nBegin);
            const std::basic_string_view<Ch> field = trimmed.substr(nBegin, nPlus == std::basic_string_view<Ch>::npos
                                                                                ? trimmed.npos
                                                                                : nPlus - nBegin);
            if (!IsPlainDWord(field)) {
                finding.eFault = EFault::BadIdentifier;
                finding.strOffending.assign(field);
                return finding;
            }
            ++finding.nIdentifiers;
            if (nPlus == std::basic_string_view<Ch>::npos) {
                break;
            }
            nBegin = nPlus + 1;
        }
        finding.nNicknames = CountFields(nicks, Ch('"'));
    }
    if (finding.nIdentifiers != finding.nNicknames) {
        finding.eFault = EFault::ListsDisagree;
    } else if (finding.uCount != finding.nIdentifiers) {
        finding.eFault = EFault::CountDisagrees;
    }
    return finding;
}

}  // namespace roomshape
