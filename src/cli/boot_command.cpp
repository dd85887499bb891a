#include <sys/stat.h>

#include <cerrno>

#include "cli/commands.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel::cli {

Status RunBoot(const std::string& image, const BootFlags& flags, const Console& console) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) {
    return Fail(Error::system(fmt::format("cannot boot {}", image), errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("cannot boot {}: not a regular file", image);
  if (flags.TimeoutSeconds <= 0) {
    return Fail("invalid timeout {}: it must be a whole number of seconds above 0",
                flags.TimeoutSeconds);
  }
  vm::BootOptions options;
  options.Image = image;
  options.Uefi = flags.Uefi;
  options.Timeout = std::chrono::seconds(flags.TimeoutSeconds);
  options.Script = flags.Script;
  // The console is the guest's and goes to standard output; our own lines go beside the errors.
  auto booted = vm::Boot(options, console.Out, console.Err);
  if (!booted) {
    Error error(fmt::format("boot failed: {}", booted.error().Message));
    // Stopped by a signal: the status says which, as a shell's does.
    if (booted.error().Signal != 0) error = error.withExitStatus(128 + booted.error().Signal);
    return Fail(error);
  }
  return Ok();
}

}  // namespace vantrel::cli
