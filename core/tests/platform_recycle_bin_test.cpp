/*
 * Tests the recycle bin layer on Linux. It finds trash folders: the home trash from XDG_DATA_HOME
 * or HOME, a list from TRASH_DIRS_VARIABLE, or the .Trash-uid and sticky .Trash/uid folders at
 * mount tops. It counts and sizes the top entries of each trash's files folder, and it empties
 * both files and info. Results are HRESULT-style codes together with item_count and size. Links
 * are counted and removed as links and never followed, and a folder made doubtful by a link,
 * another owner or a missing sticky bit is left out. prepare_test_process runs during static
 * initialization, before main.
 */
#include "platform/recycle_bin.h"

#include <gtest/gtest.h>

#include "passwd_home.h"
#include "test_env.h"
#include "test_files.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qv::platform;

namespace {

using qv::testing_support::ScopedEnv;
using qv::testing_support::snapshot;
using qv::testing_support::write_bytes;

using RecycleBinTest = qv::testing_support::TempTreeTest;

// Before any thread: the password file is replaced in a mount namespace of this process only.
const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();

// item_count counts only the entries directly under files: a.txt, folder and link-to-folder make 3
// in home. size adds up the regular files beneath them: 100 + 200 + 300 = 600. Neither link adds
// anything, so the 5000 bytes behind them are not counted. Adding the other trash gives 4 items
// and 607 bytes, while a missing trash or an empty list gives 0 and still S_OK.
TEST_F(RecycleBinTest, CountsTopEntriesAndSizesWithoutFollowingLinks) {
  const fs::path home = root_ / "home";
  const fs::path other = root_ / "volume/.Trash-1000";
  write_bytes(home / "files/a.txt", 100);
  write_bytes(home / "files/folder/b.bin", 200);
  write_bytes(home / "files/folder/deep/c.bin", 300);
  write_bytes(root_ / "outside/big.bin", 5000);
  fs::create_directory_symlink(root_ / "outside", home / "files/link-to-folder");
  fs::create_symlink(root_ / "outside/big.bin", home / "files/folder/link-to-file");
  write_bytes(other / "files/d.txt", 7);

  struct Case {
    std::vector<fs::path> trashes;
    int64_t count;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {{home}, 3, 600},
      {{home, other}, 4, 607},
      {{root_ / "missing"}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    const RecycleBinInfo info = query_trash_folders(c.trashes);
    EXPECT_EQ(info.result, HRESULT_S_OK);
    EXPECT_EQ(info.item_count, c.count);
    EXPECT_EQ(info.size, c.size);
  }
}

// A trash whose files entry cannot be listed makes the whole query fail, with zero items and zero
// size.
TEST_F(RecycleBinTest, UnlistableFilesFolderFailsTheQuery) {
  write_bytes(root_ / "broken/files", 10);  // a file where the folder should be
  const RecycleBinInfo info = query_trash_folders({root_ / "broken"});
  EXPECT_NE(info.result, HRESULT_S_OK);
  EXPECT_EQ(info.item_count, 0);
  EXPECT_EQ(info.size, 0);
}

// Emptying removes everything under files and info, and it removes links as links, so the folder
// they lead to keeps its file. A second emptying of the trash, now empty, returns
// HRESULT_E_UNEXPECTED, so an empty trash is not reported as success.
TEST_F(RecycleBinTest, EmptyingKeepsWhatLinksPointTo) {
  const fs::path trash = root_ / "Trash";
  write_bytes(root_ / "outside/keep.txt", 3);
  fs::create_directories(trash / "files/folder");
  fs::create_directory_symlink(root_ / "outside", trash / "files/folder/link");
  fs::create_directory_symlink(root_ / "outside", trash / "files/link");
  write_bytes(trash / "info/folder.trashinfo", 10);

  EXPECT_EQ(empty_trash_folders({trash}), HRESULT_S_OK);
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt"));
  EXPECT_EQ(empty_trash_folders({trash}), HRESULT_E_UNEXPECTED);
}

// Each case sets or unsets (nullopt) XDG_DATA_HOME and HOME, then compares home_trash_folder's
// answer. An absolute XDG_DATA_HOME gives its own Trash, while an unset or relative one falls back
// to HOME/.local/share/Trash. With HOME unset too, the home comes from the password database,
// which PasswdHome replaces with one naming root_/pwhome.
TEST_F(RecycleBinTest, HomeTrashFollowsXdgDataHome) {
  const fs::path data = root_ / "data";
  const fs::path home = root_ / "user";
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<fs::path> trash;
  };
  const std::vector<Case> cases = {
      {data.string(), home.string(), data / "Trash"},
      {std::nullopt, home.string(), home / ".local/share/Trash"},
      {"rel", home.string(), home / ".local/share/Trash"},
      // Relative values would name a trash under the current folder: they name none.
      {"rel", "rel", std::nullopt},
      // An unset HOME is the password database's (the test's own copy of it).
      {std::nullopt, std::nullopt, root_ / "pwhome" / ".local/share/Trash"},
      {"rel", std::nullopt, root_ / "pwhome" / ".local/share/Trash"},
  };
  // When the password file cannot be replaced in this process, the test is skipped.
  const qv::testing_support::PasswdHome passwd(root_ / "passwd", root_ / "pwhome");
  if (!passwd.mounted()) GTEST_SKIP() << passwd.error();
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv user("HOME", c.home);
    EXPECT_EQ(home_trash_folder(), c.trash) << c.xdg_data_home.value_or("-") << " " << c.home.value_or("-");
  }
}

