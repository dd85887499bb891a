#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/host.hpp"

namespace vantrel::disk {

// The failure of a host program as a message that carries what it said: "<program>: exit
// status N: <last lines of its output>".
Error ChildFailure(std::string_view program, const Outcome& outcome);

// Runs `command` with its output captured; a failure reads "<context>: <ChildFailure>".
Status RunChecked(Host& host, const Command& command, std::string_view context);

// A command of `program` with `args`, output captured together for the failure message.
Command Captured(std::string program, std::vector<std::string> args);

}  // namespace vantrel::disk
