// Attacks on the program's own records, through the commands on real folders: a record given a
// second name (a hard link) that is an outside file, a FIFO or a link in a record's place. The
// outside file is never written nor believed; every command answers at once, with the record's
// path and what is wrong with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

// What an attacker leaves in the outside file: lines a journal or progress log would show or obey
// were the file believed, or 32 bytes a key file or master key would take as a key.
const std::string PLANTED_LINES =
    R"({"schema_version":1,"kind":"purge","operation_id":"op-planted","rule_id":"x","started_unix":1,)"
    R"("duration_ms":0,"files":0,"bytes":0,"status":"success","code":0,"errors":[]})" "\n"
    R"({"payload_name":"00000__kept.txt.enc","status":"restored"})" "\n";
const std::string PLANTED_KEY(32, 'k');

class OwnRecords : public CommandTest {
 protected:
  OwnRecords() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    // A writer set free from a FIFO would otherwise end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    made("temp");
    outside_ = made("outside") / "notes.txt";
    write_rule("t", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\t"}]})");
  }

  fs::path file(const std::string& name) const { return root_ / "temp" / "t" / name; }

  // Plans and confirms the rule on one new file; the operation's identifier.
  std::string quarantine_one(const std::string& name) {
    spit(file(name), "content of " + name);
    const std::string id = plan_id("t");
    EXPECT_EQ(confirm(id)["quarantined"], 1);
    return id;
  }

  fs::path master_key() const { return root_ / "config" / "Quorvane" / "master.key"; }

  fs::path outside_;
};

// One record, what makes its folder ready, and the command that would write or believe it.
struct RecordCase {
  const char* what;
  // Returns the record's path and the command's arguments.
  std::function<std::pair<fs::path, json>()> prepare;
  std::string command;
  std::vector<std::string> in_place;  // files of the rule that must stay where they are
  std::string planted = PLANTED_LINES;  // the outside file's content
};

class RecordCases : public OwnRecords {
 protected:
  std::vector<RecordCase> cases() {
    const auto to_quarantine = [this](const fs::path& record) {
      spit(file("stays.txt"), "stays");
      const std::string id = plan_id("t");
      fs::create_directories(record.parent_path());
      return std::pair{record, json{{"operationId", id}}};
    };
    return {
        {"journal",
         [this] {
           fs::create_directories(data_folder());
           return std::pair{journal(), json{{"ruleId", "t"}}};
         },
         "plan_rule", {}},
        {"progress log of a restore",
         [this] {
           const std::string id = quarantine_one("kept.txt");
           return std::pair{quarantine() / id / "progress.jsonl", json{{"operationId", id}}};
         },
         "restore_op", {}},
        {"entry log of a quarantine",
         [this, to_quarantine] {
           // The operation's folder made beforehand, under the identifier the plan gave.
           auto prepared = to_quarantine(quarantine() / "x");
           const std::string id = prepared.second["operationId"];
           fs::remove(quarantine() / "x");
           fs::create_directories(quarantine() / id);
           prepared.first = quarantine() / id / "entries.jsonl";
           return prepared;
         },
         "quarantine_plan", {"stays.txt"}},
        {"key file", [this, to_quarantine] { return to_quarantine(quarantine() / "key.bin"); }, "quarantine_plan",
         {"stays.txt"}, PLANTED_KEY},
        {"master key", [this, to_quarantine] { return to_quarantine(master_key()); }, "quarantine_plan",
         {"stays.txt"}, PLANTED_KEY},
    };
  }

  // Starts a case from an empty home and its outside file.
  void reset(const RecordCase& c) {
    for (const char* folder : {"local", "config", "temp/t", "outside"}) fs::remove_all(root_ / folder);
    made("temp/t");
    made("outside");
    spit(outside_, c.planted);
  }

  // Starts the case and puts what `plant` makes in place of its record; the record's path and the
  // command's arguments.
  std::pair<fs::path, json> planted_record(const RecordCase& c, const std::function<void(const fs::path&)>& plant) {
    reset(c);
    auto prepared = c.prepare();
    fs::remove(prepared.first);
    plant(prepared.first);
    return prepared;
  }

  // After the command: the outside file as planted, the files of the rule where they were.
  void expect_untouched(const RecordCase& c) {
    EXPECT_EQ(slurp(outside_), c.planted);
    for (const std::string& name : c.in_place) EXPECT_EQ(slurp(file(name)), "stays") << name;
  }
};

// The attack as found: journal.jsonl linked to an outside notes file got the plan and quarantine
// lines; progress.jsonl linked to an outside file got the restore's lines, and a line planted in
// it was obeyed. A key file or master key linked to a planted file made every payload readable to
// whoever planted it. Each is now refused, for reading and for writing alike.
TEST_F(RecordCases, ARecordWithASecondNameIsNeitherWrittenNorBelieved) {
  for (const RecordCase& c : cases()) {
    SCOPED_TRACE(c.what);
    const auto [record, args] = planted_record(c, [&](const fs::path& at) { fs::create_hard_link(outside_, at); });

    const std::string error = invoke_error(c.command, args);
    EXPECT_NE(error.find(record.string()), std::string::npos) << error;
    EXPECT_NE(error.find("second nom"), std::string::npos) << error;
    expect_untouched(c);
    std::error_code ec;
    EXPECT_EQ(fs::hard_link_count(record, ec), 2u) << "the record is left as it was";
  }
}

