/*
 * Makes a throwaway system account as root, runs programs under its ids and removes it again. The
 * constructor goes through make(), whose steps build on one another: tool check, sweep of
 * leftovers, directory, account, sudoers file, podman. The last two already start programs through
 * run(), so they need the ids that makeAccount() stored. A step that cannot work on this host
 * fills skip_, while one that breaks returns a reason that ends up in failure_. The destructor and
 * the sweep share removeAccount(), which works from a name and a uid alone and so also serves
 * accounts of processes that are gone.
 */
#include "support/ordinary_user.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/host.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

// Every account of ours is named so and carries this comment; nothing else is ever removed.
constexpr const char* kNamePrefix = "vt-e2e-";
constexpr const char* kComment = "vantrel test account";
constexpr const char* kSudoersDir = "/etc/sudoers.d";
// What a login gives an account when /etc/login.defs names nothing.
constexpr const char* kDefaultUserPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::int64_t kSubordinateCount = 65536;
// The floor for new ranges: on a host without subordinate ranges the first one becomes
// 100000-165535.
constexpr std::int64_t kSubordinateMin = 100000;

// The fields of each line of a colon-separated database (/etc/passwd, /etc/subuid, ...).
std::vector<std::vector<std::string>> databaseLines(const fs::path& file) {
  std::vector<std::vector<std::string>> lines;
  // A file that cannot be read counts as empty and yields no lines.
  std::istringstream in(Slurp(file).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    // getline drops an empty last field, so a ":" is added: "vt:x:1001:" becomes "vt:x:1001::" and
    // gives four fields, the last one empty. An empty line gives one empty field.
    std::istringstream parts(line + ":");
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    lines.push_back(std::move(fields));
  }
  return lines;
}

// The ranges "<start>-<end>" of `name` in a subordinate id file.
std::vector<std::string> rangesOf(const fs::path& file, const std::string& name) {
  std::vector<std::string> ranges;
  for (const auto& f : databaseLines(file)) {
    if (f.size() < 3 || f[0] != name) continue;
    const std::int64_t start = std::stoll(f[1]);
    // The files hold start and count, while usermod takes an inclusive end: 100000 with count
    // 65536 becomes "100000-165535".
    ranges.push_back(std::to_string(start) + "-" + std::to_string(start + std::stoll(f[2]) - 1));
  }
  return ranges;
}

// A start for a new range that no line of either file overlaps.
std::int64_t freeSubordinateStart() {
  // Takes the highest end found in both files, as the same range goes into each of them. With
  // 100000:65536 in one and 165536:65536 in the other the result is 231072. Gaps between ranges
  // are not used.
  std::int64_t start = kSubordinateMin;
  for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
    for (const auto& f : databaseLines(file)) {
      if (f.size() >= 3) start = std::max<std::int64_t>(start, std::stoll(f[1]) + std::stoll(f[2]));
    }
  }
  return start;
}

// Goes by the "Uid:" line of /proc/<pid>/status, which holds the real, effective, saved and
// filesystem id. One match is enough, so a process that sudo has made root in part is still found.
// A process that ends between the listing and the read has no status left and is passed over.
std::set<pid_t> processesOf(uid_t uid) {
  std::set<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(Slurp(entry.path() / "status").value_or(""));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id_of = 0; ids >> id_of;) {
        if (id_of == uid) pids.insert(static_cast<pid_t>(std::stol(id)));
      }
      break;
    }
  }
  return pids;
}

// For a process that is not our child waitpid fails and /proc decides. A zombie keeps its entry
// there until its parent reaps it, so until then it counts as running.
bool runs(pid_t pid) {
  int status = 0;
  // One that ended as a child of ours (a subreaper adopts them) is reaped here.
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  return fs::exists(fs::path("/proc") / std::to_string(pid));
}

