#pragma once

// The recording Host lives with the other test helpers; this name stays until every test
// includes it as "support/fake_host.hpp".
#include "support/fake_host.hpp"
