// `vantrel build` of a recipe, timed from outside, four times in a row as the build cache sees
// them: without the cache (--no-cache, "nocache"), cold (an empty cache directory), warm (the
// same recipe again, the same cache) and "last_changed" (a copy of the recipe whose last stage
// differs, the same cache). For each build: the whole wall time, each phase that its log marks
// (base-image extraction, each stage, the final image, and the gaps between them), the host
// programs that the phase waited for, and how much of the wall time vantrel spends on its own.
//
// Usage: build_bench <vantrel> <recipe> <base-image> <scratch-dir>
//
// A copy of <recipe> with <base-image> as its base image and the host's Debian archive as the
// sources stage's mirror is written to <scratch-dir>, and built into <scratch-dir>/work-<build>;
// the cache is <scratch-dir>/cache. The log comes through a pipe and each line is timestamped
// here when it arrives (the log's own times have whole seconds only). Two measures of vantrel's
// own share are taken:
//   - no-child wall time: /proc/<pid>/task/<pid>/children sampled about every millisecond, and
//     the time during which vantrel had no child summed up. It holds everything that is not a
//     host program's time: our computation, our own file I/O, and starting and reaping children.
//     While it has one, the time is booked to the child's program name instead.
//   - own CPU time: utime + stime of vantrel itself (its children excluded), read from
//     /proc/<pid>/stat after it has ended but before it is reaped.
// Prints one table per build; then the figures of the build without the cache as key=value pairs
// (own_share ...), and as its last line the ratios of the wall times and the wall times.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "packages/host_mirror.hpp"
#include "support/log_capture.hpp"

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

// The recipe with its last stage changed: the image file name of the qemu stage gets a suffix.
// Empty when the last stage has no filename option.
std::string changeLastStage(std::string text) {
  const auto last = text.rfind("\n  - type: ");
  const std::string option = "filename: ";
  const auto at = last == std::string::npos ? last : text.find(option, last);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.insert(end, "-changed");
}

// The msg field of a log line in key=value form, unquoted; empty for any other line (the output
// of the host programs shares the stream).
std::string messageOf(const std::string& line) {
  if (line.rfind("time=", 0) != 0) return {};
  const auto fields = vantrel::test::LogFields(line);
  const auto msg = fields.find("msg");
  return msg == fields.end() ? std::string() : msg->second;
}

