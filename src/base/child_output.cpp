#include "base/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

// Enough of standard error for a message's last lines, however long the lines before them.
constexpr std::size_t kErrorsKept = 16384;
// Forwarded output of a command with secrets waits for its line end, up to this much.
constexpr std::size_t kLineLimit = 65536;
// A child must have run this long, and been silent this long, before its status line shows.
constexpr auto kActivityAfter = std::chrono::milliseconds(1000);
constexpr auto kTick = std::chrono::milliseconds(200);
// After the child has exited, its pipes get this long to fall silent.
constexpr auto kDrain = std::chrono::milliseconds(200);
constexpr auto kDrainLimit = std::chrono::milliseconds(2000);

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `text` to one of our own descriptors, waiting when it is full.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // our own output is gone; the child's run goes on regardless
    }
  }
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool subcommandLike(std::string_view word) {
  if (word.empty() || word.front() < 'a' || word.front() > 'z') return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

struct ChildOutput::Channel {
  enum class Kind { Capture, Forward, Errors };
  int Fd;
  Kind Kind;
  int To;               // our descriptor that the output is passed on to, or -1
  std::string Pending;  // the unfinished line, while secrets must be replaced line by line
};

// One line on a terminal's standard error, redrawn in place while a child runs quietly:
// "| apt-get install 12s". It is wiped before anything else is written and when the child
// ends, so it never stays in the scrollback.
class ChildOutput::ActivityLine {
 public:
  ActivityLine(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") enabled_ = false;
    if (enabled_) enabled_ = ::isatty(STDERR_FILENO) == 1;
  }

  bool enabled() const { return enabled_; }

  void tick() {
    if (!enabled_ || !atLineStart_) return;
    const auto now = Clock::now();
    if (now - started_ < kActivityAfter || now - lastOutput_ < kActivityAfter) return;
    static constexpr std::string_view kFrames = "|/-\\";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
    const std::string line =
        fmt::format("\r\x1b[K{} {} {}s", kFrames[frame_++ % kFrames.size()], label_, seconds);
    writeAll(STDERR_FILENO, line);
    shown_ = true;
  }

  void wipe() {
    if (!shown_) return;
    writeAll(STDERR_FILENO, "\r\x1b[K");
    shown_ = false;
  }

  void wrote(std::string_view text) {
    lastOutput_ = Clock::now();
    if (!text.empty()) atLineStart_ = text.back() == '\n';
  }

 private:
  std::string label_;
  bool enabled_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastOutput_ = started_;
  bool atLineStart_ = true;
  bool shown_ = false;
  std::size_t frame_ = 0;
};

ChildOutput::ChildOutput(const Command& command, bool activityDisplay)
    : command_(command),
      activity_(std::make_unique<ActivityLine>(ActivityLabel(command), activityDisplay)) {}

ChildOutput::~ChildOutput() {
  if (inputFd_ >= 0) ::close(inputFd_);
  for (Channel& channel : channels_) {
    if (channel.Fd >= 0) ::close(channel.Fd);
  }
  activity_->wipe();
}

void ChildOutput::feed(int fd, std::string input) {
  input_ = std::move(input);
  if (input_.empty()) {
    ::close(fd);
    return;
  }
  setNonBlocking(fd);
  inputFd_ = fd;
}

void ChildOutput::capture(int fd) {
  setNonBlocking(fd);
  channels_.push_back({fd, Channel::Kind::Capture, -1, {}});
}

void ChildOutput::forward(int fd, int to) {
  setNonBlocking(fd);
  channels_.push_back({fd, Channel::Kind::Forward, to, {}});
}

void ChildOutput::keepErrors(int fd, int showOn) {
  setNonBlocking(fd);
  channels_.push_back({fd, Channel::Kind::Errors, showOn, {}});
}

std::string ChildOutput::errors() const {
  if (!errorsCut_) return errors_;
  // The first line was cut by the trimming; only whole lines count.
  const std::size_t nl = errors_.find('\n');
  return nl == std::string::npos ? std::string() : errors_.substr(nl + 1);
}

void ChildOutput::emit(int to, std::string_view text) {
  if (text.empty()) return;
  activity_->wipe();
  writeAll(to, text);
  activity_->wrote(text);
}

void ChildOutput::received(Channel& channel, const char* data, std::size_t size) {
  const std::string_view chunk(data, size);
  if (channel.Kind == Channel::Kind::Capture) {
    captured_.append(chunk);
    return;
  }
  if (channel.Kind == Channel::Kind::Errors) {
    errors_.append(chunk);
    if (errors_.size() > 2 * kErrorsKept) {
      errors_.erase(0, errors_.size() - kErrorsKept);
      errorsCut_ = true;
    }
  }
  if (channel.To < 0) return;
  if (command_.Secrets.empty()) {
    emit(channel.To, chunk);
    return;
  }
  // A secret may be split between two reads; whole lines are replaced and passed on.
  channel.Pending.append(chunk);
  const std::size_t end = channel.Pending.rfind('\n');
  if (end == std::string::npos && channel.Pending.size() < kLineLimit) return;
  const std::size_t cut = end == std::string::npos ? channel.Pending.size() : end + 1;
  emit(channel.To, Redact(channel.Pending.substr(0, cut), command_.Secrets));
  channel.Pending.erase(0, cut);
}

void ChildOutput::closeChannel(Channel& channel) {
  ::close(channel.Fd);
  channel.Fd = -1;
  if (channel.To >= 0) emit(channel.To, Redact(std::move(channel.Pending), command_.Secrets));
  channel.Pending.clear();
}

void ChildOutput::writeInput() {
  const ssize_t w = ::write(inputFd_, input_.data() + written_, input_.size() - written_);
  if (w > 0) written_ += static_cast<std::size_t>(w);
  // A child that closed its end has read all it wants; its exit status tells the rest.
  if ((w < 0 && errno != EINTR && errno != EAGAIN) || written_ == input_.size()) {
    ::close(inputFd_);
    inputFd_ = -1;
  }
}

// Whether the child has ended, without collecting its status: the caller waits for it.
bool ChildOutput::childExited(pid_t child) const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

void ChildOutput::run(pid_t child, const std::function<void()>& tick) {
  char buf[65536];
  std::optional<Clock::time_point> exitedAt;
  auto lastData = Clock::now();
  while (true) {
    std::vector<pollfd> fds;
    std::vector<Channel*> served;
    if (inputFd_ >= 0) fds.push_back({inputFd_, POLLOUT, 0});
    for (Channel& channel : channels_) {
      if (channel.Fd < 0) continue;
      fds.push_back({channel.Fd, POLLIN, 0});
      served.push_back(&channel);
    }
    if (fds.empty()) break;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));
    if (ready < 0 && errno != EINTR) break;
    std::size_t i = 0;
    if (inputFd_ >= 0 && ready > 0 && fds[i++].revents != 0) writeInput();
    for (Channel* channel : served) {
      if (ready <= 0 || fds[i++].revents == 0) continue;
      const ssize_t r = ::read(channel->Fd, buf, sizeof buf);
      if (r > 0) {
        received(*channel, buf, static_cast<std::size_t>(r));
        lastData = Clock::now();
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeChannel(*channel);
      }
    }
    activity_->tick();
    if (tick) tick();
    const auto now = Clock::now();
    if (!exitedAt && now - lastData >= kTick && childExited(child)) exitedAt = now;
    if (exitedAt && (now - lastData >= kDrain || now - *exitedAt >= kDrainLimit)) break;
  }
  if (inputFd_ >= 0) {
    ::close(inputFd_);
    inputFd_ = -1;
  }
  for (Channel& channel : channels_) {
    if (channel.Fd >= 0) closeChannel(channel);
  }
  activity_->wipe();
}

std::string ActivityLabel(const Command& command) {
  const std::vector<std::string> argv = command.argv();
  std::size_t at = 0;
  if (at < argv.size() && baseName(argv[at]) == "sudo") ++at;
  if (at < argv.size() && baseName(argv[at]) == "chroot") at += 2;  // and the root directory
  if (at >= argv.size()) return std::string(baseName(command.Program));
  std::string label(baseName(argv[at]));
  if (at + 1 < argv.size() && subcommandLike(argv[at + 1])) label += " " + argv[at + 1];
  return label;
}

}  // namespace vantrel
