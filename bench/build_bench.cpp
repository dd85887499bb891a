// One `vantrel build` of a recipe, timed from outside: the whole build, each phase that its log
// marks (base-image extraction, each stage, the final image), and how much of the wall time
// vantrel spends on its own rather than waiting for the host programs it starts.
//
// Usage: build_bench <vantrel> <recipe> <base-image> <scratch-dir>
//
// A copy of <recipe> with <base-image> as its base image and the host's Debian archive as the
// sources stage's mirror is written to <scratch-dir>, and built into <scratch-dir>/work. The log
// comes through a pipe and each line is timestamped here when it arrives (the log's own times
// have whole seconds only). Two measures of vantrel's own share are taken:
//   - no-child wall time: /proc/<pid>/task/<pid>/children sampled about every millisecond, and
//     the time during which vantrel had no child summed up. It holds everything that is not a
//     host program's time: our computation, our own file I/O, and starting and reaping children.
//   - own CPU time: utime + stime of vantrel itself (its children excluded), read from
//     /proc/<pid>/stat after it has ended but before it is reaped.
// Prints one line per phase, then as its last line the figures as key=value pairs.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packages/host_mirror.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The recipe with another base image and the host's archive as the sources stage's mirror; empty
// when the recipe does not have the lines this needs.
std::string adaptRecipe(std::string text, const std::string& baseImage, const std::string& mirror) {
  const std::string base = "\nbase-image: ";
  const std::string sources = "type: org.osbuild.debian.sources\n    options:\n";
  const auto at = text.find(base);
  const auto stage = text.find(sources);
  if (at == std::string::npos || stage == std::string::npos) return {};
  text.insert(stage + sources.size(), "      mirror: \"" + mirror + "\"\n");
  const auto end = text.find('\n', at + 1);
  return text.replace(at + base.size(), end - at - base.size(), baseImage);
}

