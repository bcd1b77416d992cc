// The one UTF-8 decoder and encoder over any bytes: each byte gives at most
// one character, decoding what was decoded changes nothing, and text that
// decoded without a U+FFFD is the same bytes again. Split anywhere between
// two whole characters, the halves decode to the whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreInternal.h"
#include "FuzzCheck.h"

using port::detail::DecodeUtf8;
using port::detail::EncodeUtf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring text = DecodeUtf8(bytes.data(), bytes.size());
    FUZZ_CHECK(text.size() <= bytes.size());
    const std::string again = EncodeUtf8(text.data(), text.size());
    FUZZ_CHECK(DecodeUtf8(again.data(), again.size()) == text);
    if (text.find(L'\xFFFD') == std::wstring::npos) {
        FUZZ_CHECK(again == bytes);
    }
    // A split before an ASCII byte is between two characters.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        if (static_cast<unsigned char>(bytes[cut]) < 0x80) {
            FUZZ_CHECK(DecodeUtf8(bytes.data(), cut) + DecodeUtf8(bytes.data() + cut, bytes.size() - cut) == text);
            break;
        }
    }
    return 0;
}
