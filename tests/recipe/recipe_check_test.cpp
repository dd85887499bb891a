/*
 * Pins down what CheckRecipe reports for a recipe: wording, severity and order of the findings.
 * Most tests are tables whose YAML fragments are completed to a full recipe, parsed, checked and
 * flattened to strings that start with "E " or "W ", then compared one by one. Later tests look at
 * the single fields of a finding, at the status built from the errors and at the recipes in the
 * source tree. The name matching behind the hints and the masking of secret values are tested
 * directly at the end.
 */
#include "recipe/recipe_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vantrel {
namespace {

using ::testing::ElementsAreArray;

// A finding as the tables write it: "E " or "W " in front of the message.
std::vector<std::string> brief(const RecipeCheck& check) {
  // Keeps level and message only; the stage number, field and hint of a finding are compared in
  // FindingsSayWhereAndWhat.
  std::vector<std::string> out;
  for (const Finding& f : check.Findings) {
    // The parentheses are needed because + binds tighter than ?:, which would otherwise add the
    // message to the "W " branch alone.
    out.push_back((f.Level == Severity::Error ? "E " : "W ") + f.Message);
  }
  return out;
}

// The findings for a recipe made of `stages` (YAML list items) and `output`.
std::vector<std::string> findingsOf(const std::string& stages,
                                    const std::string& output = "output: {formats: [raw]}\n") {
  // The parts are joined as they are, so `stages` must be indented as list items and end in a
  // newline. Passing an empty `output` leaves that section out altogether.
  const std::string yaml = "name: n\nbase-image: b\nstages:\n" + stages + output;
  auto recipe = ParseRecipe(yaml);
  EXPECT_TRUE(recipe) << recipe.error().message();
  // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, so
  // this return keeps an empty result from being dereferenced. The placeholder starts with neither
  // "E " nor "W " and so matches no expected finding.
  if (!recipe) return {"<parse failed>"};
  return brief(CheckRecipe(*recipe));
}

// One table row. `What` labels a failure, and an empty `Findings` says that the recipe must pass
// without any remark.
struct Case {
  std::string What;
  std::string Stages;
  std::vector<std::string> Findings;
};

void expectFindings(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Compares number and order as well as text, so a surplus finding fails the case just like a
    // missing one.
    EXPECT_THAT(findingsOf(c.Stages), ElementsAreArray(c.Findings));
  }
}

