/*
 * Wraps the podman command line for tests and runs a local image registry. Podman() is the one
 * path to the program, and the guards use it in their destructors, so cleanup also happens when a
 * test returns early. A test registers images with an ImageGuard through the import functions, and
 * a ContainerSweeper finds containers by a token in the image name, which UniqueName() can supply.
 * LocalRegistry takes a free port, writes its two configuration files, starts the server and waits
 * until it accepts connections.
 */
#include "support/podman_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/host.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

std::optional<std::string> PodmanUnusable() {
  // Asked once per process: the first call runs podman, later ones return the stored answer even
  // if the host has changed meanwhile.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    std::string err;
    if (!Podman({"info", "--format", "{{.Store.GraphDriverName}}"}, nullptr, &err)) {
      return "podman is missing or cannot work here: " + err;
    }
    return std::nullopt;
  }();
  return reason;
}

std::string UniqueName(const std::string& stem) {
  // The process id separates programs running side by side, the counter the calls within one:
  // "img" gives "img-4242-0", then "img-4242-1".
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool Podman(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Tests put stubs first on PATH or leave podman off it; the real one must still be found.
  ProgramOptions options;
  options.Env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  const ProgramResult r = RunProgram(argv, options);
  if (out != nullptr) *out = r.Out;
  if (err != nullptr) *err = r.Err;
  return r.ExitCode == 0;
}

ImageGuard::~ImageGuard() {
  // Newest first: a reference pulled from another is removed before its source.
  for (auto it = refs_.rbegin(); it != refs_.rend(); ++it) (void)Podman({"rmi", "-f", *it});
}

std::string ImportTarball(const fs::path& tar, const std::string& ref, ImageGuard& guard,
                          const std::vector<std::string>& changes) {
  // Registered before the import, so the reference is also cleaned up when the import fails half
  // way.
  guard.add(ref);
  std::string err;
  std::vector<std::string> args = {"import", "--change", "CMD [\"/bin/sh\"]"};
  for (const auto& change : changes) {
    args.push_back("--change");
    args.push_back(change);
  }
  args.push_back(tar.string());
  args.push_back(ref);
  if (!Podman(args, nullptr, &err)) return "podman import failed: " + err;
  return {};
}

std::string OwnImage(const std::string& ref) { return "LABEL vantrel.test-image=" + ref; }

std::string ImportRootfs(const fs::path& rootfs, const fs::path& scratch, const std::string& ref,
                         ImageGuard& guard, const std::vector<std::string>& changes) {
  // The name is fixed, so two imports at the same time need different scratch directories.
  const fs::path tar = scratch / "rootfs-image.tar";
  // Packed as an image's layer holds it: numeric owners, extended attributes and capabilities.
  const ProgramResult packed =
      RunProgram({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-C", rootfs.string(),
                  "-cf", tar.string(), "."});
  if (packed.ExitCode != 0) return "tar of the test root filesystem failed: " + packed.Err;
  std::string failure = ImportTarball(tar, ref, guard, changes);
  // Reached whether the import worked or not; the archive is not needed after it.
  fs::remove(tar);
  return failure;
}

std::vector<std::string> ContainersWithImage(const std::string& token) {
  std::string out;
  std::vector<std::string> names;
  // A failing podman gives an empty list, the same as no match.
  if (!Podman({"ps", "-a", "--format", "{{.Names}}\t{{.Image}}"}, &out)) return names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    // The search starts at the tab, so a token in the container's own name does not count. For
    // "web-7\tlocalhost/img-7-0" the token "img-7" matches and "web-7" does not.
    if (tab != std::string::npos && line.find(token, tab) != std::string::npos) {
      names.push_back(line.substr(0, tab));
    }
  }
  return names;
}

ContainerSweeper::~ContainerSweeper() {
  for (const auto& name : ContainersWithImage(token_)) (void)Podman({"rm", "-f", name});
}

// Port 0 lets the kernel choose, and getsockname tells which port it took. The socket is closed
// before returning, so another process may take the port before the caller does. Returns 0 when a
// call fails.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

// A completed connect is enough, no request is sent; it succeeds as soon as something listens on
// the port.
bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LocalRegistry::LocalRegistry(const fs::path& dir) {
  const std::string program = "/usr/bin/docker-registry";
  if (::access(program.c_str(), X_OK) != 0) {
    error_ = "docker-registry is not installed";
    return;
  }
  // Must come before the configuration is written, since address() builds on port_.
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free port on 127.0.0.1";
    return;
  }
  fs::create_directories(dir / "storage");
  const fs::path config = dir / "registry.yml";
  Write(config, "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " +
                    (dir / "storage").string() + "\nhttp:\n  addr: " + address() + "\n");
  conf_ = dir / "registries.conf";
  // No short names and no registry but ours: nothing may leave the machine.
  Write(conf_, "unqualified-search-registries = []\n\n[[registry]]\nlocation = \"" + address() +
                   "\"\ninsecure = true\n");

  Command command;
  command.Program = program;
  command.Args = {"serve", config.string()};
  command.Output = OutputMode::StdoutToFile;
  command.StdoutFile = dir / "registry.log";
  command.StderrFile = command.StdoutFile;
  auto started = ProcessHost().start(command);
  if (!started) {
    error_ = "cannot start docker-registry";
    return;
  }
  program_ = std::make_unique<StartedProgram>(std::move(*started));
  // Up to 200 tries with pauses of 50 ms, so about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    if (answers(port_)) return;
    // Without this check a server that ended at once, for example because the port was taken,
    // would use up the whole wait. Its log becomes the reason.
    if (!program_->running()) {
      program_.reset();
      error_ = "docker-registry ended at start: " + Slurp(command.StdoutFile).value_or("");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // program_ stays set here, so the destructor still stops a server that runs without answering.
  error_ = "docker-registry does not answer on " + address();
}

void LocalRegistry::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!program_) return;
  (void)program_->stop(std::chrono::seconds(5));
  program_.reset();
}

LocalRegistry::~LocalRegistry() { stop(); }

}  // namespace vantrel::test
