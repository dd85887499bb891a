#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantrel {

// Where a child's standard output and standard error go.
enum class OutputMode {
  Discard,          // both to the null device
  CaptureStdout,    // standard output captured, standard error to the null device
  CaptureCombined,  // both captured together, in the order written
  PassThrough,      // both are the program's own
  StdoutToFile,     // standard output written to `Command::stdout_file`, standard error discarded
};

// One host program to run: found through PATH, given its arguments one per element, no shell.
struct Command {
  std::string Program;
  std::vector<std::string> Args;
  OutputMode Output = OutputMode::Discard;
  // Text written to the child's standard input, which is then closed; without it the child
  // reads the null device.
  std::optional<std::string> Input;
  // For OutputMode::StdoutToFile: created with mode 0644 or truncated.
  std::filesystem::path StdoutFile;
  // For OutputMode::PassThrough: standard output discarded, standard error still shown.
  bool DiscardStdout = false;
  // Texts that must never appear in a message or a log line, such as a password given in
  // `input` or in an argument: wherever the command or its output is shown, each occurrence
  // reads "***" instead.
  std::vector<std::string> Secrets;
  // A release step (unmount, loop detach, container or temporary file removal): it still runs
  // after an interruption, when every other program is refused, and is not passed the signal.
  bool Release = false;

  // Variables set for the child on top of our own environment; std::nullopt removes one. A PATH
  // given here is also the one the program is looked up with.
  std::map<std::string, std::optional<std::string>> Environment;
  // Where the child starts; empty: our current directory. Relative paths of the other members
  // are taken from ours.
  std::filesystem::path WorkingDirectory;
  // Standard input read from this file instead (opened with our rights); takes the place of
  // `input`.
  std::filesystem::path StdinFile;
  // Standard error written to this file (created with mode 0644 or truncated) instead of where
  // the output mode sends it, so it is kept apart from standard output; a failure's message
  // then carries no lines of it. The same path as `stdout_file` gives both, in order, to one
  // file.
  std::filesystem::path StderrFile;
  // The child gets SIGINT, SIGTERM and SIGHUP at their default actions even where we were
  // started with them ignored, as from a shell: for a program that is itself to be signalled.
  bool DefaultTerminationSignals = false;

  // The argument vector with the program first, as the child gets it.
  std::vector<std::string> argv() const;
  // The argument vector as messages and logs may show it: one line, secrets replaced, an
  // argument that holds blanks, quotes or control characters in double quotes.
  std::string shown() const;
};

// Each occurrence of a secret in `text` replaced by "***".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// How a run ended. `status` fails when the program could not be started ("exec ...: reason")
// or did not exit with status 0 ("exit status N"); `output` holds what was captured either way.
struct Outcome {
  Status Ended;
  std::string Output;

  bool ok() const { return Ended.has_value(); }
  const Error& error() const { return Ended.error(); }
};

// Told about every program a Host runs, for the trace that --verbose shows.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void started(const Command& command) = 0;
  // `status` says how the program ended ("exit status 1"), without the output that the
  // caller's error carries.
  virtual void ended(const Command& command, const Status& status,
                     std::chrono::milliseconds took) = 0;
};

// Where the standard output of a PassThrough child goes.
enum class Stream { Stdout, Stderr };

// How a program that needs root rights is started: directly when we already are root, else
// behind sudo (an ordinary user who may use it).
enum class Elevation { Direct, Sudo };

// The one door to host programs, so that tests can put a recording fake in its place.
class Host {
 public:
  virtual ~Host() = default;
  virtual Outcome run(const Command& command) = 0;
  // Looks a program up on PATH without running it.
  virtual std::optional<std::filesystem::path> find(const std::string& program) = 0;

  // Shorthands for the common shapes.
  Outcome run(std::string program, std::vector<std::string> args, OutputMode output);

  // The one place that decides how a program runs with root rights.
  Elevation elevation() const { return elevation_; }
  void setElevation(Elevation elevation) { elevation_ = elevation; }
  // `command` as it must be started to have root rights: unchanged, or behind `sudo`.
  Command privileged(Command command) const;
  Outcome privileged(std::string program, std::vector<std::string> args, OutputMode output);

