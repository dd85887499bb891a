#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Booting a disk image in QEMU to prove that it boots: the serial console is shown and watched
// for the texts a person would wait for.
namespace vantrel::vm {

inline constexpr const char* kQemu = "qemu-system-x86_64";
inline constexpr const char* kDefaultExpect = "login:";
inline constexpr std::chrono::seconds kDefaultTimeout{300};

// One step of a console script: wait until a text appears, or type a line (the text and Enter).
struct ConsoleStep {
  enum class Kind { Expect, Send };
  Kind Action;
  std::string Text;
  friend bool operator==(const ConsoleStep&, const ConsoleStep&) = default;
};

// How the virtual CPU runs: with the host's KVM, or emulated in software.
enum class Accel { Kvm, Tcg };

// The UEFI firmware: its code (read-only) and the template of its variable store.
struct Firmware {
  std::filesystem::path Code;
  std::filesystem::path Vars;
};

// Debian's OVMF build, 4 MiB flash layout first; nothing when it is not installed.
std::optional<Firmware> FindOvmf(const std::filesystem::path& dir = "/usr/share/OVMF");

// The disk's format as QEMU names it, from the file's first bytes: qcow2, vmdk, vdi or raw.
Result<std::string> DiskFormat(const std::filesystem::path& image);

struct BootOptions {
  std::filesystem::path Image;
  bool Uefi = false;
  std::chrono::seconds Timeout = kDefaultTimeout;
  // Empty: wait for kDefaultExpect.
  std::vector<ConsoleStep> Script;
  int MemoryMiB = 1024;
  int Cpus = 2;
};

// QEMU's arguments (program name excluded) for a boot: the disk as a snapshot that is never
// written back, no network device, the serial console on standard input and output, no
// display. `vars` is the private copy of the UEFI variable store (unused for BIOS).
std::vector<std::string> QemuArgs(const BootOptions& options, Accel accel,
                                  const std::string& diskFormat, const Firmware* firmware,
                                  const std::filesystem::path& vars);

// Whether KVM really runs guest code here: a tiny firmware that has to reach long mode is run
// under `accel` with a short time limit. Without a usable /dev/kvm, KVM is not tried.
// A working KVM finishes in a tenth of a second; a broken one never does.
bool AccelWorks(Accel accel, std::chrono::milliseconds limit = std::chrono::seconds(2));

// How a boot ended when it did not reach the end of its script.
struct BootFailure {
  std::string Message;
  int Signal = 0;  // the signal that interrupted us, 0 otherwise
};

// Boots the image: the console goes to `console` as it comes, vantrel's own lines to `status`.
// Succeeds once every step of the script is done; fails on timeout, a kernel panic, QEMU ending
// or not starting, or an interrupting signal. QEMU is always stopped before this returns.
tl::expected<void, BootFailure> Boot(const BootOptions& options, std::FILE* console,
                                     std::FILE* status);

// Console output arriving in pieces, as text: carriage returns and terminal escape sequences
// are dropped, so a text split by a redraw or coloured by the guest still matches.
class ConsoleText {
 public:
  void feed(std::string_view chunk);
  // Whether `needle` has appeared since the last match; on a match, what came up to its end is
  // forgotten, so the next needle must come after it.
  bool consume(std::string_view needle);
  // Whether `needle` appeared anywhere in the last few KiB, matched or not.
  bool recently(std::string_view needle) const;

 private:
  std::string unmatched_;
  std::string recent_;
  std::string escape_;  // an escape sequence cut off at the end of the last piece
};

}  // namespace vantrel::vm