// The msg field of a log line in key=value form, unquoted; empty for any other line (the output
// of the host programs shares the stream).
std::string messageOf(const std::string& line) {
  if (line.rfind("time=", 0) != 0) return {};
  const auto at = line.find(" msg=");
  if (at == std::string::npos) return {};
  std::string value = line.substr(at + 5);
  if (value.empty() || value.front() != '"') return value;
  std::string text;
  for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

bool hasChild(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n > 0;
}

// utime + stime of the process itself, and cutime + cstime of the children it reaped, in seconds.
std::pair<double, double> cpuTimes(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {-1, -1};
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 15) return {-1, -1};
  // After the command: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

struct Phase {
  std::string name;
  Clock::duration wall{};
  Clock::duration own{};  // without a child
};

// Opens and closes phases from the log's messages and books the sampled time to the open one.
class Timeline {
 public:
  explicit Timeline(Clock::time_point start) : last_(start) {}

  void message(const std::string& msg, Clock::time_point at) {
    if (msg == "Extracting base container image") {
      open("extraction", at);
    } else if (msg == "Creating final output image") {
      open("final image", at);
    } else if (msg.rfind("Executing stage ", 0) == 0 && current_ < 0) {
      const auto colon = msg.find(": ");
      const std::string number = msg.substr(16, msg.find('/') - 16);
      open("stage " + number + " " + msg.substr(colon + 2), at);
    } else if (msg == "Base container extracted successfully" || msg == "Build completed successfully" ||
               (msg.rfind("Stage ", 0) == 0 && msg.find(" completed successfully") != std::string::npos)) {
      close(at);
    }
  }

  // Time up to `at` had vantrel with (`busy`) or without a child at its start.
  void sample(Clock::time_point at, bool busy) {
    const auto span = at - last_;
    if (!busy_) {
      own_ += span;
      (current_ >= 0 ? phases_[current_].own : other_.own) += span;
    }
    last_ = at;
    busy_ = busy;
  }

  const std::vector<Phase>& phases() const { return phases_; }
  Clock::duration own() const { return own_; }
  Phase other(Clock::duration total) const {
    Phase rest = other_;
    rest.wall = total;
    for (const auto& p : phases_) rest.wall -= p.wall;
    return rest;
  }

 private:
  // Called right after a sample at the same time, so the time before `at` is booked already.
  void open(const std::string& name, Clock::time_point at) {
    close(at);
    phases_.push_back({name, {}, {}});
    current_ = static_cast<int>(phases_.size()) - 1;
    opened_ = at;
  }
  void close(Clock::time_point at) {
    if (current_ < 0) return;
    phases_[current_].wall = at - opened_;
    current_ = -1;
  }

  std::vector<Phase> phases_;
  Phase other_{"other (start, recipe, work directory, exit)", {}, {}};
  int current_ = -1;
  Clock::time_point opened_{};
  Clock::time_point last_;
  bool busy_ = false;
  Clock::duration own_{};
};

pid_t spawn(const std::vector<std::string>& args, int logWriter) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logWriter, 2);
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The archive's host name stays out of what the benchmark prints.
std::string masked(std::string text, const std::string& mirror) {
  const auto start = mirror.find("://");
  const std::string host = mirror.substr(start + 3, mirror.find('/', start + 3) - start - 3);
  for (auto at = text.find(host); !host.empty() && at != std::string::npos; at = text.find(host)) {
    text.replace(at, host.size(), "<mirror>");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <vantrel> <recipe> <base-image> <scratch-dir>\n", argv[0]);
    return 2;
  }
  const std::string vantrel = argv[1];
  const fs::path scratch = argv[4];
  const std::string mirror = vantrel::HostDebianMirror("/etc/apt");
  if (mirror.empty()) {
    std::fprintf(stderr, "build_bench: the host's apt configuration names no Debian archive\n");
    return 1;
  }
  const std::string recipeText = adaptRecipe(readFile(argv[2]), argv[3], mirror);
  if (recipeText.empty()) {
    std::fprintf(stderr, "build_bench: %s has no base-image line or sources stage\n", argv[2]);
    return 1;
  }
  fs::create_directories(scratch);
  const fs::path recipe = scratch / "recipe.yml";
  std::ofstream(recipe) << recipeText;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn({vantrel, "build", "--work-dir", (scratch / "work").string(),
                           recipe.string()},
                          pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    std::fprintf(stderr, "build_bench: cannot start %s\n", vantrel.c_str());
    return 1;
  }

  Timeline timeline(start);
  std::string pending;
  std::deque<std::string> lastLines;  // for a failure report
  bool open = true;
  Clock::time_point end{};
  while (true) {
    pollfd p{pipeFds[0], POLLIN, 0};
    (void)::poll(&p, open ? 1 : 0, 1);
    const Clock::time_point now = Clock::now();
    timeline.sample(now, hasChild(pid));
    if (open && (p.revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[65536];
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      pending.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        timeline.message(messageOf(line), now);
        lastLines.push_back(line);
        if (lastLines.size() > 30) lastLines.pop_front();
      }
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      end = now;
      break;
    }
  }
  // Still a zombie: its own and its children's CPU times can be read before it is reaped.
  const auto [ownCpu, childCpu] = cpuTimes(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipeFds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "build_bench: vantrel failed; the end of its log:\n");
    for (const auto& line : lastLines) std::fprintf(stderr, "%s\n", masked(line, mirror).c_str());
    return 1;
  }

  const auto total = end - start;
  std::printf("%-46s %10s %10s\n", "phase", "wall_ms", "own_ms");
  auto print = [](const Phase& p) {
    std::printf("%-46s %10.1f %10.1f\n", p.name.c_str(), seconds(p.wall) * 1000,
                seconds(p.own) * 1000);
  };
  for (const auto& p : timeline.phases()) print(p);
  print(timeline.other(total));
  const double wall = seconds(total);
  const double noChild = seconds(timeline.own());
  std::printf(
      "own_share=%.2f%% no_child_s=%.3f own_cpu_share=%.2f%% own_cpu_s=%.2f children_cpu_s=%.2f "
      "wall_s=%.3f\n",
      100 * noChild / wall, noChild, 100 * ownCpu / wall, ownCpu, childCpu, wall);
  return 0;
}
