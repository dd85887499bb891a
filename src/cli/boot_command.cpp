#include <sys/stat.h>

#include <cerrno>

#include "cli/commands.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel::cli {

Status RunBoot(const std::string& image, const BootFlags& flags, const Console& console) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) {
    return fail(Error::system(fmt::format("cannot boot {}", image), errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("cannot boot {}: not a regular file", image);
  if (flags.timeoutSeconds <= 0) {
    return fail("invalid timeout {}: it must be a whole number of seconds above 0",
                flags.timeoutSeconds);
  }
  vm::BootOptions options;
  options.image = image;
  options.uefi = flags.uefi;
  options.timeout = std::chrono::seconds(flags.timeoutSeconds);
  options.script = flags.script;
  // The console is the guest's and goes to standard output; our own lines go beside the errors.
  auto booted = vm::Boot(options, console.out, console.err);
  if (!booted) {
    Error error(fmt::format("boot failed: {}", booted.error().message));
    // Stopped by a signal: the status says which, as a shell's does.
    if (booted.error().signal != 0) error = error.withExitStatus(128 + booted.error().signal);
    return fail(error);
  }
  return ok();
}

}  // namespace vantrel::cli