// trash_folders reads TRASH_DIRS_VARIABLE as a colon-separated list and keeps only absolute,
// existing folders that are not links, each once, in first-seen order. In the third case b
// therefore comes before a, and "b/" with a trailing slash counts as b again. The home trash under
// XDG_DATA_HOME is never added.
TEST_F(RecycleBinTest, SettingListsTheOnlyTrashFolders) {
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  fs::create_directories(a / "files");
  fs::create_directories(b / "files");
  fs::create_directories(root_ / "rel");
  fs::create_directory_symlink(a, root_ / "link-to-a");
  write_bytes(a / "files/one.txt", 5);
  write_bytes(b / "files/two.txt", 6);
  // The home trash of the environment is not among them, even when it holds something.
  write_bytes(root_ / "data/Trash/files/kept.txt", 7);
  ScopedEnv xdg("XDG_DATA_HOME", (root_ / "data").string());

  struct Case {
    std::string setting;
    std::vector<fs::path> trashes;
  };
  const std::vector<Case> cases = {
      {a.string(), {a}},
      {a.string() + ":" + b.string(), {a, b}},
      // Empty and relative entries, missing folders, links and repeats name nothing more.
      {"::rel:" + (root_ / "missing").string() + ":" + (root_ / "link-to-a").string() + ":" + b.string() + ":" +
           a.string() + ":" + b.string() + "/",
       {b, a}},
      {"", {}},
  };
  // The current folder becomes root_, so rel names a folder that exists, and its absence from the
  // result shows that relative entries are refused, not merely missing.
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  for (const Case& c : cases) {
    ScopedEnv setting(TRASH_DIRS_VARIABLE, c.setting);
    EXPECT_EQ(trash_folders(), c.trashes) << c.setting;
  }
  fs::current_path(previous);

  // With a and b listed, the query sees one.txt and two.txt: 2 items and 5 + 6 = 11 bytes.
  // Emptying clears both and leaves the home trash's kept.txt. An empty setting names no trash, so
  // the count is zero and emptying returns HRESULT_E_UNEXPECTED.
  ScopedEnv setting(TRASH_DIRS_VARIABLE, a.string() + ":" + b.string());
  const RecycleBinInfo info = query_recycle_bin();
  EXPECT_EQ(info.item_count, 2);
  EXPECT_EQ(info.size, 11);
  EXPECT_EQ(empty_recycle_bin(), HRESULT_S_OK);
  EXPECT_TRUE(fs::is_empty(a / "files"));
  EXPECT_TRUE(fs::is_empty(b / "files"));
  EXPECT_TRUE(fs::exists(root_ / "data/Trash/files/kept.txt"));
  ScopedEnv none(TRASH_DIRS_VARIABLE, "");
  EXPECT_EQ(query_recycle_bin().item_count, 0);
  EXPECT_EQ(empty_recycle_bin(), HRESULT_E_UNEXPECTED);
}

