/*
 * Checks the users stage by what it leaves behind: the commands handed to the fixture's host, the
 * completion marker, the log and the error text. A test builds an options map, passes it to run()
 * and then reads those records. The host keeps its record across runs until clear(), so expected
 * command lists and counts cover everything since the start of the test or the last clear().
 * Passwords may appear in a command's input but not in the log.
 */
#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;
using testing::Not;

// --- users -------------------------------------------------------------------------------

TEST_F(StageTest, UsersWithoutAccountsStillLeaveTheMarker) {
  // Four shapes that hold no account. In the last, alice sits directly below the outer "users" key
  // instead of in the inner "users" map, so she isn't read as an account.
  for (const Map& options : {Map{}, Map{{"users", nullptr}}, Map{{"users", Map{}}},
                             Map{{"users", Map{{"alice", Map{{"uid", 1001}}}}}}}) {
    ASSERT_TRUE(run(kUsers, options));
    EXPECT_EQ(marker(kUsers, "users-completed"), "users stage completed");
  }
  // The record spans the four runs above, so one check covers them all.
  EXPECT_TRUE(host_.commands().empty());
  run(kUsers, {});
  EXPECT_THAT(log_, HasSubstr("No users specified, skipping users stage"));
}

TEST_F(StageTest, UsersCreatesEachAccount) {
  test::Write(root_ / "etc/group", "root:x:0:\nalice:x:1001:\n");
  const std::string password = "Tr0ub4dor&3";
  // The inner key is written "Users" and still matches, so case doesn't matter there. For bob the
  // "shell" value wins over "default_shell".
  ASSERT_TRUE(run(
      kUsers,
      {{"users",
        Map{{"Users", Map{{"alice", Map{{"uid", 1001},
                                        {"gid", 1001},
                                        {"groups", List{"sudo", "audio"}},
                                        {"password", password},
                                        {"comment", "Alice A."}}},
                          {"bob", Map{{"shell", "/bin/zsh"}, {"default_shell", "ignored"}}}}}}}}));
  // useradd has to come first, since usermod and chpasswd work on an existing account. Bob gives
  // no ids, so --uid and --gid are left out, while an absent comment is passed as an empty
  // argument.
  EXPECT_EQ(
      host_.argvs(),
      (std::vector<Argv>{
          inSandbox({"useradd", "--create-home", "--shell", "/bin/bash", "--uid", "1001", "--gid",
                     "1001", "--comment", "Alice A.", "alice"}),
          inSandbox({"usermod", "--append", "--groups", "sudo,audio", "alice"}),
          inSandbox({"chpasswd"}),
          inSandbox({"useradd", "--create-home", "--shell", "/bin/zsh", "--comment", "", "bob"})}));
  // The password travels on standard input, because arguments are visible in the process list.
  EXPECT_EQ(host_.commands().at(2).Input, "alice:" + password + "\n");
  EXPECT_THAT(log_, HasSubstr("Creating user alice with UID: 1001, GID: 1001"));
  // An id that isn't given is logged as 0, though useradd gets no --uid and picks one itself.
  EXPECT_THAT(log_, HasSubstr("Creating user bob with UID: 0, GID: 0"));
  EXPECT_THAT(log_, Not(HasSubstr(password)));
  EXPECT_EQ(marker(kUsers, "users-completed"), "users stage completed");
}

TEST_F(StageTest, UsersFailureNamesTheAccountAndNeverThePassword) {
  const std::string password = "hunter2-secret";
  // The failure is tied to this exact argument list, so alice's useradd succeeds and only bob's
  // exits with 9.
  host_.fail(
      inSandbox({"useradd", "--create-home", "--shell", "/bin/bash", "--comment", "", "bob"}), 9);
  auto s = run(kUsers, {{"users", Map{{"users", Map{{"alice", Map{{"password", password}}},
                                                    {"bob", Map{{"password", password}}}}}}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create user bob: useradd failed: exit status 9");
  EXPECT_EQ(host_.commands().size(), 3u);  // alice stays created, bob's password is not set
  EXPECT_TRUE(stageDirEmpty(kUsers));
  EXPECT_THAT(log_, Not(HasSubstr(password)));

  host_.clear();
  // A password of the wrong type is reported by its path and kind, without the value 42.
  auto typed = run(kUsers, {{"users", Map{{"users", Map{{"carol", Map{{"password", 42}}}}}}}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "failed to parse users options: users.users.carol.password: expected text, got a "
            "number");
}

TEST_F(StageTest, UsersDocumentErrors) {
  struct Case {
    Value Users;
    std::string Message;
  };
  // The cases stop at different steps: parsing, marshalling (NaN gets this error, not the
  // whole-number one) and account creation. A name such as "-alice" would be read by useradd as an
  // option.
  const std::vector<Case> cases = {
      {Value("alice"), "failed to parse users options: users: expected a map, got text"},
      {Value(Map{{"users", Map{{"alice", Map{{"uid", "1001"}}}}}}),
       "failed to parse users options: users.users.alice.uid: expected a whole number, got text"},
      {Value(Map{{"users", Map{{"alice", Map{{"uid", 1.5}}}}}}),
       "failed to parse users options: users.users.alice.uid: expected a whole number, got a "
       "fractional number"},
      {Value(Map{{"users", Map{{"alice", Map{{"gid", std::nan("")}}}}}}),
       "failed to marshal users data: unsupported value: NaN"},
      {Value(Map{{"users", Map{{"-alice", Map{}}}}}),
       "failed to create user -alice: invalid user name \"-alice\": a user name must not begin "
       "with \"-\""},
  };
  for (const auto& c : cases) {
    auto s = run(kUsers, {{"users", c.Users}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Message);
    EXPECT_TRUE(stageDirEmpty(kUsers));
  }
  EXPECT_TRUE(host_.commands().empty());
}

}  // namespace
}  // namespace vantrel::test