// An unknown key is an error whose ending depends on the match: a close key is suggested,
// otherwise the keys the stage reads are listed. An unknown stage type gets a suggestion or
// nothing, and its options are passed over, so "x" in the foo stage yields no finding. A known key
// without effect, such as "suite", is only a warning.
TEST(CheckRecipe, StageTypesAndOptionKeys) {
  // The first case has to come out empty, so its options also record the keys and value forms the
  // check accepts for each stage. Option keys are matched with their exact letter case: "Size" is
  // refused and "size" suggested.
  expectFindings({
      {"every option of every stage, as the stages expect them",
       "  - {type: org.osbuild.debian.apt, options: {packages: [a], update: true, clean: false}}\n"
       "  - type: org.osbuild.debian.sources\n"
       "    options: {mirror: m, components: [main], additional_sources: [s],"
       " apt_cacher_ng: http://127.0.0.1:3142}\n"
       "  - {type: org.osbuild.debian.users, options: {users: ~}}\n"
       "  - type: org.osbuild.debian.locale\n"
       "    options: {language: l, default_locale: d, additional_locales: [x]}\n"
       "  - {type: org.osbuild.debian.timezone, options: {timezone: UTC}}\n"
       "  - type: org.osbuild.debian.ostree\n"
       "    options: {ostree_repo: r, ostree_branch: b, ostree_ref: f, ostree_mode: archive}\n"
       "  - type: org.osbuild.debian.ostree_boot\n"
       "    options: {ostree_boot_dir: d, kernel_path: k, initrd_path: i, bootupd_enable: true,"
       " bootupd_config: c}\n"
       "  - type: org.osbuild.ostree_deploy\n"
       "    options: {ostree_repo: r, ostree_ref: f, deployment_mode: m, immutable_dirs: [/usr],"
       " mutable_dirs: [/var], bootloader: bootupd, bootloader_config: c}\n"
       "  - {type: org.osbuild.qemu, options: {formats: [raw, qcow2, vmdk, vdi], size: 1G,"
       " filename: f}}\n",
       {}},
      {"a misspelt key names the closest known one",
       "  - {type: org.osbuild.debian.apt, options: {pakages: [curl]}}\n",
       {"E stage 1 (org.osbuild.debian.apt): unknown option \"pakages\" (did you mean "
        "\"packages\"?)"}},
      {"letter case, swapped letters, the stage number counts from 1",
       "  - {type: org.osbuild.debian.locale}\n"
       "  - {type: org.osbuild.qemu, options: {Size: 1G, fromats: [raw]}}\n",
       {"E stage 2 (org.osbuild.qemu): unknown option \"Size\" (did you mean \"size\"?)",
        "E stage 2 (org.osbuild.qemu): unknown option \"fromats\" (did you mean \"formats\"?)"}},
      {"nothing close: the keys the stage reads",
       "  - {type: org.osbuild.debian.timezone, options: {zone: Europe/Berlin}}\n",
       {"E stage 1 (org.osbuild.debian.timezone): unknown option \"zone\" (this stage reads "
        "\"timezone\")"}},
      {"a key of another stage",
       "  - {type: org.osbuild.debian.ostree, options: {bootloader: bootupd}}\n",
       {"E stage 1 (org.osbuild.debian.ostree): unknown option \"bootloader\" (this stage reads "
        "\"ostree_repo\", \"ostree_branch\", \"ostree_ref\", \"ostree_mode\")"}},
      {"unknown stage types, with a hint where one is close; their options are not checked",
       "  - {type: org.osbuild.debian.foo, options: {x: 1}}\n"
       "  - {type: Org.osbuild.debian.apt}\n"
       "  - {type: org.osbuild.debian.ostree_deploy}\n"
       "  - {type: org.osbuild.debian.qemu}\n",
       {"E stage 1 (org.osbuild.debian.foo): unknown stage type",
        "E stage 2 (Org.osbuild.debian.apt): unknown stage type (did you mean "
        "\"org.osbuild.debian.apt\"?)",
        "E stage 3 (org.osbuild.debian.ostree_deploy): unknown stage type (did you mean "
        "\"org.osbuild.ostree_deploy\"?)",
        "E stage 4 (org.osbuild.debian.qemu): unknown stage type (did you mean "
        "\"org.osbuild.qemu\"?)"}},
      {"the suite of the sources stage is read by nobody",
       "  - {type: org.osbuild.debian.sources, options: {suite: bookworm}}\n",
       {"W stage 1 (org.osbuild.debian.sources): option \"suite\" has no effect: the main list "
        "always names trixie"}},
  });
}

