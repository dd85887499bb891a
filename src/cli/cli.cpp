/*
 * Reads the command line and runs the chosen command. A table describes the commands; the
 * CommandLine constructor turns it into CLI11 subcommands whose options write straight into the
 * flag members. After parsing, run() hands the selected subcommand to dispatch(), which checks the
 * argument count and calls the matching function with those flags. Failures come back as a Status
 * and become one error line and an exit status, with the usage text added when the command line
 * itself was wrong.
 */
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include "base/build_settings.hpp"
#include "cli/commands.hpp"

namespace vantrel {
namespace {

using cli::Console;

constexpr const char* kProgram = "vantrel";

constexpr const char* kRootLong =
    "vantrel is a Debian-native OS image builder that creates bootable images\n"
    "from container images and recipes.\n"
    "\n"
    "Features:\n"
    "  \u2022 Build from YAML recipes\n"
    "  \u2022 Container-first workflow\n"
    "  \u2022 Multiple output formats (raw, qcow2, vmdk, vdi)\n"
    "  \u2022 OSTree + bootupd integration\n"
    "  \u2022 Debian-native stages and tools";

constexpr const char* kBuildLong =
    "Build an OS image from a vantrel recipe file.\n"
    "\n"
    "Examples:\n"
    "  vantrel build recipes/debian-desktop.yml\n"
    "  vantrel build --output my-image.img recipes/debian-server.yml\n"
    "  vantrel build --work-dir /tmp/custom-build recipes/debian-gaming.yml\n"
    "  vantrel build --json --quiet recipes/debian-server.yml  # CI/CD mode";

constexpr const char* kListLong =
    "List all available vantrel recipes in the recipes directory.\n"
    "\n"
    "This command scans the recipes directory and shows all available recipe files\n"
    "with their basic information.";

constexpr const char* kValidateLong =
    "Validate a vantrel recipe file for syntax and configuration errors.\n"
    "\n"
    "This command checks the recipe file for:\n"
    "  \u2022 YAML syntax validity\n"
    "  \u2022 Required fields presence\n"
    "  \u2022 Stage configuration correctness\n"
    "  \u2022 Output format specification";

constexpr const char* kContainerLong =
    "Show detailed information about a container image.\n"
    "\n"
    "This command inspects a container image and displays:\n"
    "  \u2022 Image ID and digest\n"
    "  \u2022 Size and creation date\n"
    "  \u2022 Architecture and OS\n"
    "  \u2022 Labels and metadata\n"
    "  \u2022 Layer information";

constexpr const char* kBootLong =
    "Boot a disk image in QEMU and watch its serial console.\n"
    "\n"
    "The image is used as a snapshot and never changed; the virtual machine has no network.\n"
    "KVM is used when it really works here, else the CPU is emulated in software. The command\n"
    "succeeds as soon as the expected text appears on the console (by default \"login:\"), and\n"
    "fails on a timeout, a kernel panic or when QEMU ends. --expect and --send may be given\n"
    "several times: they form a script run in the order given (--send types a line).\n"
    "\n"
    "Examples:\n"
    "  vantrel boot output.img\n"
    "  vantrel boot --uefi --timeout 600 output.img\n"
    "  vantrel boot --expect login: --send root --expect Password: --send secret \\\n"
    "               --expect '# ' --send 'echo $((6*7))' --expect 42 output.img";

constexpr const char* kCacheLong =
    "Show and trim the cache of base root filesystems and stage checkpoints.\n"
    "\n"
    "Actions:\n"
    "  list    every entry: key, what it holds, size, age and last use\n"
    "  prune   remove entries not used for --older-than, then the least recently used until\n"
    "          the cache fits --max-size (default: the size limit of builds)\n"
    "  clear   remove every entry that no running build uses\n"
    "\n"
    "Examples:\n"
    "  vantrel cache list\n"
    "  vantrel cache prune --max-size 5G --older-than 14d\n"
    "  vantrel cache clear --cache-dir /srv/vantrel-cache";

// One row of the command table. The constructor reads it to declare the subcommand, and dispatch()
// reads it again for the argument count.
struct CommandEntry {
  const char* Name;
  const char* Brief;
  const char* LongText;  // nullptr: the brief one is all there is
  const char* ArgName;
  const char* ArgHelp;
  int WantArgs;  // -1: any number, ignored
};

// A new row is not enough for a new command: dispatch() needs a branch for its name as well, since
// names it does not test for end up printing the version.
constexpr std::array<CommandEntry, 7> kCommands = {{
    {"build", "Build OS image from recipe", kBuildLong, "RECIPE_PATH", "Recipe file", 1},
    {"list", "List available recipes", kListLong, "ARGS", "Ignored", -1},
    {"validate", "Validate a vantrel recipe", kValidateLong, "RECIPE_PATH", "Recipe file", 1},
    {"version", "Show vantrel version", nullptr, "ARGS", "Ignored", -1},
    {"container", "Show container image information", kContainerLong, "IMAGE_REF",
     "Container image reference", 1},
    {"boot", "Boot a disk image in QEMU", kBootLong, "IMAGE", "Disk image", 1},
    {"cache", "Show and trim the build cache", kCacheLong, "ACTION", "list, prune or clear", 1},
}};

// A command's help starts with its long description while the parent's list of commands
// keeps the short one; the usage shown after an error leaves the description out.
class HelpFormatter : public CLI::Formatter {
 public:
  // Descriptions are keyed by the address of the App, so the App must stay where it is for as long
  // as the formatter is used.
  void describe(const CLI::App* app, std::string text) { long_[app] = std::move(text); }
  // A switch that stays on until it is reset; usage() sets and clears it around a single help
  // text.
  void setUsageOnly(bool on) { usageOnly_ = on; }

