#include "base/host.hpp"

namespace vantrel {

std::vector<std::string> Command::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

Outcome Host::run(std::string program, std::vector<std::string> args, OutputMode output) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.output = output;
  return run(c);
}

Command Host::privileged(Command command) const {
  if (elevation_ == Elevation::Direct) return command;
  command.args.insert(command.args.begin(), std::move(command.program));
  command.program = "sudo";
  return command;
}

Outcome Host::privileged(std::string program, std::vector<std::string> args, OutputMode output) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.output = output;
  return run(privileged(std::move(c)));
}

}  // namespace vantrel