// The stages take a value of another form as absent; the check says so and lets the build go.
TEST(CheckRecipe, OptionsOfAnotherFormAreWarnings) {
  // Findings within a stage follow the sorted keys, not the order of writing: "clean" comes before
  // "update" although the recipe has them the other way round. An unquoted yes counts as text
  // here, not as a boolean. The advice to quote is given for single values such as 1024 or a date,
  // but not for a list. List items are counted from 1; a null item is reported and skipped,
  // whereas a null option is simply absent, and the empty string is valid text.
  expectFindings({
      {"a boolean written as text",
       "  - {type: org.osbuild.debian.apt, options: {packages: [a],"
       " update: \"true\", clean: yes}}\n",
       {"W stage 1 (org.osbuild.debian.apt): option \"clean\" is text, not a boolean, so it "
        "counts as absent (false)",
        "W stage 1 (org.osbuild.debian.apt): option \"update\" is text, not a boolean, so it "
        "counts as absent (false)"}},
      {"a number or a date for text",
       "  - {type: org.osbuild.qemu, options: {size: 1024}}\n"
       "  - {type: org.osbuild.debian.ostree, options: "
       "{ostree_branch: 2024-05-01, ostree_mode: [a]}}\n",
       {"W stage 1 (org.osbuild.qemu): option \"size\" is a whole number, not text, so it counts "
        "as absent (quote it to make it text)",
        "W stage 2 (org.osbuild.debian.ostree): option \"ostree_branch\" is a point in time, not "
        "text, so it counts as absent (quote it to make it text)",
        "W stage 2 (org.osbuild.debian.ostree): option \"ostree_mode\" is a list, not text, so it "
        "counts as absent"}},
      {"a single text for a list",
       "  - {type: org.osbuild.qemu, options: {formats: qcow2}}\n",
       {"W stage 1 (org.osbuild.qemu): option \"formats\" is text, not a list, so it counts as "
        "absent"}},
      {"list items that are not text",
       "  - {type: org.osbuild.debian.apt, options: "
       "{packages: [curl, 3, ~, [vim], \"\"]}}\n",
       {"W stage 1 (org.osbuild.debian.apt): item 2 of option \"packages\" is a whole number, "
        "not text, so it is skipped",
        "W stage 1 (org.osbuild.debian.apt): item 3 of option \"packages\" is null, not text, so "
        "it is skipped",
        "W stage 1 (org.osbuild.debian.apt): item 4 of option \"packages\" is a list, not text, "
        "so it is skipped"}},
      {"an option written without a value is simply absent",
       "  - {type: org.osbuild.debian.locale, options: {language: ~, additional_locales: }}\n",
       {}},
  });
}

// Values that would fail the build once it reaches them.
TEST(CheckRecipe, ValuesThatFailTheBuildAreErrors) {
  // Each bad entry of a list gets its own finding and the good ones stay silent: of qcow, raw and
  // bogus only the first and third are reported. Size suffixes are upper case, so "10g" is refused
  // where "10G" would pass.
  expectFindings({
      {"formats and size of the QEMU stage",
       "  - {type: org.osbuild.qemu, options: {formats: [qcow, raw, bogus], size: 10g}}\n",
       {"E stage 1 (org.osbuild.qemu): option \"formats\": unknown image format \"qcow\" (did you "
        "mean \"qcow2\"?)",
        "E stage 1 (org.osbuild.qemu): option \"formats\": unknown image format \"bogus\" "
        "(known: \"raw\", \"qcow2\", \"vmdk\", \"vdi\")",
        "E stage 1 (org.osbuild.qemu): option \"size\": invalid size \"10g\" (a whole number of "
        "bytes, or one followed by K, M, G or T)"}},
      {"an empty size takes the default",
       "  - {type: org.osbuild.qemu, options: {size: \"\"}}\n",
       {}},
  });
}

