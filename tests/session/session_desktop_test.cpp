// Checks that the private desktop of scripts/desktop-session.sh really works:
// a Qt window reaches the X server's screen, and sound played into the
// "mic_feed" sink comes back through the default source. Every other desktop
// test builds on these two paths.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool inDesktopSession() { return std::getenv("DISPLAY") != nullptr; }

#define SKIP_OUTSIDE_SESSION()                                                        \
  if (!inDesktopSession())                                                            \
  GTEST_SKIP() << "DISPLAY is not set: run inside scripts/desktop-session.sh"

// A child process with optional pipes for its stdout and stderr.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool captureOutput) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
      if (pipe2(out_, O_CLOEXEC) != 0 || pipe2(err_, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_[1], STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    closeFd(out_[1]);
    closeFd(err_[1]);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeFd(out_[0]);
    closeFd(err_[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int stdoutFd() const { return out_[0]; }
  int stderrFd() const { return err_[0]; }

  // Exit status, or nullopt if it is still running at the deadline.
  std::optional<int> waitUntil(Clock::time_point deadline) {
    while (true) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      // Bounded polling of an external process; nothing here waits on our own logic.
      poll(nullptr, 0, 10);
    }
  }

  void stop(int signal) {
    if (pid_ > 0 && !exited_) kill(pid_, signal);
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

int runToCompletion(const std::vector<std::string>& argv) {
  Child child(argv, false);
  if (!child.started()) return -1;
  return child.waitUntil(Clock::now() + 20s).value_or(-1);
}

// Reads from fd until `done(buffer)` holds, EOF, or the deadline. Whatever
// arrives on `drainFd` meanwhile is discarded, so a chatty child never blocks
// on a full pipe.
template <typename Done>
bool readUntil(int fd, std::string& buffer, Clock::time_point deadline, Done done, int drainFd = -1) {
  char chunk[4096];
  while (!done(buffer)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {drainFd, POLLIN, 0}};
    if (poll(fds, drainFd >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
    if (drainFd >= 0 && (fds[1].revents & POLLIN)) (void)!read(drainFd, chunk, sizeof chunk);
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return done(buffer);
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voxlet-session-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

TEST(DesktopSession, QtWindowAppearsOnTheXScreen) {
  SKIP_OUTSIDE_SESSION();
  // The real X server, never the offscreen plugin: the point is the session.
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "session_desktop_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const QColor background(30, 120, 200);

  QWidget window;
  window.setWindowTitle("Voxlet session check");
  window.setStyleSheet(QString("background-color: %1;").arg(background.name()));
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel("Voxlet desktop session");
  label->setStyleSheet("color: white; font-size: 28px;");
  layout->addWidget(label);
  window.resize(400, 200);
  window.show();

  // The grab reads the X server's screen, so it also proves the window was
  // mapped and painted there; the window manager places it asynchronously.
  const auto deadline = Clock::now() + 10s;
  QImage shot;
  bool showsBackground = false;
  while (Clock::now() < deadline && !showsBackground) {
    app.processEvents(QEventLoop::AllEvents, 50);
    if (!window.windowHandle() || !window.windowHandle()->isExposed()) continue;
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));
    shot = window.screen()->grabWindow(0, origin.x(), origin.y(), window.width(), window.height()).toImage();
    showsBackground = !shot.isNull() && shot.pixelColor(5, 5) == background;
  }
  ASSERT_TRUE(showsBackground) << "the window's background never reached the screen";

  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
  EXPECT_GT(colours.size(), 1) << "the screenshot is one flat colour: the label was not drawn";
}

// RMS, dominant frequency (from zero crossings) and length of the audible stretch.
struct ToneStats {
  double rms = 0;
  double frequency = 0;
  double audibleSeconds = 0;
};

ToneStats analyse(const std::vector<float>& samples, double rate) {
  ToneStats stats;
  if (samples.empty()) return stats;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  stats.rms = std::sqrt(sum / samples.size());
  size_t first = samples.size(), last = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.1f) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return stats;
  int crossings = 0;
  for (size_t i = first + 1; i <= last; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  stats.audibleSeconds = (last - first) / rate;
  stats.frequency = crossings / 2.0 / stats.audibleSeconds;
  return stats;
}

TEST(DesktopSession, SoundPlayedIntoMicFeedIsCapturedFromTheDefaultSource) {
  SKIP_OUTSIDE_SESSION();
  constexpr double kRate = 16000;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string wav = (dir.path / "tone.wav").string();
  ASSERT_EQ(runToCompletion({"sox", "-n", "-r", "16000", "-c", "1", wav, "synth", "1", "sine", "440"}), 0);

  // No device named: the default source must be mic_feed's monitor.
  // Small fragments, or parec hands over audio in 2 s lumps.
  Child recorder({"parec", "-v", "--rate=16000", "--channels=1", "--format=float32le", "--raw",
                  "--latency-msec=20"},
                 true);
  ASSERT_TRUE(recorder.started());
  // A monitor carries only what is played after the stream connected.
  std::string log;
  ASSERT_TRUE(readUntil(recorder.stderrFd(), log, Clock::now() + 10s, [](const std::string& b) {
    return b.find("Stream successfully created") != std::string::npos;
  })) << "parec never connected:\n" << log;

  Child player({"paplay", "-d", "mic_feed", wav}, false);
  ASSERT_TRUE(player.started());

  // 1 s of tone plus slack; an idle monitor runs slower than real time.
  const size_t wantBytes = static_cast<size_t>(kRate * 1.6) * sizeof(float);
  std::string raw;
  readUntil(recorder.stdoutFd(), raw, Clock::now() + 15s,
            [&](const std::string& b) { return b.size() >= wantBytes; }, recorder.stderrFd());
  recorder.stop(SIGINT);
  EXPECT_EQ(player.waitUntil(Clock::now() + 10s), std::optional<int>(0)) << "paplay failed";

  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  ASSERT_GE(samples.size(), size_t(kRate)) << "less than a second of audio was captured";

  const ToneStats stats = analyse(samples, kRate);
  EXPECT_GT(stats.rms, 0.1) << "captured audio is (nearly) silent";
  EXPECT_GT(stats.audibleSeconds, 0.8);
  EXPECT_NEAR(stats.frequency, 440.0, 15.0) << "captured audio is not the played tone";
}

}  // namespace
