// The replay archive reader over any bytes: it takes the input as an HTTP
// Archive or refuses it with a reason, and whatever it takes is an archive's
// worth of entries that the stand-in can serve.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "HarArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<shdreplay::RecordedEntry> vecEntries;
    std::string strError;
    const bool bRead = shdreplay::ReadArchive(text, vecEntries, strError);
    // A refusal always says why, and keeps nothing.
    FUZZ_CHECK(bRead == strError.empty());
    FUZZ_CHECK(bRead || vecEntries.empty());
    for (const shdreplay::RecordedEntry& entry : vecEntries) {
        // Request targets are what a request line can carry.
        FUZZ_CHECK(!entry.strTarget.empty() && entry.strTarget.front() == '/');
        FUZZ_CHECK(entry.strTarget.find('#') == std::string::npos);
        FUZZ_CHECK(entry.nStatus >= 0 && entry.nStatus <= 999);
        FUZZ_CHECK(entry.dWaitMs >= 0 && entry.dTimeMs >= 0);
    }
    return 0;
}
