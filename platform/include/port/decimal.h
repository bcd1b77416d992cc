// Decimal text to a number, the one rule that every layer reads counts,
// ports and identifiers by: digits only (no sign, no blank, at least one;
// leading zeros are allowed), and at most a given maximum. A longer run of
// digits than any maximum needs is read digit by digit and refused as soon as
// it passes the maximum, so it cannot overflow. Callers that want a floor, or
// a cap on the number of digits, check that themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace port {

template <class Ch>
std::optional<std::uint64_t> ParseDecimal(std::basic_string_view<Ch> text, std::uint64_t ullMax)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t ullValue = 0;
    for (const Ch ch : text) {
        if (ch < Ch('0') || ch > Ch('9')) {
            return std::nullopt;
        }
        const auto uDigit = static_cast<std::uint64_t>(ch - Ch('0'));
        if (uDigit > ullMax || ullValue > (ullMax - uDigit) / 10) {
            return std::nullopt;
        }
        ullValue = ullValue * 10 + uDigit;
    }
    return ullValue;
}

inline std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t ullMax)
{
    return ParseDecimal<char>(text, ullMax);
}

inline std::optional<std::uint64_t> ParseDecimal(std::wstring_view text, std::uint64_t ullMax)
{
    return ParseDecimal<wchar_t>(text, ullMax);
}

}  // namespace port
