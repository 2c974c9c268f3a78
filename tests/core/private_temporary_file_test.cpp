/*
 * Checks that a temporary file grants access to its owner only, is written through its object, and
 * vanishes at the end of its scope unless moved to a final path, and that reading a whole file
 * returns its exact bytes or throws with the system's error code.
 */
#include "vornic/core/private_temporary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTemporaryFile, IsPrivateWrittenThroughItsDescriptorAndRemovedUnlessMoved) {
  testing::TempDir dir;
  fs::path made;
  {
    PrivateTemporaryFile file = PrivateTemporaryFile::beside(dir / "model.bin");
    made = file.path();
    EXPECT_EQ(made.parent_path(), dir.path());
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    EXPECT_EQ(made.filename().string().rfind(".model.bin.partial-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::fstat(file.descriptor(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    file.write("abc", 3);
  }
  EXPECT_FALSE(fs::exists(made));

  PrivateTemporaryFile kept = PrivateTemporaryFile::in(dir.path(), "x-", ".raw");
  kept.write("hello", 5);
  kept.moveTo(dir / "final.raw");
  EXPECT_EQ(testing::readFile(dir / "final.raw"), "hello");
}

TEST(ReadFileContents, GivesTheBytesOrTheFailingCallsReason) {
  testing::TempDir dir;
  // The explicit length keeps the zero byte and the y; from the literal alone the string would end
  // at x.
  testing::writeFile(dir / "a.txt", std::string("x\0y", 3));
  EXPECT_EQ(readFileContents(dir / "a.txt"), std::string("x\0y", 3));
  struct Case {
    fs::path path;
    std::errc reason;
  };
  for (const Case& c : {Case{dir.path(), std::errc::is_a_directory},
                        Case{dir / "missing", std::errc::no_such_file_or_directory}}) {
    try {
      readFileContents(c.path);
      ADD_FAILURE() << c.path;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.reason)) << e.what();
    }
  }
}

}  // namespace
}  // namespace vornic