// A FIFO or a link where a record should be: the command answers at once with the record's path
// and what is wrong, and nothing behind a link is touched.
TEST_F(RecordCases, AFifoOrALinkInARecordsPlaceIsAnsweredAtOnce) {
  for (const bool fifo : {true, false}) {
    for (const RecordCase& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + (fifo ? ", FIFO" : ", link"));
      const auto [record, args] = planted_record(c, [&](const fs::path& at) {
        if (fifo) {
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        } else {
          fs::create_symlink(outside_, at);
        }
      });

      const std::string error = error_without_blocking(c.command, args, record);
      EXPECT_NE(error.find(record.string()), std::string::npos) << error;
      EXPECT_NE(error.find(fifo ? "ce n'est pas un fichier ordinaire" : "lien"), std::string::npos) << error;
      expect_untouched(c);
      EXPECT_EQ(fs::symlink_status(record).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
    }
  }
}

// Counts the openings of one file that inotify reports from its folder, from construction on. An
// opening only to look (a path-only descriptor) is none.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  int opens() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && name_ == event->name) ++opens_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int opens_ = 0;
};

// A reader blocked in opening a FIFO, as a program waiting for a writer is: a writer's opening
// sets it free. The destructor sets it free if nothing did.
class WaitingReader {
 public:
  explicit WaitingReader(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { wait(); }) {
    // Returns once the thread is blocked in its opening (its system call says so).
    while (!blocked_in_open()) std::this_thread::yield();
  }
  ~WaitingReader() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;

 private:
  void wait() {
    tid_.store(static_cast<int>(::syscall(SYS_gettid)));
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  bool blocked_in_open() const {
    const int tid = tid_.load();
    if (tid == 0) return false;
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    call >> number;
    return number == std::to_string(SYS_openat);
  }

  fs::path fifo_;
  std::atomic<int> tid_{0};
  std::thread thread_;  // last: it starts once the rest is in place
};

// A FIFO a reader waits on, or a character device, where a record should be: refused for what it
// is without ever being opened (the reader is not set free, and no opening is seen), the answer
// naming the record.
TEST_F(RecordCases, AFifoWithAWaitingReaderOrADeviceInARecordsPlaceIsNeverOpened) {
  for (const bool fifo : {true, false}) {
    for (const RecordCase& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + (fifo ? ", FIFO with a waiting reader" : ", character device"));
      const auto [record, args] = planted_record(c, [&](const fs::path& at) {
        if (fifo) {
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        } else {
          ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << at;  // the null device
        }
      });
      OpenWatch watch(record);
      ASSERT_TRUE(watch.watching());
      std::optional<WaitingReader> reader;
      if (fifo) reader.emplace(record);

      const std::string error = error_without_blocking(c.command, args, record);
      EXPECT_NE(error.find(record.string()), std::string::npos) << error;
      EXPECT_NE(error.find("ce n'est pas un fichier ordinaire"), std::string::npos) << error;
      EXPECT_EQ(watch.opens(), 0) << "the record was opened";
      reader.reset();
      expect_untouched(c);
    }
  }
}

// The journal's readers refuse it too: the page is never shown the outside file's lines.
TEST_F(OwnRecords, AJournalWithASecondNameIsNotShown) {
  fs::create_directories(data_folder());
  spit(outside_, PLANTED_LINES);
  fs::create_hard_link(outside_, journal());
  EXPECT_EQ(invoke("read_journal"), json::array());
  EXPECT_EQ(slurp(outside_), PLANTED_LINES);
}

// A planted progress line says the copy is back: were it obeyed, the copy would be deleted while
// the file is not in its place. Refused, nothing is lost; once the link is gone the file comes back.
TEST_F(OwnRecords, APlantedProgressLogDeletesNoCopyAndTheRestoreWorksOnceItIsGone) {
  const std::string id = quarantine_one("kept.txt");
  const fs::path payload = quarantine() / id / "payload" / "00000__kept.txt.enc";
  ASSERT_TRUE(fs::is_regular_file(payload));
  spit(outside_, PLANTED_LINES);
  fs::create_hard_link(outside_, quarantine() / id / "progress.jsonl");

  (void)invoke_error("restore_op", {{"operationId", id}});
  EXPECT_TRUE(fs::is_regular_file(payload));
  EXPECT_FALSE(fs::exists(file("kept.txt")));
  EXPECT_EQ(slurp(outside_), PLANTED_LINES);

  fs::remove(quarantine() / id / "progress.jsonl");
  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["restored"], 1) << restored.dump();
  EXPECT_EQ(slurp(file("kept.txt")), "content of kept.txt");
}

}  // namespace
