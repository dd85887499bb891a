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

Outcome Host::sudo(std::string program, std::vector<std::string> args, OutputMode output) {
  args.insert(args.begin(), std::move(program));
  return run("sudo", std::move(args), output);
}

}  // namespace vantrel
