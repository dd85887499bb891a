#include "vm/boot_vm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vantrel::vm {

extern const unsigned char kKvmProbeFirmware[];
extern const std::size_t kKvmProbeFirmwareSize;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPanic = "Kernel panic - not syncing";
constexpr std::size_t kRecentBytes = 4096;
constexpr std::size_t kUnmatchedBytes = 1 << 20;
// What the probe firmware's write to the isa-debug-exit port turns into: (0x41 << 1) | 1.
constexpr int kProbeExitStatus = 131;
constexpr auto kStopGrace = std::chrono::seconds(3);

// QEMU reads "," inside an option value as the start of the next option; doubling it keeps a
// path with commas one path, so a file name can never add drive options of its own.
std::string qemuValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// While it lives, SIGINT, SIGTERM and SIGHUP are only recorded (so that QEMU is stopped and its
// files removed before we go), and a write to a QEMU that has gone does not kill us.
class SignalWatch {
 public:
  SignalWatch() {
    caught_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int signal) { caught_ = signal; };
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &savedPipe_);
  }
  ~SignalWatch() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int caught() const { return caught_; }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  static inline volatile sig_atomic_t caught_ = 0;
  std::array<struct sigaction, 3> saved_{};
  struct sigaction savedPipe_ {};
};

// A running QEMU with its standard input and output on pipes of ours; standard error stays
// ours, so its warnings reach the person. Stopped (TERM, then KILL) when the object goes away.
class Qemu {
 public:
  static Result<Qemu> start(const std::string& program, const std::vector<std::string>& args,
                            bool keepOutput) {
    auto in = MakePipe();
    if (!in) return Fail(in.error());
    auto out = MakePipe();
    if (!out) return Fail(out.error());
    auto err = MakePipe();
    if (!err) return Fail(err.error());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->Read.get(), STDIN_FILENO);
    if (keepOutput) {
      posix_spawn_file_actions_adddup2(&actions, out->Write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err->Write.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail(Error::system(fmt::format("exec: \"{}\"", program), rc));
    // The child's ends close with the pipes; ours stay with the running QEMU.
    return Qemu(pid, std::move(in->Write), std::move(out->Read), std::move(err->Read));
  }

  Qemu(Qemu&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)),
        errors_(std::move(other.errors_)) {}
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;
  Qemu& operator=(Qemu&&) = delete;
  ~Qemu() { stop(); }

  int output() const { return output_.get(); }
  void closeOutput() { output_.reset(); }
  // QEMU's own standard error, read while it boots; once we stop it, its farewell line
  // ("terminating on signal 15") goes nowhere.
  int errors() const { return errors_.get(); }
  void closeErrors() { errors_.reset(); }

  Status type(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(input_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::system("write to the console", errno));
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

  // How it ended, once it has: "exit status N" or the signal; nothing while it runs.
  std::optional<Status> ended() {
    if (pid_ < 0) return ended_;
    int wstatus = 0;
    const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    ended_ = describe(wstatus);
    return ended_;
  }

  // Waits up to `limit` for it to end by itself.
  std::optional<Status> waitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (auto done = ended()) return done;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    if (waitFor(kStopGrace)) return;
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  Qemu(pid_t pid, UniqueFd input, UniqueFd output, UniqueFd errors)
      : pid_(pid),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)) {}

  static Status describe(int wstatus) {
    if (WIFEXITED(wstatus)) {
      if (WEXITSTATUS(wstatus) == 0) return Ok();
      return Fail("exit status {}", WEXITSTATUS(wstatus));
    }
    if (WIFSIGNALED(wstatus)) {
      const char* name = ::sigabbrev_np(WTERMSIG(wstatus));
      return Fail("signal: SIG{}", name != nullptr ? name : std::to_string(WTERMSIG(wstatus)));
    }
    return Fail("unknown wait status {}", wstatus);
  }

  pid_t pid_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  Status ended_;
};

// The formats QEMU is told of by their header's signature; anything else is raw.
struct DiskMagic {
  std::size_t At;
  std::string_view Bytes;
  std::string_view Format;
};
constexpr DiskMagic kDiskMagics[] = {
    {0, "QFI\xfb", "qcow2"},
    {0, "KDMV", "vmdk"},
    {0x40, "\x7f\x10\xda\xbe", "vdi"},
};

std::string_view accelName(Accel accel) { return accel == Accel::Kvm ? "kvm" : "tcg"; }

std::string stepText(const ConsoleStep& step) {
  return step.Action == ConsoleStep::Kind::Expect ? step.Text : std::string(kDefaultExpect);
}

tl::unexpected<BootFailure> bootFailed(std::string message, int signal = 0) {
  return tl::unexpected(BootFailure{std::move(message), signal});
}

}  // namespace