// The accounts are checked more strictly than the plain options: a value of the wrong form is an
// error here, not a warning, because the stage would refuse it instead of treating it as absent.
TEST(CheckRecipe, TheUsersDocument) {
  // Opens the option named users; the cases append lines indented by eight spaces. The accounts
  // themselves sit one level deeper, below a second users key, which is why the messages speak of
  // "users.users.bob".
  const std::string users = "  - type: org.osbuild.debian.users\n    options:\n      users:\n";
  // Member names ignore letter case, unlike option keys. A gid of 100.0 is accepted as whole while
  // 1.5 is not, an account without a value is allowed, and so is a null group. Group positions
  // count from 0, so the list inside [a, [b]] is groups[1]. A default in the right form only earns
  // a warning that it is not read; one in the wrong form is an error.
  expectFindings({
      {"accounts as the stage reads them, member names in any letter case",
       users + "        users:\n"
               "          alice: {password: x, Shell: /bin/sh, GROUPS: [a, ~], uid: 1000,"
               " gid: 100.0, home: /h, comment: c}\n"
               "          bob:\n",
       {}},
      {"accounts written directly below the option",
       users + "        alice: {password: x}\n",
       {"E stage 1 (org.osbuild.debian.users): unknown member \"alice\" of \"users\" (accounts go "
        "below \"users.users\")"}},
      {"members of an account that the stage would refuse or never read",
       users + "        users:\n"
               "          bob: {pasword: x, uid: \"1000\", gid: 1.5, groups: [a, [b]], shell: 7}\n",
       {"E stage 1 (org.osbuild.debian.users): \"users.users.bob.gid\" must be a whole number, "
        "not a number",
        "E stage 1 (org.osbuild.debian.users): \"users.users.bob.groups[1]\" must be text, not a "
        "list",
        "E stage 1 (org.osbuild.debian.users): unknown member \"pasword\" of \"users.users.bob\" "
        "(did you mean \"password\"?)",
        "E stage 1 (org.osbuild.debian.users): \"users.users.bob.shell\" must be text, not a "
        "whole number",
        "E stage 1 (org.osbuild.debian.users): \"users.users.bob.uid\" must be a whole number, "
        "not text"}},
      {"the users option or its accounts in another form",
       "  - {type: org.osbuild.debian.users, options: {users: [alice]}}\n"
       "  - {type: org.osbuild.debian.users, options: {users: {users: {bob: text}}}}\n"
       "  - {type: org.osbuild.debian.users, options: {users: {users: {bob: {uid: .inf}}}}}\n",
       {"E stage 1 (org.osbuild.debian.users): \"users\" must be a mapping, not a list",
        "E stage 2 (org.osbuild.debian.users): \"users.users.bob\" must be a mapping, not text",
        "E stage 3 (org.osbuild.debian.users): \"users.users.bob.uid\" is not a finite number, "
        "which the users stage cannot carry"}},
      {"defaults that no stage reads",
       users + "        DefaultShell: /bin/zsh\n"
               "        default_home: /srv\n"
               "        defaulthome: 3\n",
       {"W stage 1 (org.osbuild.debian.users): \"users.DefaultShell\" has no effect: the users "
        "stage does not read it",
        "W stage 1 (org.osbuild.debian.users): \"users.default_home\" has no effect: the users "
        "stage does not read it",
        "E stage 1 (org.osbuild.debian.users): \"users.defaulthome\" must be text, not a whole "
        "number"}},
  });
}

// The stage is the same plain QEMU stage throughout, which has no findings of its own, so every
// message comes from the output section.
TEST(CheckRecipe, TheOutputSection) {
  struct OutputCase {
    // Both the YAML under test and the label shown when the case fails.
    std::string Output;
    std::vector<std::string> Findings;
  };
  // Findings come in the order formats, size, boot, however many each of them has. An empty size
  // or boot is accepted. Letter case matters for formats, so "RAW" is an error, but the hint still
  // leads to "raw".
  const std::vector<OutputCase> cases = {
      {"output: {formats: [raw, qcow2, vmdk, vdi], size: 10G, boot: auto}\n", {}},
      {"output: {formats: [raw], size: \"\", boot: \"\"}\n", {}},
      {"output: {formats: [RAW, img], size: 1.5G, boot: efi}\n",
       {"E output.formats: unknown image format \"RAW\" (did you mean \"raw\"?)",
        "E output.formats: unknown image format \"img\" (known: \"raw\", \"qcow2\", \"vmdk\", "
        "\"vdi\")",
        "E output.size: invalid size \"1.5G\" (a whole number of bytes, or one followed by K, M, "
        "G or T)",
        "E output.boot: unknown boot choice \"efi\" (did you mean \"uefi\"?)"}},
      {"output: {formats: [raw], boot: grub}\n",
       {"E output.boot: unknown boot choice \"grub\" (known: \"auto\", \"bios\", \"uefi\", "
        "\"hybrid\", \"none\")"}},
  };
  // Runs over the choices of the code itself, so a new one is covered at once. The list of known
  // choices in the "grub" message above is spelled out and has to be extended by hand.
  for (const std::string_view boot : kBootChoices) {
    // The doubled braces are how fmt writes a literal brace; the single pair takes the boot
    // choice.
    EXPECT_THAT(findingsOf("  - {type: org.osbuild.qemu}\n",
                           fmt::format("output: {{formats: [raw], boot: {}}}\n", boot)),
                ::testing::IsEmpty())
        << boot;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Output);
    EXPECT_THAT(findingsOf("  - {type: org.osbuild.qemu}\n", c.Output),
                ElementsAreArray(c.Findings));
  }
}