// default_trash_folders(home, tops) puts the home trash first, then for each mount top the uid
// folder in a sticky .Trash, followed by .Trash-uid. loose lacks the sticky bit, linked's
// .Trash-uid is a link, none holds nothing, and the repeated plain adds nothing more.
TEST_F(RecycleBinTest, DefaultFoldersAreTheHomeTrashThenThoseOfTheMounts) {
  const std::string uid = std::to_string(::getuid());
  const fs::path home = root_ / "home/Trash";
  const fs::path plain = root_ / "plain";      // .Trash-$uid only
  const fs::path shared = root_ / "shared";    // a sticky .Trash with a folder of the user
  const fs::path loose = root_ / "loose";      // a .Trash that is not sticky: not trusted
  const fs::path linked = root_ / "linked";    // .Trash-$uid is a link: not a trash
  fs::create_directories(home);
  fs::create_directories(plain / (".Trash-" + uid));
  fs::create_directories(shared / ".Trash" / uid);
  fs::create_directories(shared / (".Trash-" + uid));
  fs::permissions(shared / ".Trash", fs::perms::sticky_bit, fs::perm_options::add);
  fs::create_directories(loose / ".Trash" / uid);
  fs::create_directories(linked);
  fs::create_directory_symlink(home, linked / (".Trash-" + uid));

  const std::vector<fs::path> expected = {home, plain / (".Trash-" + uid), shared / ".Trash" / uid,
                                          shared / (".Trash-" + uid)};
  EXPECT_EQ(default_trash_folders(home, {plain, shared, loose, linked, plain, root_ / "none"}), expected);
  // Without a home trash, only the folders at the mount tops are returned.
  EXPECT_EQ(default_trash_folders(std::nullopt, {plain}), std::vector<fs::path>{plain / (".Trash-" + uid)});
  // The same folder reached twice counts once.
  EXPECT_EQ(default_trash_folders(plain / (".Trash-" + uid), {plain}),
            std::vector<fs::path>{plain / (".Trash-" + uid)});
}

// In turn, the files or the info entry of one trash is a link to docs, and other is a second trash
// with no link in it.
TEST_F(RecycleBinTest, FilesOrInfoThatIsALinkIsNeverFollowed) {
  const fs::path docs = root_ / "docs";
  const fs::path other = root_ / "other";
  for (const std::string linked : {"files", "info"}) {
    SCOPED_TRACE(linked);
    const fs::path trash = root_ / ("trash-" + linked);
    const bool files_linked = linked == "files";
    fs::remove_all(docs);
    fs::remove_all(other);
    write_bytes(docs / "a.txt", 10);
    write_bytes(docs / "sub/b.txt", 12);
    fs::create_directories(trash);
    fs::create_directory_symlink(docs, trash / linked);
    // The trash's own other folder holds one entry; a second, sound trash holds one item.
    write_bytes(trash / (files_linked ? "info/x.trashinfo" : "files/x.txt"), 5);
    write_bytes(other / "files/y.txt", 7);
    write_bytes(other / "info/y.txt.trashinfo", 3);
    const auto before = snapshot(docs);

    const RecycleBinInfo info = query_trash_folders({trash, other});
    EXPECT_EQ(info.result, HRESULT_S_OK);
    // When files is the link, that trash adds nothing and only y.txt counts: 1 item, 7 bytes. When
    // info is the link, x.txt and y.txt both count: 2 items, 5 + 7 = 12 bytes.
    EXPECT_EQ(info.item_count, files_linked ? 1 : 2);
    EXPECT_EQ(info.size, files_linked ? 7 : 12);

    // The rest is emptied; the link stays, nothing behind it is touched, and the answer says
    // the trash could not be emptied as asked.
    EXPECT_EQ(empty_trash_folders({trash, other}), HRESULT_E_ACCESS_DENIED);
    // Comparing snapshots of docs shows that nothing behind the link was removed or changed.
    EXPECT_EQ(snapshot(docs), before);
    EXPECT_TRUE(fs::is_symlink(trash / linked));
    EXPECT_TRUE(fs::is_empty(trash / (files_linked ? "info" : "files")));
    EXPECT_TRUE(fs::is_empty(other / "files"));
    EXPECT_TRUE(fs::is_empty(other / "info"));
  }
}

