/*
 * Runs an apt-cacher-ng for the length of a test, with its files below one directory and its port
 * on the loopback address. The constructor reports no failure: program_ stays empty and serve
 * later says why in words. The program may not be listening yet when the constructor returns, so
 * serve has to succeed before the proxy is used.
 */
#include "support/cache_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/host.hpp"
#include "packages/package_manager.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "/usr/sbin/apt-cacher-ng";

// The proxy takes ports below 32768 only; find one that nothing listens on.
int freeLowPort() {
  // The process id picks the starting point, so that test programs running together tend to try
  // different ports: id 12345 starts at 20000 + 2345 = 22345.
  for (int port = 20000 + ::getpid() % 10000; port < 32768; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace

CacheProxy::CacheProxy(const fs::path& dir) : dir_(dir) {
  if (::access(kProgram, X_OK) != 0) return;
  port_ = freeLowPort();
  if (port_ == 0) return;
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "cache");
  fs::create_directories(dir / "log");
  std::ofstream(dir / "conf/acng.conf")
      << "CacheDir: " << (dir / "cache").string() << "\nLogDir: " << (dir / "log").string()
      << "\nBindAddress: 127.0.0.1\nPort: " << port_
      << "\nForeGround: 1\nPidFile: " << (dir / "pid").string()
      << "\nSocketPath: " << (dir / "socket").string() << "\n";
  Command command;
  command.Program = kProgram;
  command.Args = {"-c", (dir / "conf").string()};
  command.Output = OutputMode::StdoutToFile;
  command.StdoutFile = dir / "log/stdout";
  command.StderrFile = command.StdoutFile;
  if (auto started = ProcessHost().start(command)) {
    program_ = std::make_unique<StartedProgram>(std::move(*started));
  }
}

CacheProxy::~CacheProxy() {
  if (program_) (void)program_->stop(std::chrono::seconds(30));
}

std::string CacheProxy::serve(const std::string& mirror) {
  if (::access(kProgram, X_OK) != 0) return "apt-cacher-ng is not installed";
  if (!program_) return "apt-cacher-ng could not be started";
  // curl exit 7: nothing listens yet. Its upstream is the host's archive.
  const std::string release = convertToAptCacherNG(mirror, url()) + "/dists/trixie/InRelease";
  // Starting at 7 lets the loop run at least once. Only that code is retried, up to 50 times with
  // 0.1 s in between; any other failure is reported at once.
  int answer = 7;
  for (int i = 0; i < 50 && answer == 7; ++i) {
    if (i > 0) ::usleep(100000);
    answer = RunProgram({"curl", "-sf", "-o", "/dev/null", "--max-time", "30", release}).ExitCode;
  }
  if (answer == 0) return "";
  return "the proxy cannot reach the host's archive (curl exit " + std::to_string(answer) + ")";
}

std::uintmax_t CacheProxy::cachedBytes() const {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  // If the cache directory cannot be opened, ec is set, the loop does not run and the result is 0.
  for (fs::recursive_directory_iterator it(dir_ / "cache", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

}  // namespace vantrel::test