  std::string make_description(const CLI::App* app) const override {
    if (usageOnly_) return "";
    const auto it = long_.find(app);
    if (it != long_.end()) return it->second + "\n\n";
    // Apps without a long text, such as the version command, fall back to CLI11's own description.
    return CLI::Formatter::make_description(app);
  }

 private:
  std::map<const CLI::App*, std::string> long_;
  bool usageOnly_ = false;
};

// Holds the parser together with the variables it fills. The options refer to these members
// directly, so the object has to stay in place between its construction and the end of run().
class CommandLine {
 public:
  CommandLine(Host& host, Console console);
  int run(int argc, char** argv);

 private:
  void addPersistentFlags(CLI::App& app);
  void buildCmd(CLI::App& build);
  void bootCmd(CLI::App& boot);
  void cacheCmd(CLI::App& cache);
  // The console script of `boot`, from its --expect and --send options in the order given.
  std::vector<vm::ConsoleStep> bootScript(const CLI::App& boot) const;
  const CommandEntry& entryOf(const CLI::App& command) const;
  Status dispatch(const CLI::App& command);
  int reportParseError(const CLI::ParseError& e);
  int reportFailure(const Error& error, const CLI::App& command);
  int reportUsageError(const std::string& message, const std::string& hint);
  std::string usage(const CLI::App& command);