// The program name of the first child of `pid`, or empty when it has none.
std::string childOf(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return {};
  buffer[n] = '\0';
  const std::string child(buffer, std::strcspn(buffer, " \n"));
  std::string comm = readFile("/proc/" + child + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // A child that ended between the two reads is still a child.
  return comm.empty() ? "?" : comm;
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
  return {(std::stod(f[11]) + std::stod(f[12])) / tick,
          (std::stod(f[13]) + std::stod(f[14])) / tick};
}

struct Phase {
  std::string Name;
  Clock::duration Wall{};
  Clock::duration Own{};                              // without a child
  std::map<std::string, Clock::duration> Children{};  // with one, by its program name
};

// Opens and closes phases from the log's messages and books the sampled time to the open one.
// The time between two marked phases is a phase of its own, named after what came before it
// ("after stage 9": what the build does between the stages and the final image).
class Timeline {
 public:
  explicit Timeline(Clock::time_point start) : last_(start) { open("start", start); }

  void message(const std::string& msg, Clock::time_point at) {
    if (msg == "Extracting base container image") {
      open("extraction", at);
    } else if (msg == "Creating final output image") {
      open("final image", at);
    } else if (msg.rfind("Executing stage ", 0) == 0 && !marked_) {
      const auto colon = msg.find(": ");
      const std::string number = msg.substr(16, msg.find('/') - 16);
      open("stage " + number + " " + msg.substr(colon + 2), at);
      stageNumber_ = number;
    } else if (msg == "Base container extracted successfully") {
      closeInto("after extraction", at);
    } else if (msg == "Build completed successfully") {
      closeInto("after final image (finish, exit)", at);
    } else if (msg.rfind("Stage ", 0) == 0 &&
               msg.find(" completed successfully") != std::string::npos) {
      closeInto("after stage " + stageNumber_, at);
    } else if (msg.rfind("Stage ", 0) == 0 && msg.find(" cached: ") != std::string::npos) {
      ++cached_;
    }
  }

  // Time up to `at` had vantrel with the child `child` (empty: none) at its start.
  void sample(Clock::time_point at, const std::string& child) {
    const auto span = at - last_;
    Phase& phase = phases_.back();
    if (child_.empty()) {
      own_ += span;
      phase.Own += span;
    } else {
      phase.Children[child_] += span;
    }
    last_ = at;
    child_ = child;
  }

  void end(Clock::time_point at) { phases_.back().Wall = at - opened_; }

  const std::vector<Phase>& phases() const { return phases_; }
  Clock::duration own() const { return own_; }
  int cachedStages() const { return cached_; }

 private:
  // Called right after a sample at the same time, so the time before `at` is booked already.
  void open(const std::string& name, Clock::time_point at) {
    if (!phases_.empty()) phases_.back().Wall = at - opened_;
    phases_.push_back({name, {}, {}, {}});
    opened_ = at;
    marked_ = name != "start" && name.rfind("after ", 0) != 0;
  }
  void closeInto(const std::string& gap, Clock::time_point at) {
    if (marked_) open(gap, at);
  }

  std::vector<Phase> phases_;
  Clock::time_point opened_{};
  Clock::time_point last_;
  std::string child_;
  bool marked_ = false;  // the open phase is one the log marked, not a gap
  int cached_ = 0;
  std::string stageNumber_;
  Clock::duration own_{};
};

// Starts vantrel with its standard error, the log, going into the named pipe `log`, whose
// reading end is returned (-1 when it could not start).
int startBuild(const std::vector<std::string>& args, const fs::path& log,
               std::optional<vantrel::StartedProgram>& program) {
  fs::remove(log);
  if (::mkfifo(log.c_str(), 0600) != 0) return -1;
  // Opened before the build, without waiting for a writer, so that the build's end of it opens
  // at once; blocking again for the reads.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return -1;
  vantrel::Command command;
  command.Program = args.front();
  command.Args.assign(args.begin() + 1, args.end());
  command.StderrFile = log;
  auto started = vantrel::ProcessHost().start(command);
  if (!started) {
    ::close(reader);
    return -1;
  }
  program.emplace(std::move(*started));
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  return reader;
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

struct Figures {
  bool Ok = false;
  double Wall = 0;      // seconds
  double NoChild = 0;   // seconds
  double OwnCpu = 0;    // seconds
  double ChildCpu = 0;  // seconds
  int CachedStages = 0;
};

// One build, timed; its phase table printed.
Figures runBuild(const std::string& name, const std::vector<std::string>& args,
                 const std::string& mirror, const fs::path& log) {
  Figures figures;
  const Clock::time_point start = Clock::now();
  std::optional<vantrel::StartedProgram> program;
  const int logReader = startBuild(args, log, program);
  if (logReader < 0) {
    std::fprintf(stderr, "build_bench: cannot start %s\n", args.front().c_str());
    return figures;
  }
  const pid_t pid = program->pid();

  Timeline timeline(start);
  std::string pending;
  std::deque<std::string> lastLines;  // for a failure report
  bool open = true;
  Clock::time_point end{};
  while (true) {
    pollfd p{logReader, POLLIN, 0};
    (void)::poll(&p, open ? 1 : 0, 1);
    const Clock::time_point now = Clock::now();
    timeline.sample(now, childOf(pid));
    if (open && (p.revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[65536];
      const ssize_t n = ::read(logReader, buffer, sizeof buffer);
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
  timeline.end(end);
  // Still a zombie: its own and its children's CPU times can be read before it is reaped.
  const auto [ownCpu, childCpu] = cpuTimes(pid);
  const bool built = program->wait().has_value();
  ::close(logReader);
  fs::remove(log);
  if (!built) {
    std::fprintf(stderr, "build_bench: the %s build failed; the end of its log:\n", name.c_str());
    for (const auto& line : lastLines) std::fprintf(stderr, "%s\n", masked(line, mirror).c_str());
    return figures;
  }

  std::printf("== %s build\n", name.c_str());
  std::printf("%-46s %10s %10s  %s\n", "phase", "wall_ms", "own_ms", "waiting for (ms)");
  for (const Phase& p : timeline.phases()) {
    // A gap in which nothing happened is no line.
    if (p.Name.rfind("after ", 0) == 0 && seconds(p.Wall) < 0.001) continue;
    std::vector<std::pair<Clock::duration, std::string>> waits;
    for (const auto& [program, time] : p.Children) waits.emplace_back(time, program);
    std::sort(waits.rbegin(), waits.rend());
    std::string waited;
    for (std::size_t i = 0; i < waits.size() && i < 5; ++i) {
      if (seconds(waits[i].first) < 0.0005) break;
      char item[96];
      std::snprintf(item, sizeof item, "%s%s=%.0f", waited.empty() ? "" : " ",
                    waits[i].second.c_str(), seconds(waits[i].first) * 1000);
      waited += item;
    }
    std::printf("%-46s %10.1f %10.1f  %s\n", p.Name.c_str(), seconds(p.Wall) * 1000,
                seconds(p.Own) * 1000, waited.c_str());
  }
  figures.Ok = true;
  figures.Wall = seconds(end - start);
  figures.NoChild = seconds(timeline.own());
  figures.OwnCpu = ownCpu;
  figures.ChildCpu = childCpu;
  figures.CachedStages = timeline.cachedStages();
  std::printf(
      "%s: own_share=%.2f%% no_child_s=%.3f own_cpu_share=%.2f%% own_cpu_s=%.2f "
      "children_cpu_s=%.2f wall_s=%.3f cached_stages=%d\n\n",
      name.c_str(), 100 * figures.NoChild / figures.Wall, figures.NoChild,
      100 * ownCpu / figures.Wall, ownCpu, childCpu, figures.Wall, figures.CachedStages);
  std::fflush(stdout);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <vantrel> <recipe> <base-image> <scratch-dir>\n", argv[0]);
    return 2;
  }
  const std::string vantrel = argv[1];
  const fs::path scratch = argv[4];
  vantrel::ProcessHost host;
  const std::string mirror = vantrel::HostDebianMirror(host);
  if (mirror.empty()) {
    std::fprintf(stderr, "build_bench: the host's apt configuration names no Debian archive\n");
    return 1;
  }
  const std::string recipeText = adaptRecipe(readFile(argv[2]), argv[3], mirror);
  if (recipeText.empty()) {
    std::fprintf(stderr, "build_bench: %s has no base-image line or sources stage\n", argv[2]);
    return 1;
  }
  const std::string changedText = changeLastStage(recipeText);
  if (changedText.empty()) {
    std::fprintf(stderr, "build_bench: the last stage of %s has no filename option\n", argv[2]);
    return 1;
  }
  fs::create_directories(scratch);
  const fs::path recipe = scratch / "recipe.yml";
  const fs::path changed = scratch / "recipe-last-changed.yml";
  std::ofstream(recipe) << recipeText;
  std::ofstream(changed) << changedText;
  const std::string cache = (scratch / "cache").string();

  struct Build {
    std::string Name;
    fs::path Recipe;
    std::vector<std::string> CacheFlags;
  };
  const std::vector<Build> builds = {
      {"nocache", recipe, {"--no-cache"}},
      {"cold", recipe, {"--cache-dir", cache}},
      {"warm", recipe, {"--cache-dir", cache}},
      {"last_changed", changed, {"--cache-dir", cache}},
  };
  std::map<std::string, Figures> figures;
  for (const Build& build : builds) {
    std::vector<std::string> args = {vantrel, "build", "--work-dir",
                                     (scratch / ("work-" + build.Name)).string()};
    args.insert(args.end(), build.CacheFlags.begin(), build.CacheFlags.end());
    args.push_back(build.Recipe.string());
    const Figures f = runBuild(build.Name, args, mirror, scratch / ("log-" + build.Name));
    if (!f.Ok) return 1;
    figures[build.Name] = f;
  }
  if (figures["warm"].CachedStages == 0) {
    std::fprintf(stderr, "build_bench: the warm build took no stage from the cache\n");
    return 1;
  }

  const Figures& nocache = figures["nocache"];
  std::printf(
      "own_share=%.2f%% no_child_s=%.3f own_cpu_share=%.2f%% own_cpu_s=%.2f "
      "children_cpu_s=%.2f wall_s=%.3f\n",
      100 * nocache.NoChild / nocache.Wall, nocache.NoChild, 100 * nocache.OwnCpu / nocache.Wall,
      nocache.OwnCpu, nocache.ChildCpu, nocache.Wall);
  const double cold = figures["cold"].Wall;
  std::printf(
      "warm/cold=%.3f last_changed/cold=%.3f cold/nocache=%.3f nocache_s=%.3f cold_s=%.3f "
      "warm_s=%.3f last_changed_s=%.3f\n",
      figures["warm"].Wall / cold, figures["last_changed"].Wall / cold, cold / nocache.Wall,
      nocache.Wall, cold, figures["warm"].Wall, figures["last_changed"].Wall);
  return 0;
}
