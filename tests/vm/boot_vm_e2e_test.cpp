#include <gtest/gtest.h>

#include <chrono>

#include "base/host.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel::vm {
namespace {

// The probe firmware has to reach long mode; software emulation always gets there, so a probe
// that fails under it would wrongly take every working KVM for a broken one.
TEST(KvmProbe, TheFirmwareReachesLongModeUnderSoftwareEmulation) {
  if (!FindOnPath(kQemu)) GTEST_SKIP() << kQemu << " is not installed";
  EXPECT_TRUE(AccelWorks(Accel::Tcg));
}

TEST(KvmProbe, AnswersWithinItsLimitWhateverKvmDoesHere) {
  if (!FindOnPath(kQemu)) GTEST_SKIP() << kQemu << " is not installed";
  const auto start = std::chrono::steady_clock::now();
  (void)AccelWorks(Accel::Kvm, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
}  // namespace vantrel::vm