  Host& host_;
  Console console_;
  // Shared with CLI11, which holds formatters by shared pointer; this copy keeps the derived type,
  // so that describe() and setUsageOnly() can be reached.
  std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
  CLI::App root_{"vantrel: Debian-based OS image builder", kProgram};
  cli::GlobalFlags global_;
  cli::BuildFlags build_;
  cli::ValidateFlags validate_;
  cli::BootFlags boot_;
  cli::CacheFlags cache_;
  // Kept so that bootScript() can recognise the two options by address in the parse order. They
  // are set by bootCmd() while the constructor runs.
  CLI::Option* expect_ = nullptr;
  CLI::Option* send_ = nullptr;
  // CLI11 collects the values of each option in a list of its own, which loses the order between
  // expect and send; bootScript() restores it.
  std::vector<std::string> expectTexts_;
  std::vector<std::string> sendTexts_;
  // The positional arguments of whichever command runs; only one ever does.
  std::vector<std::string> args_;
};

CommandLine::CommandLine(Host& host, Console console) : host_(host), console_(console) {
  // Set before any subcommand is added, because a CLI11 subcommand takes over its parent's
  // formatter when it is created.
  root_.formatter(formatter_);
  formatter_->describe(&root_, kRootLong);
  root_.set_version_flag("--version", fmt::format("{} version {}", kProgram, settings::kVersion),
                         "version for vantrel");
  // At most one command, so that a later argument that happens to be a command's name (a recipe
  // file called "version") stays an argument.
  root_.require_subcommand(0, 1);
  addPersistentFlags(root_);
  for (const CommandEntry& entry : kCommands) {
    CLI::App* command = root_.add_subcommand(entry.Name, entry.Brief);
    if (entry.LongText != nullptr) formatter_->describe(command, entry.LongText);
    // A name without dashes makes a positional argument, and a vector takes any number of them.
    // The count is thus left to CheckArgCount(), whose message is the same for every command that
    // uses it.
    command->add_option(entry.ArgName, args_, entry.ArgHelp);
    addPersistentFlags(*command);
    // Commands with flags of their own add them here; the other commands have just the argument
    // and the shared flags.
    if (std::string_view(entry.Name) == "build") buildCmd(*command);
    if (std::string_view(entry.Name) == "validate") {
      command->add_flag("-j,--json", validate_.Json, "Print the findings as one JSON document");
    }
    if (std::string_view(entry.Name) == "boot") bootCmd(*command);
    if (std::string_view(entry.Name) == "cache") cacheCmd(*command);
  }
}

// The shared flags are declared on every command, so they work before and after its name.
void CommandLine::addPersistentFlags(CLI::App& app) {
  // The root has no parent, so its help lists these as plain options, while a command's help sets
  // them apart from its own.
  const char* group = app.get_parent() == nullptr ? "Options" : "Global Options";
  // The root's option and the command's write to the same field. An option that is not given
  // leaves the field alone, so one copy does not undo the other.
  app.add_flag("-v,--verbose", global_.Verbose, "Enable verbose logging")->group(group);
  app.add_option("-w,--work-dir", global_.WorkDir, "Working directory for builds")->group(group);
}

// Only declares the options. Combinations that exclude each other, such as --no-cache with
// --refresh, are refused later in CacheSettingsOf().
void CommandLine::buildCmd(CLI::App& build) {
  build.add_option("-o,--output", build_.Output, "Output path for the image");
  build.add_flag("-c,--clean", build_.Clean, "Clean up work directory after build");
  build.add_flag("-j,--json", build_.Json, "Output results in JSON format (CI/CD friendly)");
  build.add_flag("-q,--quiet", build_.Quiet, "Suppress non-essential output (CI/CD friendly)");
  const char* group = "Cache Options";
  build
      .add_option("--cache-dir", build_.CacheDir,
                  "Cache of root filesystems and stage checkpoints (default: /var/cache/vantrel "
                  "for root, $XDG_CACHE_HOME/vantrel otherwise)")
      ->group(group);
  build.add_flag("--no-cache", build_.NoCache, "Neither use nor fill the cache")->group(group);
  build
      .add_flag("--refresh", build_.Refresh,
                "Run again the stages that depend on the package archive (apt with update)")
      ->group(group);
  build
      .add_option("--cache-from", build_.CacheFrom,
                  "Registry repository to take missing cache entries from (host/path)")
      ->group(group);
  build
      .add_option("--cache-to", build_.CacheTo,
                  "Registry repository to push this build's cache entries to (host/path)")
      ->group(group);
}

// The sizes and durations stay text here; RunCache() parses them, and refuses the last two for
// actions other than prune.
void CommandLine::cacheCmd(CLI::App& cache) {
  cache.add_option("--cache-dir", cache_.CacheDir, "The cache directory (default as for build)");
  cache.add_option("--max-size", cache_.MaxSize, "prune: the size to keep the cache under");
  cache.add_option("--older-than", cache_.OlderThan,
                   "prune: remove entries not used for this long (30m, 12h, 7d, 2w)");
}

void CommandLine::bootCmd(CLI::App& boot) {
  boot.add_flag("--uefi", boot_.Uefi, "Boot with UEFI firmware (OVMF) instead of the BIOS");
  boot.add_option("-t,--timeout", boot_.TimeoutSeconds,
                  "Seconds to wait for the expected text (default 300)");
  // One value per occurrence, so that the image after the last --expect stays the image.
  expect_ = boot.add_option("-e,--expect", expectTexts_,
                            "Text to wait for on the console (default \"login:\")")
                ->allow_extra_args(false);
  send_ = boot.add_option("-s,--send", sendTexts_, "Line to type on the console")
              ->allow_extra_args(false);
}

// Merges the two value lists by walking the options in the order they were parsed. With --expect
// login: --send root --expect Password: the steps are Expect "login:", Send "root", Expect
// "Password:", taken from positions 0, 0 and 1 of their lists. Without either option the script is
// empty.
std::vector<vm::ConsoleStep> CommandLine::bootScript(const CLI::App& boot) const {
  std::vector<vm::ConsoleStep> script;
  std::size_t nextExpect = 0;
  std::size_t nextSend = 0;
  for (const CLI::Option* option : boot.parse_order()) {
    // Other options in the parse order, such as --timeout, match neither branch; the bounds checks
    // keep both counters inside their lists.
    if (option == expect_ && nextExpect < expectTexts_.size()) {
      script.push_back({vm::ConsoleStep::Kind::Expect, expectTexts_[nextExpect++]});
    } else if (option == send_ && nextSend < sendTexts_.size()) {
      script.push_back({vm::ConsoleStep::Kind::Send, sendTexts_[nextSend++]});
    }
  }
  return script;
}

const CommandEntry& CommandLine::entryOf(const CLI::App& command) const {
  for (const CommandEntry& entry : kCommands) {
    if (command.get_name() == entry.Name) return entry;
  }
  // Subcommands are created from this same table, so a selected one is found above; the return is
  // needed to give a reference on every path.
  return kCommands.front();
}

Status CommandLine::dispatch(const CLI::App& command) {
  const CommandEntry& entry = entryOf(command);
  const std::string_view name = entry.Name;
  // build checks its arguments itself: in JSON mode a wrong count gets its document too.
  if (name == "build") return cli::RunBuild(args_, global_, build_, host_, console_);
  // The calls below that use args_.front() rely on this check, as their rows ask for exactly one
  // argument.
  if (auto s = cli::CheckArgCount(args_, entry.WantArgs); !s) return s;
  if (name == "list") return cli::RunList(console_);
  if (name == "validate") return cli::RunValidate(args_.front(), validate_, console_);
  if (name == "container") return cli::RunContainer(args_.front(), host_, console_);
  if (name == "cache") return cli::RunCache(args_.front(), cache_, host_, console_);
  if (name == "boot") {
    // A copy, since the script is derived from the parse and the member holds just what the
    // options wrote.
    cli::BootFlags flags = boot_;
    flags.Script = bootScript(command);
    return cli::RunBoot(args_.front(), flags, console_);
  }
  // Version is the one name in the table not tested above, so it is what remains.
  cli::RunVersion(console_);
  return Ok();
}

std::string CommandLine::usage(const CLI::App& command) {
  // The switch must be cleared again after the text is made, or later help would lack its
  // descriptions.
  formatter_->setUsageOnly(true);
  // A subcommand is given the program name as a prefix, so that its usage line reads "vantrel
  // build" and not just "build".
  std::string text = command.get_parent() == nullptr ? command.help() : command.help(kProgram);
  formatter_->setUsageOnly(false);
  return text;
}

// A command line that cannot run: its one error line, then how to call the program instead.
int CommandLine::reportUsageError(const std::string& message, const std::string& hint) {
  // The hint supplies its own line ending, so none is added here.
  fmt::print(console_.Err, "Error: {}\n{}", message, hint);
  return cli::kUsageExitStatus;
}

// One error line; the usage text only when the command line itself was wrong, not after a
// command that ran and failed.
int CommandLine::reportFailure(const Error& error, const CLI::App& command) {
  // The exit status doubles as the mark of a usage error: a command that returns kUsageExitStatus
  // gets its usage text printed, just like a failed parse.
  if (error.exitStatus() == cli::kUsageExitStatus) {
    return reportUsageError(error.message(), usage(command));
  }
  fmt::print(console_.Err, "Error: {}\n", error.message());
  return error.exitStatus();
}

// Tells a mistyped command from other parse errors. "vantrel biuld" selects nothing and leaves
// "biuld" over, so it is reported as an unknown command; a leftover that starts with a dash is an
// option and keeps CLI11's message.
int CommandLine::reportParseError(const CLI::ParseError& e) {
  const auto selected = root_.get_subcommands();
  const auto extras = root_.remaining();
  if (selected.empty() && !extras.empty() && !extras.front().starts_with('-')) {
    return reportUsageError(
        fmt::format("unknown command \"{}\" for \"{}\"", extras.front(), kProgram),
        fmt::format("Run '{} --help' for usage.\n", kProgram));
  }
  // The usage shown is that of the command the user had reached, or the root's if there was none.
  return reportUsageError(e.what(), usage(selected.empty() ? root_ : *selected.front()));
}

// Gives the exit status of the process: 0 for help, version and success, otherwise the status
// carried by the error.
int CommandLine::run(int argc, char** argv) {
  try {
    // CLI11 signals requests for help and version by exceptions derived from ParseError, so their
    // handlers must stand before the general one.
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The root passes the request on to a selected subcommand, so this one call also serves
    // "vantrel build --help".
    fmt::print(console_.Out, "{}", root_.help());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version string given to set_version_flag().
    fmt::print(console_.Out, "{}\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return reportParseError(e);
  }
  const auto selected = root_.get_subcommands();
  // No command at all is not an error: the help is printed and the status is 0.
  if (selected.empty()) {
    fmt::print(console_.Out, "{}", root_.help());
    return 0;
  }
  if (auto s = dispatch(*selected.front()); !s) return reportFailure(s.error(), *selected.front());
  return 0;
}

}  // namespace

// The outermost layer, which turns a stray exception into an error line and status 1. The
// CommandLine is built inside the try block because declaring the options can throw too.
int RunVantrel(int argc, char** argv, Host& host, std::FILE* out, std::FILE* err) {
  try {
    CommandLine commandLine(host, Console{out, err});
    return commandLine.run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; a failed write to a closed output is the likely case.
    std::fprintf(err, "Error: %s\n", e.what());
    return 1;
  }
}

// The form for normal use, with the process's own streams; the other one lets a caller supply
// both.
int RunVantrel(int argc, char** argv, Host& host) {
  return RunVantrel(argc, argv, host, stdout, stderr);
}

}  // namespace vantrel
