/*
 * Table-driven checks of Windows-style path handling. They cover splitting a path into typed
 * components, classifying its prefix, taking the file name and extension, testing an exact leading
 * path, and ordering paths. Each table row is checked against the function under test, with the
 * input path streamed into the failure message.
 */
#include "winpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Components rendered as "P:text" (prefix), "R" (root), "C" (.), "U" (..), or the name.
std::vector<std::string> render(std::string_view path) {
  // Steps PathComponents with next() until it yields nothing, turning each component into a short
  // token so a whole path compares as one vector.
  std::vector<std::string> out;
  PathComponents it(path);
  while (auto c = it.next()) {
    switch (c->kind) {
      case ComponentKind::Prefix:
        out.push_back("P:" + std::string(c->text));
        break;
      case ComponentKind::RootDir:
        out.push_back("R");
        break;
      case ComponentKind::CurDir:
        out.push_back("C");
        break;
      case ComponentKind::ParentDir:
        out.push_back("U");
        break;
      case ComponentKind::Normal:
        out.push_back(std::string(c->text));
        break;
    }
  }
  return out;
}

struct ComponentCase {
  std::string path;
  std::vector<std::string> components;
};

// Repeated or trailing separators and inner "." vanish: "C:/Users//u/./x/" gives five tokens. A
// leading "." stays as "C", and every ".." stays as "U". After a verbatim "\\?\" prefix, an inner
// "." is kept and "/" is part of the name "b/c". "C:rel" has no "R" because it has no root.
TEST(WinPathTest, Components) {
  const ComponentCase cases[] = {
      {R"(C:\Users\u\.ssh)", {"P:C:", "R", "Users", "u", ".ssh"}},
      {"C:/Users//u/./x/", {"P:C:", "R", "Users", "u", "x"}},
      {"C:rel", {"P:C:", "rel"}},
      {"/tmp/x", {"R", "tmp", "x"}},
      {"./a/./b", {"C", "a", "b"}},
      {".", {"C"}},
      {".hidden/x", {".hidden", "x"}},
      {"a/../b/..", {"a", "U", "b", "U"}},
      {R"(\\server\share\dir)", {"P:\\\\server\\share", "R", "dir"}},
      {"//server/share/dir", {"P://server/share", "R", "dir"}},
      {R"(\\server)", {"R", "server"}},  // no share: not a UNC prefix
      {R"(\\?\C:\a\.\b/c)", {"P:\\\\?\\C:", "R", "a", "C", "b/c"}},
      {R"(\\?\UNC\srv\sh\x)", {"P:\\\\?\\UNC\\srv\\sh", "R", "x"}},
      {R"(\\?\Volume{1}\x)", {"P:\\\\?\\Volume{1}", "R", "x"}},
      {R"(\\.\COM1\x)", {"P:\\\\.\\COM1", "R", "x"}},
      {"", {}},
  };
  for (const ComponentCase& c : cases) {
    EXPECT_EQ(render(c.path), c.components) << c.path;
  }
}

// first and second hold the prefix's parts: the drive letter, the server and share, or the device
// name. "//?/C:/x" is plain UNC with server "?" and share "C:". "1:/x" has no prefix because a
// digit is not a drive letter.
TEST(WinPathTest, PrefixKinds) {
  struct Case {
    std::string path;
    std::optional<PrefixKind> kind;
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {R"(c:\x)", PrefixKind::Disk, "c", ""},
      {R"(\\?\d:\x)", PrefixKind::VerbatimDisk, "d", ""},
      {R"(\\?\C:x)", PrefixKind::Verbatim, "C:x", ""},
      {R"(\\?\UNC\srv\share)", PrefixKind::VerbatimUnc, "srv", "share"},
      {R"(\\srv\share\x)", PrefixKind::Unc, "srv", "share"},
      {R"(\\.\pipe\x)", PrefixKind::DeviceNs, "pipe", ""},
      {"//?/C:/x", PrefixKind::Unc, "?", "C:"},  // "/" never makes a verbatim path
      {"/x", std::nullopt, "", ""},
      {"1:/x", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto p = path_prefix(c.path);
    ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.path;
    if (!p) continue;
    EXPECT_EQ(p->prefix, *c.kind) << c.path;
    EXPECT_EQ(p->first, c.first) << c.path;
    EXPECT_EQ(p->second, c.second) << c.path;
  }
}

// The extension is the text after the last dot. It is absent for a name whose only dot leads it,
// and empty for a name ending in a dot. A trailing "/" or "/." still yields the last real name,
// while ".." and a bare root yield none.
TEST(WinPathTest, FileNameAndExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {R"(C:\t\archive.tar.pem)", "archive.tar.pem", "pem"},
      {R"(C:\t\.pem)", ".pem", std::nullopt},
      {R"(C:\t\name.)", "name.", ""},
      {R"(C:\t\noext)", "noext", std::nullopt},
      {R"(C:\t\..)", std::nullopt, std::nullopt},
      {R"(C:\)", std::nullopt, std::nullopt},
      {"/tmp/dir/", "dir", std::nullopt},
      {"/tmp/a.b/.", "a.b", "b"},
  };
  for (const Case& c : cases) {
    const auto name = path_file_name(c.path);
    const auto ext = path_extension(c.path);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension) << c.path;
  }
}

// Only the drive letter ignores case, and either separator matches. The prefix must end on a
// component boundary, and a verbatim path never matches a disk path.
TEST(WinPathTest, ExactPrefixMatchingAndOrder) {
  EXPECT_TRUE(path_starts_with_exact(R"(c:\a\b)", R"(C:\a)"));  // drive letters as upper case
  EXPECT_TRUE(path_starts_with_exact("C:/a/b", R"(C:\a)"));
  EXPECT_FALSE(path_starts_with_exact(R"(C:\A\b)", R"(C:\a)"));
  EXPECT_FALSE(path_starts_with_exact(R"(C:\ab)", R"(C:\a)"));  // whole components only
  EXPECT_FALSE(path_starts_with_exact(R"(\\?\C:\a\b)", R"(C:\a)"));
  EXPECT_TRUE(path_starts_with_exact("/tmp/x", "/tmp"));
  EXPECT_TRUE(path_starts_with_exact("/tmp", "/tmp/"));

  // Compares one component at a time. For "/a b/x" against "/a/x", component "a b" is greater than
  // "a" because it extends it. Byte by byte, ' ' (0x20) would instead sort below '/' (0x2F). A
  // path that is a component prefix of another sorts first.
  EXPECT_LT(compare_path_components("/a/B", "/a/b"), 0);  // by code point
  EXPECT_LT(compare_path_components("/a/b", "/a/b/c"), 0);
  EXPECT_GT(compare_path_components("/a b/x", "/a/x"), 0);  // not the bytes of the whole text
  EXPECT_GT(compare_path_components("/a/\xC3\xA9", "/a/z"), 0);
  EXPECT_EQ(compare_path_components("/a//b", "/a/b"), 0);
}

}  // namespace
}  // namespace qv