  // At most one observer; nullptr for none. It must outlive its registration.
  void setObserver(RunObserver* observer) { observer_ = observer; }
  RunObserver* observer() const { return observer_; }
  // vantrel's reports own its standard output, so a build sends the children's to standard
  // error instead.
  void setPassThroughStdout(Stream stream) { passThroughStdout_ = stream; }
  Stream passThroughStdout() const { return passThroughStdout_; }
  // Whether a child that runs for a while shows that it still does (a status line on a
  // terminal; nothing elsewhere).
  void setActivityDisplay(bool on) { activityDisplay_ = on; }
  bool activityDisplay() const { return activityDisplay_; }

 protected:
  // For implementations, around each child they run.
  void notifyStarted(const Command& command) const;
  void notifyEnded(const Command& command, const Status& status,
                   std::chrono::milliseconds took) const;
  // A failed run as its caller sees it: `plain` ("exit status 1") followed by the last lines
  // that the child wrote to standard error, secrets replaced, so that every caller's message
  // says why. Output captured with CaptureCombined reaches the caller whole and is not
  // repeated.
  static Status withErrorTail(Status plain, const Command& command, std::string_view errors);

  Elevation elevation_ = Elevation::Sudo;

 private:
  RunObserver* observer_ = nullptr;
  Stream passThroughStdout_ = Stream::Stdout;
  bool activityDisplay_ = false;
};

// A program started by ProcessHost::start: it runs while the caller goes on (a server, a run
// that is watched or signalled from outside). Killed and waited for when the object goes away
// before it has ended.
class StartedProgram {
 public:
  StartedProgram(StartedProgram&& other) noexcept;
  StartedProgram& operator=(StartedProgram&& other) noexcept;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram();

  pid_t pid() const { return pid_; }
  // Whether it still runs; once it has ended it is waited for, and `wait` tells how.
  bool running();
  // Waits for its end: fails as ProcessHost::run does ("exit status 3", "signal: SIGKILL").
  Status wait();
  // Its exit status once it has exited; std::nullopt while it runs or when a signal ended it.
  std::optional<int> exitCode() const;
  // Sends SIGTERM, and SIGKILL should it still run after `grace`; then waits.
  Status stop(std::chrono::milliseconds grace);

 private:
  friend class ProcessHost;
  explicit StartedProgram(pid_t pid) : pid_(pid) {}
  void reaped(int wstatus);
  // Kills it unless it has ended, and waits for it.
  void end();

  pid_t pid_ = -1;
  std::optional<int> wstatus_;
};

// Runs real child processes with posix_spawn and waits for each one. Privileged programs run
// directly when the effective user is root. After an interruption (base/interrupt.hpp) only
// release steps are started; a child that the signal does not end within `stopGrace` gets
// SIGTERM, and SIGKILL after twice that time.
class ProcessHost final : public Host {
 public:
  ProcessHost();
  Outcome run(const Command& command) override;
  std::optional<std::filesystem::path> find(const std::string& program) override;
  using Host::run;
  // Starts `command` without waiting for it. Nothing reads its pipes, so the output mode must
  // be Discard or StdoutToFile and standard input a file or none; standard error goes to
  // `StderrFile`, else the null device. The signal of an interruption is not passed on to it.
  Result<StartedProgram> start(const Command& command);

  void setStopGrace(std::chrono::milliseconds grace) { stopGrace_ = grace; }

 private:
  // The run itself; `errors` receives the end of the child's standard error.
  Outcome spawnAndWait(const Command& command, std::string& errors);

  std::chrono::milliseconds stopGrace_{10000};
};

// PATH look-up as the runner does it: a name with a slash is taken as it is, else each PATH
// entry (an empty entry is the current directory) is tried for an executable regular file, and
// after them the system's sbin directories, which an ordinary user's PATH leaves out.
std::optional<std::filesystem::path> FindOnPath(const std::string& program);

}  // namespace vantrel
