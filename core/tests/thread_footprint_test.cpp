// The program's static thread-local block is allocated and cleared in the
// stack of every thread the process starts, the web engine's and Mesa's
// included (about 80 on a 16-core machine): a few KiB there cost a few
// hundred KiB of resident memory at start. A per-thread random engine
// (2.5-5 KiB each) is the usual way it grows; they come from common/random.hpp.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct TlsSegment {
  bool found = false;
  std::uint64_t size = 0;
};

TlsSegment tls_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return {};
  EXPECT_EQ(0, std::memcmp(eh.e_ident, ELFMAG, SELFMAG)) << path << " is not an ELF file";
  EXPECT_EQ(ELFCLASS64, eh.e_ident[EI_CLASS]);
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  in.seekg(static_cast<std::streamoff>(eh.e_phoff));
  in.read(reinterpret_cast<char*>(ph.data()), static_cast<std::streamsize>(ph.size() * sizeof(Elf64_Phdr)));
  EXPECT_TRUE(in) << "cannot read the program headers of " << path;
  for (const auto& p : ph)
    if (p.p_type == PT_TLS) return {true, p.p_memsz};
  return {true, 0};
}

TEST(ThreadFootprint, TheProgramsStaticTlsStaysWithinAPage) {
  const char* bin = std::getenv("QV_DESKTOP_BIN");
  ASSERT_NE(bin, nullptr) << "QV_DESKTOP_BIN names the program";
  const auto tls = tls_of(bin);
  ASSERT_TRUE(tls.found) << "cannot read " << bin;
  EXPECT_LE(tls.size, 4096u) << "static TLS of " << tls.size
                             << " bytes: a large thread_local (an engine, a buffer) is paid by every thread";
}

}  // namespace
