#include <gtest/gtest.h>

#include "builder/builder.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace {

// The recipe check accepts exactly the stage types that the build can run.
TEST(StageTable, HasAHandlerForEveryDeclaredStage) {
  for (const StageDecl& decl : StageDecls()) {
    const StageKind* kind = FindStageKind(decl.Type);
    ASSERT_NE(kind, nullptr) << decl.Type;
    EXPECT_EQ(kind->type, decl.Type);
    EXPECT_NE(kind->handler, nullptr) << decl.Type;
  }
}

}  // namespace
}  // namespace vantrel
