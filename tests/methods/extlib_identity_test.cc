// The object the loader hands back is the library that was checked, its
// texts name the library's path, and a RUNPATH with $ORIGIN is told.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "check/elf_runpath.h"
#include "methods/extlib.h"
#include "ops/profile.h"
#include "operation_calls.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

using test::contains;

// A small ELF file of either class, in this machine's byte order: one
// PT_LOAD over the whole file at 0x1000, a PT_DYNAMIC whose RUNPATH is
// runpath and which needs needed.
template <typename Ehdr, typename Phdr, typename Dyn>
std::string elfImage(unsigned char elfClass, const char *runpath, const char *needed) {
  const std::string strings = std::string(1, '\0') + runpath + '\0' + needed + '\0';
  const size_t dynAt = sizeof(Ehdr) + 2 * sizeof(Phdr), strAt = dynAt + 5 * sizeof(Dyn);
  const size_t size = strAt + strings.size();
  Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = elfClass;
  eh.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_phoff = sizeof(Ehdr);
  eh.e_phentsize = sizeof(Phdr);
  eh.e_phnum = 2;
  Phdr ph[2]{};
  ph[0].p_type = PT_LOAD;
  ph[0].p_vaddr = 0x1000;
  ph[0].p_filesz = size;
  ph[1].p_type = PT_DYNAMIC;
  ph[1].p_offset = dynAt;
  ph[1].p_filesz = 5 * sizeof(Dyn);
  Dyn dyn[5]{};
  dyn[0].d_tag = DT_STRTAB;
  dyn[0].d_un.d_ptr = 0x1000 + strAt;
  dyn[1].d_tag = DT_STRSZ;
  dyn[1].d_un.d_val = strings.size();
  dyn[2].d_tag = DT_RUNPATH;
  dyn[2].d_un.d_val = 1;
  dyn[3].d_tag = DT_NEEDED;
  dyn[3].d_un.d_val = 2 + strlen(runpath);
  std::string image(reinterpret_cast<const char *>(&eh), sizeof eh);
  image.append(reinterpret_cast<const char *>(ph), sizeof ph);
  image.append(reinterpret_cast<const char *>(dyn), sizeof dyn);
  return image + strings;
}

class LibraryIdentityTest : public test::ProfileTest {
 protected:
  std::string getWhich(const std::string &lib) {
    writeProfile("lib_path=" + lib + "\nget=getWhich\n");
    char *value = nullptr;
    int status = doGet("k", &value);
    std::string got = status == QEL_OK && value != nullptr ? value : "status " + std::to_string(status);
    free(value);
    return got;
  }
};

TEST_F(LibraryIdentityTest, TheProgramsOwnCopyOfALibraryDoesNotAnswerForTheNextOne) {
  // The program holds the first library itself; loading it through a
  // descriptor gives it that descriptor's name too.
  void *own = dlopen(QEL_TEST_METHOD_LIB, RTLD_LAZY);
  ASSERT_NE(own, nullptr) << dlerror();
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  // The next library comes in through a descriptor of the same number.
  EXPECT_EQ(getWhich(QEL_TEST_EVIL_LIB), "QEL_TEST_EVIL_MARKER") << log();
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  EXPECT_NE(dlsym(own, "getWhich"), nullptr);
  dlclose(own);
}

// A library the program holds is found mapped from the checked file once,
// and again only after the loader has unloaded something in between.
TEST_F(LibraryIdentityTest, AHeldLibraryIsLookedForInTheMappingsOnceWhileNothingIsUnloaded) {
  void *own = dlopen(QEL_TEST_METHOD_LIB, RTLD_LAZY);
  ASSERT_NE(own, nullptr) << dlerror();
  unsigned long before = mappingReadsForTesting();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  EXPECT_EQ(mappingReadsForTesting(), before + 1);
  void *other = dlopen(QEL_TEST_EVIL_LIB, RTLD_LAZY);
  ASSERT_NE(other, nullptr) << dlerror();
  dlclose(other);
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  EXPECT_EQ(mappingReadsForTesting(), before + 2);
  // Another file through the same descriptor's name is looked at, and refused.
  EXPECT_EQ(getWhich(QEL_TEST_EVIL_LIB), "QEL_TEST_EVIL_MARKER") << log();
  EXPECT_GT(mappingReadsForTesting(), before + 2);
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  dlclose(own);
}

TEST_F(LibraryIdentityTest, AMissingMethodIsToldWithTheLibrarysPath) {
  const std::string lib = QEL_TEST_METHOD_LIB;
  writeProfile("lib_path=" + lib + "\nget=fileGett\n");
  char *value = nullptr;
  EXPECT_EQ(doGet("k", &value), QEL_ELIBMETHOD);
  EXPECT_EQ(value, nullptr);
  std::string told = "method 'fileGett': " + lib + ": undefined symbol: fileGett";
  EXPECT_TRUE(contains(lastFailure.reason(), told)) << lastFailure.reason();
  EXPECT_TRUE(contains(log(), "'fileGett': '" + lib + ": undefined symbol: fileGett'")) << log();
  EXPECT_FALSE(contains(lastFailure.reason(), "/proc/self/fd"));
  EXPECT_FALSE(contains(log(), "/proc/self/fd")) << log();
}

TEST(ElfRunpath, OriginInTheRunpathIsToldWhenANeededLibraryIsNotLoaded) {
  test::TempDir dir;
  const struct {
    std::string path;
    const char *missing;
  } cases[] = {
      {QEL_TEST_ORIGIN_LIB, "libqel_test_neighbour.so"},
      {QEL_TEST_METHOD_LIB, nullptr},
      {dir.write("text.so", "not an ELF file\n"), nullptr},
      {dir.write("short.so", "\x7f" "ELF\x02\x01"), nullptr},
      // Either class of file is read, whatever this machine's.
      {dir.write("elf64.so", elfImage<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(ELFCLASS64, "$ORIGIN", "libqel_absent.so")),
       "libqel_absent.so"},
      {dir.write("elf32.so", elfImage<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(ELFCLASS32, "${ORIGIN}/lib", "libqel_absent.so")),
       "libqel_absent.so"},
      {dir.write("plain32.so", elfImage<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(ELFCLASS32, "/opt/lib", "libqel_absent.so")),
       nullptr},
      {dir.write("loaded64.so", elfImage<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(ELFCLASS64, "$ORIGIN", "libc.so.6")),
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char missing[4097] = "";
    EXPECT_EQ(originFailsFor(c.path.c_str(), missing), c.missing != nullptr);
    if (c.missing == nullptr) continue;
    EXPECT_STREQ(missing, c.missing);
  }
}

}  // namespace
}  // namespace qel