// What Validate refuses is reported alone, in its own words.
TEST(CheckRecipe, ValidateComesFirstAndAlone) {
  // The second stage has no type, which Validate refuses. The unknown type of stage 1, its option
  // and the bogus format would each be worth a finding, but none of them appears beside that
  // refusal.
  EXPECT_THAT(findingsOf("  - {type: org.osbuild.debian.foo, options: {x: 1}}\n  - {}\n",
                         "output: {formats: [bogus]}\n"),
              ElementsAreArray({"E stage 1: type is required"}));
  // Leaves out the output section, so the missing format is reported and the unknown stage type is
  // not.
  EXPECT_THAT(findingsOf("  - {type: org.osbuild.debian.foo}\n", ""),
              ElementsAreArray({"E at least one output format is required"}));
}

TEST(CheckRecipe, FindingsSayWhereAndWhat) {
  // Built to give exactly three findings of different kinds: an unknown key, a known key with a
  // value of the wrong form, and a bad value outside the stages.
  auto recipe = ParseRecipe(
      "name: n\nbase-image: b\nstages:\n  - {type: org.osbuild.debian.locale}\n"
      "  - {type: org.osbuild.debian.apt, options: {pakages: [a], update: 1}}\n"
      "output: {formats: [raw], boot: efi}\n");
  ASSERT_TRUE(recipe) << recipe.error().message();
  const RecipeCheck check = CheckRecipe(*recipe);
  // Has to stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(check.Findings.size(), 3U);
  const Finding& key = check.Findings[0];
  EXPECT_EQ(key.Level, Severity::Error);
  // Stages count from 1, which leaves 0 free to mark a finding that belongs to no stage, as for
  // the boot choice below.
  EXPECT_EQ(key.Stage, 2U);
  EXPECT_EQ(key.StageType, "org.osbuild.debian.apt");
  // The path starts inside the stage, and the stage itself is told by its number and type; a
  // finding of the output section carries its full path, "output.boot".
  EXPECT_EQ(key.Field, "options.pakages");
  // Holds the bare name without the quotes and the question that the message puts around it.
  EXPECT_EQ(key.Hint, "packages");
  const Finding& form = check.Findings[1];
  EXPECT_EQ(form.Level, Severity::Warning);
  EXPECT_EQ(form.Field, "options.update");
  // Empty when there is nothing to suggest. The message itself may still give advice, such as
  // quoting a number.
  EXPECT_EQ(form.Hint, "");
  const Finding& boot = check.Findings[2];
  EXPECT_EQ(boot.Stage, 0U);
  EXPECT_EQ(boot.StageType, "");
  EXPECT_EQ(boot.Field, "output.boot");
  EXPECT_EQ(boot.Hint, "uefi");

  EXPECT_TRUE(check.hasErrors());
  // A Status that tests false is a failure. Its message joins the errors with "; " and puts the
  // stage in front of each, while the warning about "update" is left out.
  const Status s = check.errorStatus();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.apt): unknown option \"pakages\" (did you mean "
            "\"packages\"?); output.boot: unknown boot choice \"efi\" (did you mean \"uefi\"?)");

  RecipeCheck warningsOnly;
  // Reuses the real warning from above: warnings alone must neither count as errors nor turn the
  // status into a failure.
  warningsOnly.Findings.push_back(check.Findings[1]);
  EXPECT_FALSE(warningsOnly.hasErrors());
  EXPECT_TRUE(warningsOnly.errorStatus());
}