void ConsoleText::feed(std::string_view chunk) {
  std::string text;
  std::string pending = std::move(escape_);
  escape_.clear();
  pending.append(chunk);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const char c = pending[i];
    if (c == '\x1b') {
      // ESC [ parameters final-byte, or ESC and one more character.
      std::size_t j = i + 1;
      if (j < pending.size() && pending[j] == '[') {
        ++j;
        while (j < pending.size() && (static_cast<unsigned char>(pending[j]) < 0x40 ||
                                      static_cast<unsigned char>(pending[j]) > 0x7e)) {
          ++j;
        }
      }
      if (j >= pending.size()) {
        escape_ = pending.substr(i);
        break;
      }
      i = j;
      continue;
    }
    if (c == '\r' || c == '\0') continue;
    text += c;
  }
  unmatched_ += text;
  if (unmatched_.size() > kUnmatchedBytes) {
    unmatched_.erase(0, unmatched_.size() - kUnmatchedBytes);
  }
  recent_ += text;
  if (recent_.size() > kRecentBytes) recent_.erase(0, recent_.size() - kRecentBytes);
}

bool ConsoleText::consume(std::string_view needle) {
  const std::size_t at = unmatched_.find(needle);
  if (at == std::string::npos) return false;
  unmatched_.erase(0, at + needle.size());
  return true;
}

bool ConsoleText::recently(std::string_view needle) const {
  return recent_.find(needle) != std::string::npos;
}

std::optional<Firmware> FindOvmf(const fs::path& dir) {
  const std::array<Firmware, 2> candidates = {{
      {dir / "OVMF_CODE_4M.fd", dir / "OVMF_VARS_4M.fd"},
      {dir / "OVMF_CODE.fd", dir / "OVMF_VARS.fd"},
  }};
  for (const Firmware& f : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(f.Code, ec) && fs::is_regular_file(f.Vars, ec)) return f;
  }
  return std::nullopt;
}

Result<std::string> DiskFormat(const fs::path& image) {
  auto fd = OpenFd(image, O_RDONLY);
  if (!fd) return Fail(fd.error());
  unsigned char head[0x48] = {};
  const ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  if (n < 0) return Fail(Error::system(fmt::format("read {}", image.string()), errno));
  for (const DiskMagic& magic : kDiskMagics) {
    if (static_cast<std::size_t>(n) >= magic.At + magic.Bytes.size() &&
        std::memcmp(head + magic.At, magic.Bytes.data(), magic.Bytes.size()) == 0) {
      return std::string(magic.Format);
    }
  }
  return std::string("raw");
}

std::vector<std::string> QemuArgs(const BootOptions& options, Accel accel,
                                  const std::string& diskFormat, const Firmware* firmware,
                                  const fs::path& vars) {
  std::vector<std::string> args = {
      "-machine",
      "q35",
      "-accel",
      std::string(accelName(accel)),
      "-m",
      std::to_string(options.MemoryMiB),
      // Emulated CPUs run one at a time: a second one races the kernel's patching of its own
      // code under software emulation (an int3 oops early in the boot, now and then).
      "-smp",
      std::to_string(accel == Accel::Kvm ? options.Cpus : 1),
      "-nodefaults",
      "-no-user-config",
      "-display",
      "none",
      "-no-reboot",
      "-nic",
      "none",
      "-serial",
      "stdio",
      "-drive",
      fmt::format("file={},format={},if=virtio,snapshot=on", qemuValue(options.Image.string()),
                  diskFormat),
  };
  if (accel == Accel::Kvm) args.insert(args.end(), {"-cpu", "host"});
  if (options.Uefi && firmware != nullptr) {
    args.insert(
        args.end(),
        {"-drive",
         fmt::format("if=pflash,format=raw,unit=0,readonly=on,file={}",
                     qemuValue(firmware->Code.string())),
         "-drive", fmt::format("if=pflash,format=raw,unit=1,file={}", qemuValue(vars.string()))});
  }
  return args;
}

bool AccelWorks(Accel accel, std::chrono::milliseconds limit) {
  if (accel == Accel::Kvm) {
    if (!OpenFd("/dev/kvm", O_RDWR)) return false;
  }
  auto firmware = TempFile::inTempDir("kvm-probe");
  if (!firmware) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(kKvmProbeFirmware),
                               kKvmProbeFirmwareSize);
  if (!WriteFile(firmware->path(), bytes, 0600)) return false;
  auto qemu =
      Qemu::start(kQemu,
                  {"-accel", std::string(accelName(accel)), "-machine", "pc", "-m", "16",
                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-bios",
                   firmware->path().string(), "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
                  /*keepOutput=*/false);
  if (!qemu) return false;
  const auto ended = qemu->waitFor(limit);
  return ended && !*ended &&
         ended->error().message() == fmt::format("exit status {}", kProbeExitStatus);
}