// Ends every process of the account, by its id, and waits until they are gone. The account is
// the test's alone, so each of them was started by the test.
std::vector<std::string> endProcesses(uid_t uid) {
  std::vector<std::string> problems;
  // A process can fork between the listing and its kill, so each round lists afresh. With up to 5
  // seconds of waiting per round this takes about 15 seconds at worst.
  for (int round = 0; round < 3; ++round) {
    const std::set<pid_t> left = processesOf(uid);
    if (left.empty()) return problems;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until &&
           std::any_of(left.begin(), left.end(), runs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The kills of the third round have not been followed by a new listing yet.
  if (!processesOf(uid).empty())
    problems.push_back("processes of uid " + std::to_string(uid) + " do not end");
  return problems;
}

std::string failed(const std::string& what, const ProgramResult& r) {
  return what + ": exit " + std::to_string(r.ExitCode) + ": " + r.Err + r.Out;
}

// Everything of account `name` (uid `uid`) on the host but its directory; what could not be
// removed, as messages.
std::vector<std::string> removeAccount(const std::string& name, uid_t uid) {
  // The order matters: userdel refuses an account that still has processes, and usermod can take
  // the ranges away only while the account exists. A step that fails adds a message and the later
  // ones still run.
  std::vector<std::string> problems = endProcesses(uid);
  std::error_code ec;
  fs::remove(fs::path(kSudoersDir) / name, ec);
  std::vector<std::string> args;
  for (const auto& range : rangesOf("/etc/subuid", name))
    args.insert(args.end(), {"--del-subuids", range});
  for (const auto& range : rangesOf("/etc/subgid", name))
    args.insert(args.end(), {"--del-subgids", range});
  if (!args.empty()) {
    // Built around the collected ranges, for example "usermod --del-subuids 100000-165535
    // --del-subgids 100000-165535 <name>". Without ranges usermod is not run at all.
    args.insert(args.begin(), "usermod");
    args.push_back(name);
    if (const auto r = RunProgram(args); r.ExitCode != 0) problems.push_back(failed("usermod", r));
  }
  if (::getpwnam(name.c_str()) != nullptr) {
    // Without -r, userdel leaves the home directory alone; that is up to the caller.
    if (const auto r = RunProgram({"userdel", name}); r.ExitCode != 0) {
      problems.push_back(failed("userdel", r));
    }
  }
  // userdel usually takes the group of the same name along, so groupdel runs only when /etc/group
  // still lists it.
  for (const auto& f : databaseLines("/etc/group")) {
    if (!f.empty() && f[0] == name) {
      if (const auto r = RunProgram({"groupdel", name}); r.ExitCode != 0) {
        problems.push_back(failed("groupdel", r));
      }
    }
  }
  // What sudo and the account tools keep about an account.
  for (const fs::path& record :
       {fs::path("/run/sudo/ts") / name, fs::path("/var/lib/sudo/lectured") / name,
        fs::path("/var/mail") / name}) {
    // The error code is ignored, as a record that was never written is no problem.
    fs::remove(record, ec);
  }
  // Looks at the files themselves, whatever the tools reported.
  for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
    if (!rangesOf(file, name).empty())
      problems.push_back(std::string(file) + " still names " + name);
  }
  if (::getpwnam(name.c_str()) != nullptr) problems.push_back(name + " is still an account");
  return problems;
}

// Accounts of runs that were killed before they could remove theirs: the process named in the
// account's name is gone.
void sweepStaleAccounts() {
  for (const auto& f : databaseLines("/etc/passwd")) {
    // Prefix and comment must both match before an account is taken for one of ours. Field 2 is
    // the uid, field 4 the comment and field 5 the home directory, hence the six fields.
    if (f.size() < 6 || f[0].rfind(kNamePrefix, 0) != 0 || f[4] != kComment) continue;
    // From "vt-e2e-4242-0" this leaves "4242-0", and the part before the "-" is the process id
    // 4242.
    const std::string pid = f[0].substr(std::string(kNamePrefix).size());
    const std::string digits = pid.substr(0, pid.find('-'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 only asks whether the process exists. An error such as EPERM means that it does, so
    // ESRCH alone counts as gone. If the id has been given to another process meanwhile, the
    // account stays until a later sweep.
    if (::kill(static_cast<pid_t>(std::stol(digits)), 0) == 0 || errno != ESRCH) continue;
    (void)removeAccount(f[0], static_cast<uid_t>(std::stoul(f[2])));
    // Its directory is a test directory below /tmp holding its home.
    const fs::path dir = fs::path(f[5]).parent_path();
    // The path comes from /etc/passwd and the removal is recursive and done as root, so both the
    // parent and the name are checked: /tmp/vantrel-test-x/home leads to /tmp/vantrel-test-x, and
    // any other home stays.
    if (dir.parent_path() == "/tmp" && dir.filename().string().rfind("vantrel-test-", 0) == 0) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
}

// Looks for a line such as "ENV_PATH PATH=/usr/bin:/bin" and returns what follows "PATH="; the
// first match wins. A commented line has another first word and is passed over.
std::string loginPath() {
  std::istringstream defs(Slurp("/etc/login.defs").value_or(""));
  for (std::string line; std::getline(defs, line);) {
    std::istringstream fields(line);
    std::string key, value;
    if (fields >> key >> value && key == "ENV_PATH" && value.rfind("PATH=", 0) == 0) {
      return value.substr(5);
    }
  }
  return kDefaultUserPath;
}

}  // namespace

OrdinaryUser::OrdinaryUser() {
  static std::atomic<int> counter{0};
  // The process id tells sweepStaleAccounts() of a later run whose account this is; the counter
  // keeps several accounts of one process apart.
  name_ = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string why = make();
  if (skip_.empty() && !why.empty()) failure_ = why;
}

OrdinaryUser::~OrdinaryUser() {
  // Set as soon as useradd succeeds, so an account whose later setup failed is removed too. The
  // directory goes after it, when the account's processes have been ended and no longer write
  // there.
  if (account_) {
    for (const auto& problem : removeAccount(name_, uid_)) ADD_FAILURE() << problem;
  }
  dir_.reset();
}

// Returns the reason of a failure. When the account cannot be had here it sets skip_ and returns
// an empty string, so callers must look at both.
std::string OrdinaryUser::make() {
  if (::geteuid() != 0) {
    skip_ = "making an account needs root";
    return {};
  }
  // Checked before anything on the host is changed, so a missing tool leaves nothing to undo.
  for (const char* tool : {"useradd", "usermod", "userdel", "groupdel", "visudo", "setpriv", "sudo",
                           "newuidmap", "newgidmap", "podman"}) {
    if (!FindOnPath(tool)) {
      skip_ = std::string(tool) + " is not installed";
      return {};
    }
  }
  // Accounts this process made itself are spared, since its own id is alive.
  sweepStaleAccounts();
  // dir() and home() dereference this pointer, so it must be set before makeAccount(). On an
  // object skipped earlier it stays null, and dir(), home() and run() must not be called.
  dir_ = std::make_unique<TempDir>();
  if (std::string why = makeAccount(); !why.empty()) return why;
  if (std::string why = grantSudo(); !why.empty()) return why;
  return setUpPodman();
}

std::string OrdinaryUser::makeAccount() {
  const auto added =
      RunProgram({"useradd", "--no-create-home", "--home-dir", home().string(), "--shell",
                  "/bin/sh", "--user-group", "--comment", kComment, name_});
  if (added.ExitCode != 0) return failed("useradd", added);
  // Set before the next step that can fail, so that the destructor knows there is an account to
  // remove.
  account_ = true;
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) return "useradd made no account " + name_;
  // The entry lies in storage that a later getpwnam call may overwrite, so the ids are copied at
  // once.
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  // useradd gives a new account subordinate ranges where login.defs asks for them; else the
  // account gets them here, after every range there is.
  if (rangesOf("/etc/subuid", name_).empty() || rangesOf("/etc/subgid", name_).empty()) {
    const std::int64_t start = freeSubordinateStart();
    const std::string range =
        std::to_string(start) + "-" + std::to_string(start + kSubordinateCount - 1);
    const auto r = RunProgram({"usermod", "--add-subuids", range, "--add-subgids", range, name_});
    if (r.ExitCode != 0) return failed("usermod", r);
  }
  for (const char* sub : {"home", "home/.config/containers", "run", "tmp"}) {
    fs::create_directories(dir() / sub);
  }
  Write(home() / ".config/containers/storage.conf",
        "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (dir() / "run/containers").string() +
            "\"\ngraphroot = \"" + (dir() / "storage").string() + "\"\nrootless_storage_path = \"" +
            (dir() / "storage").string() + "\"\n");
  // No systemd session here: cgroups and events without it, image copies kept in the directory.
  Write(home() / ".config/containers/containers.conf",
        "[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
        "image_copy_tmp_dir = \"" +
            (dir() / "tmp").string() + "\"\n");
  // Root made all of the above, so ownership is handed over after the last write; a file written
  // later would stay root's.
  const auto owned = RunProgram(
      {"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_), dir().string()});
  if (owned.ExitCode != 0) return failed("chown", owned);
  // The empty name stands for the directory itself. Mode 0700 keeps other accounts out, and a
  // runtime directory is required to have it.
  for (const char* sub : {"", "home", "run", "tmp"}) {
    fs::permissions(dir() / sub, fs::perms::owner_all, fs::perm_options::replace);
  }
  return {};
}

std::string OrdinaryUser::grantSudo() {
  // Checked under a name that sudo passes over (it holds a "."), then put in place whole.
  const fs::path staged = fs::path(kSudoersDir) / ("." + name_);
  const fs::path file = fs::path(kSudoersDir) / name_;
  Write(staged, name_ + " ALL=(ALL:ALL) NOPASSWD: ALL\n");
  ::chmod(staged.c_str(), 0440);
  // A syntax error in this directory can disturb sudo for the whole host, so visudo judges the
  // file before it gets a name that sudo reads.
  const auto checked = RunProgram({"visudo", "-c", "-q", "-f", staged.string()});
  if (checked.ExitCode != 0) {
    fs::remove(staged);
    return failed("visudo -cf", checked);
  }
  // A rename within one directory is a single step: sudo sees no file or the complete one.
  if (::rename(staged.c_str(), file.c_str()) != 0) {
    fs::remove(staged);
    return "cannot put " + file.string() + " in place";
  }
  // With -n sudo fails instead of waiting for a password, so a rule that does not take effect
  // shows up here.
  const auto sudo = run({"sudo", "-n", "true"});
  if (sudo.ExitCode != 0) return failed("sudo -n true as " + name_, sudo);
  return {};
}

std::string OrdinaryUser::setUpPodman() {
  std::string out, err;
  // A refusal counts as a skip, because the host may not allow rootless containers.
  if (!podman({"info", "--format", "{{.Store.GraphDriverName}} {{.Store.GraphRoot}}"}, &out,
              &err)) {
    skip_ = "rootless podman is refused here: " + err;
    return {};
  }
  // Wrong storage is a failure, because images would then land outside the account's directory.
  // The line break is the one podman prints after the formatted text.
  const std::string want = "vfs " + (dir() / "storage").string() + "\n";
  if (out != want) return "rootless podman does not use the account's storage: " + out;
  return {};
}

std::map<std::string, std::string> OrdinaryUser::loginEnvironment() const {
  std::map<std::string, std::string> env = {
      {"HOME", home().string()}, {"USER", name_},
      {"LOGNAME", name_},        {"SHELL", "/bin/sh"},
      {"PATH", loginPath()},     {"XDG_RUNTIME_DIR", (dir() / "run").string()},
  };
  // The sanitizers of the programs under test keep their settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

ProgramResult OrdinaryUser::run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env,
                                ProgramOptions options) const {
  // setpriv changes to the account's ids and groups, which needs root, and "env -i" then drops the
  // inherited environment. The assignments follow, and the first word without "=" is the program.
  std::vector<std::string> full = {"setpriv",
                                   "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_),
                                   "--init-groups",
                                   "--",
                                   "env",
                                   "-i"};
  std::map<std::string, std::string> all = loginEnvironment();
  // Values from the caller replace those of the login, PATH and HOME included.
  for (const auto& [key, value] : env) all[key] = value;
  for (const auto& [key, value] : all) full.push_back(key + "=" + value);
  full.insert(full.end(), argv.begin(), argv.end());
  // These would reach setpriv and then be wiped by "env -i".
  options.Env.clear();
  if (options.Cwd.empty()) options.Cwd = dir();
  return RunProgram(full, options);
}

bool OrdinaryUser::podman(const std::vector<std::string>& args, std::string* out, std::string* err,
                          const ProgramOptions& options) const {
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramResult r = run(argv, {}, options);
  // Both texts are handed over on failure too, so callers can report them.
  if (out != nullptr) *out = r.Out;
  if (err != nullptr) *err = r.Err;
  return r.ExitCode == 0;
}

std::set<pid_t> OrdinaryUser::processes() const { return processesOf(uid_); }

}  // namespace vantrel::test
