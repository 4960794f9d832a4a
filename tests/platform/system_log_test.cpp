// The destinations a menu-started app logs to: journald's native protocol
// over a real datagram socket standing in for the journal, and the capped
// file with its one older generation.

#include "platform/system_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

// The fields of one native-protocol datagram.
std::map<std::string, std::string> parseDatagram(const std::string& d) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < d.size()) {
    const size_t eol = d.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string head = d.substr(at, eol - at);
    if (auto eq = head.find('='); eq != std::string::npos) {
      fields[head.substr(0, eq)] = head.substr(eq + 1);
      at = eol + 1;
      continue;
    }
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<unsigned char>(d[eol + 1 + i])) << (8 * i);
    fields[head] = d.substr(eol + 9, size);
    at = eol + 9 + size + 1;
  }
  return fields;
}

struct FakeJournal {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "journal.socket";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  FakeJournal() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~FakeJournal() { ::close(fd); }
  std::string receive() {
    std::string buffer(256 * 1024, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string();
  }
};

TEST(SystemLogTest, JournalGetsIdentifierPriorityAndTheWholeLine) {
  FakeJournal journal;
  auto writer = JournalLogWriter::connect(journal.path);
  ASSERT_TRUE(writer);
  struct Case {
    LogLevel level;
    const char* priority;
  };
  for (auto c : {Case{LogLevel::DEBUG, "7"}, Case{LogLevel::INFO, "6"}, Case{LogLevel::WARN, "4"},
                 Case{LogLevel::ERROR, "3"}}) {
    writer->write(c.level, "[App] first line\nsecond = line");
    auto fields = parseDatagram(journal.receive());
    EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "voxlet");
    EXPECT_EQ(fields["PRIORITY"], c.priority);
    EXPECT_EQ(fields["SYSLOG_PID"], std::to_string(::getpid()));
    EXPECT_EQ(fields["MESSAGE"], "[App] first line\nsecond = line");
  }
}

TEST(SystemLogTest, NoJournalSocketMeansNoJournalWriter) {
  testing::TempDir dir;
  EXPECT_FALSE(JournalLogWriter::connect(dir.path() / "absent.socket"));
  EXPECT_FALSE(JournalLogWriter::connect(""));
}

TEST(SystemLogTest, LevelledSinkReceivesEveryLineWithItsLevel) {
  FakeJournal journal;
  std::shared_ptr<SystemLogWriter> writer = JournalLogWriter::connect(journal.path);
  ASSERT_TRUE(writer);
  auto previous = setLevelledLogSink([writer](LogLevel level, std::string_view line) { writer->write(level, line); });
  log(LogLevel::ERROR, LogCategory::Audio, "Recording failed to start: no device");
  setLevelledLogSink(std::move(previous));
  auto fields = parseDatagram(journal.receive());
  EXPECT_EQ(fields["PRIORITY"], "3");
  EXPECT_EQ(fields["MESSAGE"], "[Audio] Recording failed to start: no device");
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemLogTest, FileFallbackIsPrivateCappedAndKeepsOneOlderFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "state" / "voxlet" / "voxlet.log";
  FileLogWriter writer(file, 1000);
  writer.write(LogLevel::ERROR, "[App] Recording failed to start: no device");
  const std::string first = readFile(file);
  EXPECT_NE(first.find(" ERROR [App] Recording failed to start: no device\n"), std::string::npos) << first;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (int i = 0; i < 100; ++i) writer.write(LogLevel::INFO, "[VAD] line " + std::to_string(i));
  EXPECT_LE(std::filesystem::file_size(file), 1000u);
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".1"));
  EXPECT_LE(std::filesystem::file_size(file.string() + ".1"), 1000u);
  EXPECT_NE(readFile(file).find("[VAD] line 99\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".2"));
}

TEST(SystemLogTest, DefaultFileFollowsXdgStateHome) {
  testing::TempHome home;
  const char* was = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(FileLogWriter::defaultFile(), std::filesystem::path("/somewhere/state/voxlet/voxlet.log"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(FileLogWriter::defaultFile(), home.path() / ".local" / "state" / "voxlet" / "voxlet.log");
  if (previous) ::setenv("XDG_STATE_HOME", previous->c_str(), 1);
}

}  // namespace
}  // namespace voxlet
