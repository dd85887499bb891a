#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"

namespace vantrel {

// What the parent does with a running child's pipes until the child is done with them: it
// writes the child's standard input, collects what the caller captures, passes output on to
// our own standard output or error (secrets replaced), keeps the end of the child's standard
// error for messages, and shows on a terminal that a quiet child is still running.
class ChildOutput {
 public:
  ChildOutput(const Command& command, bool activityDisplay);
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Each takes over `fd`, the parent's end of a pipe to the child.
  void feed(int fd, std::string input);
  void capture(int fd);
  void forward(int fd, int to);
  // The child's standard error: its tail kept, and passed on to `showOn` unless that is -1.
  void keepErrors(int fd, int showOn);

  // Serves the pipes until the child has closed them all, or until it has exited and they
  // stay quiet (a program it left running in the background may hold them open for good).
  // `tick` is called a few times a second while it waits.
  void run(pid_t child, const std::function<void()>& tick = {});

  const std::string& captured() const { return captured_; }
  // The end of what the child wrote to standard error: enough for a message's last lines.
  std::string errors() const;

 private:
  struct Channel;
  class ActivityLine;

  void received(Channel& channel, const char* data, std::size_t size);
  void closeChannel(Channel& channel);
  void emit(int to, std::string_view text);
  void writeInput();
  bool childExited(pid_t child) const;

  const Command& command_;
  std::string input_;
  std::size_t written_ = 0;
  int inputFd_ = -1;
  std::vector<Channel> channels_;
  std::string captured_;
  std::string errors_;
  bool errorsCut_ = false;
  std::unique_ptr<ActivityLine> activity_;
};

// The short name under which a running command is shown: the program (behind sudo and
// chroot), with its subcommand when it has one ("apt-get install", "podman pull").
std::string ActivityLabel(const Command& command);

}  // namespace vantrel
