#include <gtest/gtest.h>

#include <filesystem>

#include "builder/builder.hpp"
#include "recipe/stage_options.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {

// The recipe check accepts exactly the stage types that the build can run.
TEST(StageTable, HasAHandlerForEveryDeclaredStage) {
  for (const StageDecl& decl : StageDecls()) {
    const StageKind* kind = FindStageKind(decl.Type);
    ASSERT_NE(kind, nullptr) << decl.Type;
    EXPECT_EQ(kind->Type, decl.Type);
    EXPECT_NE(kind->Handler, nullptr) << decl.Type;
  }
}

// A stage that works on the root filesystem, run before there is one, fails with the error that
// says so, runs nothing and leaves no marker.
TEST(StageTable, StagesOnTheRootFilesystemNeedOne) {
  const std::vector<std::pair<std::string_view, Map>> stages = {
      {kAptStage, {{"packages", List{"vim"}}}},
      {kSourcesStage, {{"mirror", "http://mirror.example/debian"}}},
      {kUsersStage, {{"users", Map{{"users", Map{{"alice", Map{{"password", "x"}}}}}}}}},
      {kLocaleStage, {}},
      {kTimezoneStage, {}},
      {kOSTreeBootStage, {}},
      {kOSTreeDeployStage, {}},
  };
  test::TempDir tmp;
  FakeHost host;
  Recipe recipe;
  Builder builder(recipe, (tmp / "work").string(), 0, host);
  ASSERT_FALSE(builder.rootFilesystem());
  for (const auto& [type, options] : stages) {
    SCOPED_TRACE(type);
    Stage stage;
    stage.Type = std::string(type);
    stage.Options = options;
    const Status s = builder.executeStage(stage, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "rootfs not found in artifacts");
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "work/stages" / ("00-" + stage.Type)));
  }
  EXPECT_TRUE(host.commands().empty());
}

}  // namespace
}  // namespace vantrel
