// The search paths written into the programs and libraries of the build tree.
// An empty entry, or one relative to nothing, means the working folder: a
// program started from a folder that holds a planted libcurl.so.4 would run
// the planted code. Every entry must be absolute or start at $ORIGIN.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// The DT_RUNPATH and DT_RPATH texts of an ELF file of this machine's class;
// nothing when the file cannot be read as one.
std::optional<std::vector<std::string>> ReadSearchPaths(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ElfW(Ehdr) header{};
    if (bytes.size() < sizeof header) {
        return std::nullopt;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shentsize != sizeof(ElfW(Shdr)) ||
        header.e_shoff + header.e_shnum * sizeof(ElfW(Shdr)) > bytes.size()) {
        return std::nullopt;
    }
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes.data() + header.e_shoff, header.e_shnum * sizeof(ElfW(Shdr)));
    std::vector<std::string> paths;
    for (const ElfW(Shdr) & section : sections) {
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) {
            continue;
        }
        const ElfW(Shdr)& strings = sections[section.sh_link];
        for (std::size_t off = 0; off + sizeof(ElfW(Dyn)) <= section.sh_size; off += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry{};
            std::memcpy(&entry, bytes.data() + section.sh_offset + off, sizeof entry);
            if ((entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) && entry.d_un.d_val < strings.sh_size) {
                paths.emplace_back(bytes.c_str() + strings.sh_offset + entry.d_un.d_val);
            }
        }
    }
    return paths;
}

class BuildTreeSearchPath : public testing::TestWithParam<const char*> {};

TEST_P(BuildTreeSearchPath, NamesNoFolderRelativeToTheWorkingOne)
{
    const std::optional<std::vector<std::string>> paths = ReadSearchPaths(GetParam());
    ASSERT_TRUE(paths) << GetParam() << " is no ELF file of this machine";
    for (const std::string& strPath : *paths) {
        std::size_t nBegin = 0;
        for (;;) {
            const std::size_t nColon = strPath.find(':', nBegin);
            const std::string strEntry = strPath.substr(nBegin, nColon == std::string::npos ? std::string::npos
                                                                                            : nColon - nBegin);
            EXPECT_TRUE(strEntry.rfind("$ORIGIN", 0) == 0 || strEntry.rfind('/', 0) == 0)
                << GetParam() << ": \"" << strPath << "\" holds the entry \"" << strEntry << "\"";
            if (nColon == std::string::npos) {
                break;
            }
            nBegin = nColon + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProgramsAndLibraries, BuildTreeSearchPath,
                         testing::Values(SHD_HARNESS_PATH, SHD_STANDIN_PATH, SHD_PORT_PATH, SHD_COMMON_PATH));

}  // namespace