// The recipes that ship with vantrel pass the check without a word.
TEST(CheckRecipe, ExampleRecipesAreClean) {
  // The path comes from the build as a macro, so the recipes are read from the source tree
  // whatever the working directory is.
  const std::filesystem::path dir = std::filesystem::path(VANTREL_SOURCE_DIR) / "recipes";
  int seen = 0;
  // Takes every entry of the directory without looking at its name and does not descend, so a file
  // or folder put there that is not a recipe fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto recipe = LoadRecipe(entry.path());
    ASSERT_TRUE(recipe) << recipe.error().message();
    EXPECT_THAT(brief(CheckRecipe(*recipe)), ::testing::IsEmpty());
    ++seen;
  }
  // Without this an empty directory would pass, as the loop would have nothing to check.
  EXPECT_GT(seen, 0);
}

// The accepted names in the table are one step away, where a step is a letter added, dropped or
// swapped with its neighbour, or differ in letter case alone. An empty result means that no key is
// near enough to suggest.
TEST(ClosestName, TakesTheNearestWithinReach) {
  const std::vector<std::string_view> keys = {"packages", "update", "clean", "size", "uid"};
  struct NameCase {
    std::string Given;
    std::string Want;
  };
  // "pakages" lacks one letter, and "pacakges" has two neighbours swapped. "packs" needs three
  // letters to become "packages", "upgrade" is three edits from "update", and "gd" is two from
  // "uid", so none of these gets a suggestion. The name of 100000 letters is at least 99992 edits
  // from the longest key and must also come back empty.
  const std::vector<NameCase> cases = {
      {"pakages", "packages"},
      {"PACKAGES", "packages"},
      {"pacakges", "packages"},
      {"packagess", "packages"},
      {"updte", "update"},
      {"sze", "size"},
      {"id", "uid"},
      {"packs", ""},
      {"upgrade", ""},
      {"x", ""},
      {"", ""},
      {"gd", ""},
      {std::string(100000, 'a'), ""},
  };
  for (const auto& c : cases) {
    // Shows at most 20 characters of the name, so a failure of the very long case stays readable.
    EXPECT_EQ(ClosestName(c.Given, keys), c.Want) << c.Given.substr(0, 20);
  }
  // Of two names at the same distance, the first one listed.
  EXPECT_EQ(ClosestName("gid", {"uid", "pid"}), "uid");
}

TEST(Secrets, KeysNamedLikeSecrets) {
  // The telling word may stand anywhere in the key and in any letter case: "root_password" and
  // "Tokens" both count.
  for (const char* key : {"password", "Password", "root_password", "PASSWD", "passphrase",
                          "client_secret", "api_token", "Tokens"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  // Parts of those words are not enough: "pass", "passthrough" and "tok" stay ordinary keys, so
  // their values remain visible.
  for (const char* key : {"pass", "user", "bootloader_config", "passthrough", "tok"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

TEST(Secrets, MaskedAtAnyDepthWhateverTheirForm) {
  // Puts secrets at different depths and in different forms: a text below three maps, a list
  // inside a list item, and a whole map. The null account checks that the walk copes with a
  // missing value.
  const Value options = Map{
      {"users", Map{{"users", Map{{"alice", Map{{"Password", "Sup3r-Secret-PW"}, {"uid", 1000}}},
                                  {"bob", nullptr}}}}},
      {"list", List{Map{{"token", List{"a", "b"}}}, "plain"}},
      {"secret", Map{{"inner", 1}}},
      {"size", "1G"},
  };
  // The value of a secret key is replaced whole, so neither the two tokens nor the "inner" key
  // show up. The mask has a fixed eight characters even for the 15-character password and so does
  // not give away its length. Keys print in sorted order, which is why "list" comes first although
  // "users" was written first.
  EXPECT_EQ(ToText(MaskSecrets(options)),
            "map[list:[map[token:********] plain] secret:******** size:1G "
            "users:map[users:map[alice:map[Password:******** uid:1000] bob:<nil>]]]");
}

}  // namespace
}  // namespace vantrel
