/*
 * Exercises the zone-identifier stream calls on a fresh file that the fixture writes under the
 * temporary tree for each test. Each test writes, reads, sizes or removes the stream, then checks
 * either the value returned or the `os_code` and message carried by the error. The tests cover
 * replacement of content, an empty stream, binary bytes, refusal of a symlink at the given name,
 * and the system codes for a missing stream, a missing file and a path that runs through a file.
 */
#include "platform/streams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace qv::platform;

namespace {

class StreamsTest : public qv::testing_support::TempTreeTest {
 protected:
  void SetUp() override { std::ofstream(file_) << "program"; }
  const fs::path file_ = root_ / "setup.exe";
};

TEST_F(StreamsTest, WriteReadSizeAndRemove) {
  const std::string content = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.test/a\r\n";
  ASSERT_TRUE(write_zone_identifier(file_, content));
  EXPECT_EQ(zone_identifier_size(file_).value(), content.size());
  EXPECT_EQ(read_zone_identifier(file_).value(), content);
  // The stream lives on the attribute other tools see, and the file's own bytes are untouched.
  EXPECT_EQ(qv::testing_support::zone_of(file_), content);
  EXPECT_EQ(fs::file_size(file_), 7u);

  ASSERT_TRUE(remove_zone_identifier(file_));
  const auto after = zone_identifier_size(file_);
  ASSERT_FALSE(after);
  // Once removed, the stream reports ENODATA, the same code a file that never had one gives.
  EXPECT_EQ(after.error().os_code, ENODATA);
}

TEST_F(StreamsTest, WritingReplacesTheWholeContent) {
  ASSERT_TRUE(write_zone_identifier(file_, std::string(500, 'a')));
  // A shorter second write must not leave the tail of the 500 'a' bytes behind.
  ASSERT_TRUE(write_zone_identifier(file_, "short"));
  EXPECT_EQ(read_zone_identifier(file_).value(), "short");
}

// Writing an empty string creates a stream of size zero, which reads back as empty rather than
// failing the way a missing stream does.
TEST_F(StreamsTest, EmptyStreamExists) {
  ASSERT_TRUE(write_zone_identifier(file_, ""));
  EXPECT_EQ(zone_identifier_size(file_).value(), 0u);
  EXPECT_EQ(read_zone_identifier(file_).value(), "");
}

TEST_F(StreamsTest, BinaryContentIsKeptAsIs) {
  // The length is passed explicitly because the content starts with a NUL byte, where a C-string
  // constructor would stop.
  const std::string content("\0\xff\xfe\n\r\x80", 6);
  ASSERT_TRUE(write_zone_identifier(file_, content));
  EXPECT_EQ(read_zone_identifier(file_).value(), content);
}

// Changed by name, the stream is the named file's own: a link at the name is refused, and the file
// it leads to keeps its mark as it was.
TEST_F(StreamsTest, WritingOrRemovingByNameNeverGoesThroughALink) {
  const fs::path link = root_ / "link.exe";
  fs::create_symlink(file_, link);
  ASSERT_TRUE(write_zone_identifier(file_, "mark"));
  // ELOOP shows that the call refuses the link itself instead of following it to `file_`.
  EXPECT_EQ(write_zone_identifier(link, "other").error().os_code, ELOOP);
  EXPECT_EQ(remove_zone_identifier(link).error().os_code, ELOOP);
  EXPECT_EQ(read_zone_identifier(file_).value(), "mark");
}

TEST_F(StreamsTest, FailuresCarryTheSystemError) {
  struct Case {
    fs::path path;
    int code;
  };
  const Case cases[] = {
      {file_, ENODATA},                    // no stream
      {root_ / "missing", ENOENT},         // no file
      {file_ / "child", ENOTDIR},          // a path through a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(zone_identifier_size(c.path).error().os_code, c.code);
    EXPECT_EQ(read_zone_identifier(c.path).error().os_code, c.code);
    EXPECT_EQ(remove_zone_identifier(c.path).error().os_code, c.code);
  }
  const auto write = write_zone_identifier(root_ / "missing", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "No such file or directory (os error 2)");
  // A failed write to a missing file does not create that file as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