// Each case builds one mount top and checks which trash folders default_trash_folders picks there.
// A .Trash-uid folder of the user's is accepted, and so is the user's uid folder in a sticky
// .Trash. Another owner, a link or a file in either place is refused, as is a .Trash without the
// sticky bit or one that is itself a link. A refused .Trash still leaves a sound .Trash-uid in the
// result.
TEST_F(RecycleBinTest, MountTrashesAreChosenByTheFreedesktopRules) {
  const uid_t uid = ::getuid();
  const std::string id = std::to_string(uid);
  const std::string own = ".Trash-" + id;
  // stranger is a uid that differs from the current one, used to give entries away.
  const uid_t stranger = uid == 65534 ? 65533 : 65534;
  // Giving an entry to another user needs root. Without it, those cases are counted as not run,
  // and the test reports a skip after the others have run.
  const bool can_chown = ::geteuid() == 0;
  const auto sticky = [](const fs::path& folder) {
    fs::create_directories(folder);
    // fs::perms::all together with the sticky bit gives mode 01777.
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  };
  // lchown changes the owner of the entry itself, never of what a link leads to.
  const auto give_away = [&](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), stranger, stranger), 0); };
  // A folder of the user's elsewhere, that links below point at.
  const fs::path elsewhere = root_ / "elsewhere";
  // The folders that links point at would be accepted on their own (the user's uid folder, and one
  // in a sticky folder), so each refusal in the link cases comes from the link itself.
  fs::create_directories(elsewhere / id);
  sticky(elsewhere / "sticky");
  fs::create_directories(elsewhere / "sticky" / id);

  struct Case {
    std::string name;
    bool needs_chown;
    std::function<void(const fs::path& top)> make;
    std::vector<std::string> chosen;  // below the top
  };
  const std::vector<Case> cases = {
      {"own .Trash-uid", false, [&](const fs::path& top) { fs::create_directories(top / own); }, {own}},
      {".Trash-uid of another user", true,
       [&](const fs::path& top) {
         fs::create_directories(top / own);
         give_away(top / own);
       },
       {}},
      {".Trash-uid a link", false,
       [&](const fs::path& top) {
         fs::create_directories(top);
         fs::create_directory_symlink(elsewhere / id, top / own);
       },
       {}},
      {".Trash-uid a file", false, [&](const fs::path& top) { write_bytes(top / own, 1); }, {}},
      {"sticky .Trash with the user's folder", false,
       [&](const fs::path& top) {
         sticky(top / ".Trash");
         fs::create_directories(top / ".Trash" / id);
       },
       {".Trash/" + id}},
      {"shared .Trash without the sticky bit", false,
       [&](const fs::path& top) { fs::create_directories(top / ".Trash" / id); }, {}},
      {"shared .Trash a link to a sticky folder", false,
       [&](const fs::path& top) {
         fs::create_directories(top);
         fs::create_directory_symlink(elsewhere / "sticky", top / ".Trash");
       },
       {}},
      {"the user's folder in .Trash owned by another user", true,
       [&](const fs::path& top) {
         sticky(top / ".Trash");
         fs::create_directories(top / ".Trash" / id);
         give_away(top / ".Trash" / id);
       },
       {}},
      {"the user's folder in .Trash a link", false,
       [&](const fs::path& top) {
         sticky(top / ".Trash");
         fs::create_directory_symlink(elsewhere / id, top / ".Trash" / id);
       },
       {}},
      {"a refused .Trash keeps the sound .Trash-uid", false,
       [&](const fs::path& top) {
         fs::create_directories(top / ".Trash" / id);
         fs::create_directories(top / own);
       },
       {own}},
      {"both", false,
       [&](const fs::path& top) {
         sticky(top / ".Trash");
         fs::create_directories(top / ".Trash" / id);
         fs::create_directories(top / own);
       },
       {".Trash/" + id, own}},
  };
  // index gives each case that runs a fresh top, mount0, mount1 and so on, and skipped cases take
  // no number.
  int index = 0;
  int not_run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_chown && !can_chown) {
      ++not_run;
      continue;
    }
    const fs::path top = root_ / ("mount" + std::to_string(index++));
    c.make(top);
    std::vector<fs::path> expected;
    for (const std::string& below : c.chosen) expected.push_back(top / below);
    EXPECT_EQ(default_trash_folders(std::nullopt, {top}), expected);
  }
  if (not_run > 0) GTEST_SKIP() << not_run << " case(s) not run: giving a folder to another user needs root";
}

}  // namespace
