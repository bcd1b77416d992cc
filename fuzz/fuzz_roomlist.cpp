// The room user list record made from any header values. The input holds the
// four values the record reads ("Result-Num", "Result-Uin-List",
// "Result-Nick-List", "Result-nextRequestTime"), separated by newlines, as
// UTF-8 bytes decoded the way the downloader stores them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "FuzzCheck.h"
#include "ZRCommon.h"
#include "port/codepage.h"

namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. The byte count is passed explicitly, so a zero byte in the input does not end the text.
std::wstring FromUtf8(const std::string& bytes)
{
    if (bytes.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

// Counts separators plus one, so an empty list still has one field and "1+2+" has three.
std::size_t Fields(const std::wstring& list, wchar_t separator)
{
    std::size_t n = 1;
    for (wchar_t c : list) {
        n += c == separator ? 1 : 0;
    }
    return n;
}

std::wstring Trimmed(const std::wstring& text)
{
    // Built from a bare pointer, so the text ends at its first null character and whatever follows
    // is not counted.
    CZRStringW s(text.c_str());
    s.Trim();
    return std::wstring(static_cast<const wchar_t*>(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::wstring> values(4);
    std::size_t field = 0;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        // Only the first three newlines split; later ones stay in the fourth value. Input with
        // fewer leaves the remaining values empty: "2\n1+2" fills just the first two.
        if (data[i] == '\n' && field < 3) {
            values[field++] = FromUtf8(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    values[field] = FromUtf8(current);

    IZRData* pData = nullptr;
    FUZZ_CHECK(
        SUCCEEDED(CSimpleHttpDownloaderMgr::BuildRoomUserList(values[0], values[1], values[2], values[3], &pData)));
    FUZZ_CHECK(pData != nullptr);

    DWORD dwValue = 0;
    FUZZ_CHECK(SUCCEEDED(pData->GetDWord(CZRBSTR(L"Result-Num"), &dwValue)));
    FUZZ_CHECK(SUCCEEDED(pData->GetDWord(CZRBSTR(L"Result-nextRequestTime"), &dwValue)));

    IZRData* pArray = nullptr;
    FUZZ_CHECK(SUCCEEDED(pData->GetArray(CZRBSTR(L"Result_UseList"), &pArray)) && pArray != nullptr);
    DWORD dwCount = 0;
    pArray->GetCount(&dwCount);

    // One item per identifier and nickname pair, up to the shorter list; none
    // for the "null" marker.
    const std::wstring uins = Trimmed(values[1]);
    const std::wstring nicks = Trimmed(values[2]);
    // "1+2+3" with a"b gives min(3, 2) = 2 items; two empty lists give one item, not none.
    const std::size_t expected = uins == L"null" ? 0 : std::min(Fields(uins, L'+'), Fields(nicks, L'"'));
    FUZZ_CHECK(dwCount == expected);

    std::size_t start = 0;  // where the current nickname field starts
    for (DWORD i = 0; i < dwCount; ++i) {
        IZRData* pItem = nullptr;
        FUZZ_CHECK(SUCCEEDED(pArray->GetItem(i, &pItem)) && pItem != nullptr);
        FUZZ_CHECK(SUCCEEDED(pItem->GetDWord(CZRBSTR(L"SHD_USERID"), &dwValue)));
        BSTR name = nullptr;
        FUZZ_CHECK(SUCCEEDED(pItem->GetString(CZRBSTR(L"SHD_USERNAME"), &name)));
        std::size_t end = nicks.find(L'"', start);
        if (end == std::wstring::npos) {
            end = nicks.size();
        }
        FUZZ_CHECK(std::wstring(name ? name : L"") == nicks.substr(start, end - start));
        // Steps over the quote. For a""b the fields are "a", "" and "b", starting at 0, 2 and 3.
        // After the last field start is one past the end, where substr would throw; the count
        // check above ends the loop before that.
        start = end + 1;
        pItem->Release();
    }
    pArray->Release();
    // A count of zero shows that no reference to the record is left over.
    FUZZ_CHECK(pData->Release() == 0);
    return 0;
}