namespace {

// A private copy of the firmware's variable store, which the guest may write to.
Result<TempFile> copyOfVars(const Firmware& firmware) {
  auto copy = TempFile::inTempDir("efivars");
  if (!copy) return Fail(copy.error());
  auto stored = ReadFile(firmware.Vars);
  if (!stored) return Fail(stored.error());
  if (auto s = WriteFile(copy->path(), *stored, 0600); !s) return Fail(s.error());
  return std::move(*copy);
}

// Carries out the steps of `script` from `step` on that can go on at once: typing, and texts
// that have already appeared; `step` is then the first one that has to wait.
Status advance(const std::vector<ConsoleStep>& script, std::size_t& step, ConsoleText& text,
               Qemu& qemu) {
  for (; step < script.size(); ++step) {
    const ConsoleStep& current = script[step];
    if (current.Action == ConsoleStep::Kind::Send) {
      if (auto s = qemu.type(current.Text); !s) return s;
    } else if (!text.consume(current.Text)) {
      break;
    }
  }
  return Ok();
}

// Copies what QEMU wrote to its standard error to `status`; false when nothing more came (its
// end closed at end of file or on an error).
bool relayErrors(Qemu& qemu, std::FILE* status) {
  if (qemu.errors() < 0) return false;
  char buf[4096];
  const ssize_t n = ::read(qemu.errors(), buf, sizeof buf);
  if (n > 0) {
    std::fwrite(buf, 1, static_cast<std::size_t>(n), status);
    std::fflush(status);
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) qemu.closeErrors();
  return false;
}

}  // namespace

tl::expected<void, BootFailure> Boot(const BootOptions& options, std::FILE* console,
                                     std::FILE* status) {
  if (!FindOnPath(kQemu)) {
    return bootFailed(fmt::format("{} is not installed (Debian package qemu-system-x86)", kQemu));
  }
  auto format = DiskFormat(options.Image);
  if (!format) return bootFailed(format.error().message());
  std::optional<Firmware> firmware;
  std::optional<TempFile> vars;
  if (options.Uefi) {
    firmware = FindOvmf();
    if (!firmware) return bootFailed("no UEFI firmware found (Debian package ovmf)");
    auto copy = copyOfVars(*firmware);
    if (!copy) return bootFailed(copy.error().message());
    vars.emplace(std::move(*copy));
  }

  const Accel accel = AccelWorks(Accel::Kvm) ? Accel::Kvm : Accel::Tcg;
  std::vector<ConsoleStep> script = options.Script;
  if (script.empty()) script.push_back({ConsoleStep::Kind::Expect, kDefaultExpect});
  fmt::print(status, "Booting {} ({}, {}), waiting up to {} s for \"{}\"\n", options.Image.string(),
             options.Uefi ? "UEFI" : "BIOS", accel == Accel::Kvm ? "KVM" : "software emulation",
             options.Timeout.count(), stepText(script.front()));
  std::fflush(status);

  const SignalWatch signals;
  auto qemu = Qemu::start(kQemu,
                          QemuArgs(options, accel, *format, firmware ? &*firmware : nullptr,
                                   vars ? fs::path(vars->path()) : fs::path()),
                          /*keepOutput=*/true);
  if (!qemu) return bootFailed(fmt::format("failed to start {}: {}", kQemu, qemu.error()));

  ConsoleText text;
  std::size_t step = 0;
  const auto deadline = Clock::now() + options.Timeout;
  char buf[65536];
  while (true) {
    if (auto s = advance(script, step, text, *qemu); !s) return bootFailed(s.error().message());
    if (step == script.size()) {
      fmt::print(status, "\nSaw \"{}\": the image boots\n", stepText(script.back()));
      return {};
    }
    if (text.recently(kPanic)) return bootFailed("the kernel panicked");
    if (signals.caught() != 0) {
      return bootFailed(fmt::format("interrupted by {}", ::sigdescr_np(signals.caught())),
                        signals.caught());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return bootFailed(fmt::format("timed out after {} s waiting for \"{}\"",
                                    options.Timeout.count(), script[step].Text));
    }
    if (qemu->output() < 0) {
      const auto ended =
          qemu->waitFor(std::chrono::milliseconds(std::min<long>(left.count(), 100)));
      if (!ended) continue;
      // What it said on its way out (a disk it could not open, say) comes before our verdict.
      while (relayErrors(*qemu, status)) {
      }
      return bootFailed(fmt::format("{} ended before \"{}\" appeared: {}", kQemu, script[step].Text,
                                    *ended ? "exit status 0" : ended->error().message()));
    }
    pollfd fds[2] = {{qemu->output(), POLLIN, 0}, {qemu->errors(), POLLIN, 0}};
    const int ready = ::poll(fds, qemu->errors() >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return bootFailed(Error::system("poll", errno).message());
    if (ready <= 0) continue;
    if (qemu->errors() >= 0 && fds[1].revents != 0) relayErrors(*qemu, status);
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(qemu->output(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      qemu->closeOutput();
      continue;
    }
    std::fwrite(buf, 1, static_cast<std::size_t>(n), console);
    std::fflush(console);
    text.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace vantrel::vm
