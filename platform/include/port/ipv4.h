// The one reading of a dotted IPv4 address, shared by the settings and the
// name look-ups: four decimal parts from 0 to 255 without leading zeros. The
// system's readers also take octal ("010" is 8), hexadecimal ("0x7f") and
// parts run together ("2130706433" is 127.0.0.1); this form is the one that
// every reader agrees on.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "port/decimal.h"

namespace port {

// In network byte order, as an in_addr holds it.
inline std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text)
{
    std::array<std::uint8_t, 4> aBytes{};
    std::size_t nPart = 0;
    std::size_t nStart = 0;
    while (true) {
        const std::size_t nDot = text.find('.', nStart);
        const std::string_view part = text.substr(nStart, nDot == std::string_view::npos ? nDot : nDot - nStart);
        if (nPart == aBytes.size() || (part.size() > 1 && part[0] == '0')) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> optValue = ParseDecimal(part, 255);
        if (!optValue) {
            return std::nullopt;
        }
        aBytes[nPart++] = static_cast<std::uint8_t>(*optValue);
        if (nDot == std::string_view::npos) {
            break;
        }
        nStart = nDot + 1;
    }
    if (nPart != aBytes.size()) {
        return std::nullopt;
    }
    std::uint32_t uAddress = 0;
    std::memcpy(&uAddress, aBytes.data(), sizeof uAddress);
    return uAddress;
}

// What a look-up found: the name's IPv4 addresses in network byte order, in
// the order a connection tries them; none when the name did not resolve.
// One address, or none, converts to a list of its own, so that whatever
// knows one address states it as it always did.
struct IPv4Addresses {
    IPv4Addresses() = default;
    IPv4Addresses(std::nullopt_t) {}
    IPv4Addresses(std::uint32_t uAddress) : vecAddresses{uAddress} {}
    IPv4Addresses(std::optional<std::uint32_t> optAddress)
    {
        if (optAddress) {
            vecAddresses.push_back(*optAddress);
        }
    }
    IPv4Addresses(std::vector<std::uint32_t> vec) : vecAddresses(std::move(vec)) {}

    bool Empty() const { return vecAddresses.empty(); }

    std::vector<std::uint32_t> vecAddresses;
};

}  // namespace port
