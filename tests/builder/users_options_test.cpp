/*
 * Turns recipe values into user options in two steps: UsersToJSON writes a Value as JSON, and
 * ParseUsersOptions reads that into typed members. decode() joins the two, so a test sees one
 * result whichever step fails. The tests cover how member names are matched and merged, what null
 * and missing members leave behind, and the exact text of each refusal.
 */
#include "builder/users_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel {
namespace {

// An error of the first step is returned as it is, and the second step is then not run.
Result<UsersOptions> decode(const Value& value) {
  auto json = UsersToJSON(value);
  if (!json) return tl::unexpected(json.error());
  return ParseUsersOptions(*json);
}

// Wraps the members as the account alice under `users`, the shape a recipe gives.
Value account(Map members) { return Map{{"users", Map{{"alice", std::move(members)}}}}; }

// Members that match nothing are ignored whatever their type, so the 5 under default_shell causes
// no error. A number such as 1000.0 counts as whole because its fraction is zero.
TEST(UsersOptions, MembersMatchWithoutRegardToLetterCase) {
  auto options = decode(Map{
      {"USERS", Map{{"alice", Map{{"PassWord", "pw"},
                                  {"SHELL", "/bin/zsh"},
                                  {"Groups", List{"sudo", "audio"}},
                                  {"Uid", 1001},
                                  {"gId", 1000.0},  // a whole number written with a fraction part
                                  {"Home", "/srv/alice"},
                                  {"COMMENT", "Alice"},
                                  {"unknown", List{1, 2}}}}}},
      {"DefaultShell", "/bin/sh"},
      {"defaulthome", nullptr},
      {"default_shell", 5},  // matches no member because of the underscore
      {"other", Map{}}});
  ASSERT_TRUE(options) << options.error().message();
  ASSERT_EQ(options->Users.size(), 1u);
  const User& alice = options->Users.at("alice");
  EXPECT_EQ(alice.Password, "pw");
  EXPECT_EQ(alice.Shell, "/bin/zsh");
  EXPECT_EQ(alice.Groups, (std::vector<std::string>{"sudo", "audio"}));
  EXPECT_EQ(alice.UID, 1001);
  EXPECT_EQ(alice.GID, 1000);
  EXPECT_EQ(alice.Home, "/srv/alice");
  EXPECT_EQ(alice.Comment, "Alice");
  EXPECT_EQ(options->DefaultShell, "/bin/sh");
}

// At the top level, alice is just an unknown member, so no account comes from it.
TEST(UsersOptions, NullAndAbsentMembersLeaveTheDefaults) {
  for (const Value& value :
       {Value(nullptr), Value(Map{}), Value(Map{{"users", nullptr}}),
        Value(Map{{"alice", Map{{"uid", 5}}}})}) {  // accounts directly, without `users`
    auto options = decode(value);
    ASSERT_TRUE(options) << ToText(value);
    EXPECT_TRUE(options->Users.empty()) << ToText(value);
  }
  // A null account still makes an entry, with every member at its default. carol's value is itself
  // wrapped in `users`, which is no member of an account and is ignored.
  auto options = decode(Map{{"users", Map{{"bob", nullptr}, {"carol", account({})}}}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Users.size(), 2u);
  EXPECT_EQ(options->Users.at("bob").UID, 0);
  auto withNulls = decode(account({{"uid", nullptr}, {"groups", List{nullptr, "audio"}}}));
  ASSERT_TRUE(withNulls);
  // A null item becomes empty text and keeps its place in the list.
  EXPECT_EQ(withNulls->Users.at("alice").Groups, (std::vector<std::string>{"", "audio"}));
}

// The two maps are joined, not replaced: alice comes from Users and bob from users.
TEST(UsersOptions, MembersOfTheSameNameInOtherCaseMerge) {
  auto options = decode(
      Map{{"Users", Map{{"alice", Map{{"uid", 1}}}}}, {"users", Map{{"bob", Map{{"uid", 2}}}}}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Users.size(), 2u);
  // Of two spellings of one member, the later in key order wins.
  auto uid = decode(account({{"UID", 1}, {"uid", 2}}));
  ASSERT_TRUE(uid);
  // Capital letters sort before small ones in byte order, so UID is read first and the 2 of uid
  // replaces its 1.
  EXPECT_EQ(uid->Users.at("alice").UID, 2);
}

// 1008366383 seconds is 21:46:23 UTC; the offset of 3600 seconds moves it to 22:46:23+01:00, and
// 100000000 nanoseconds are written as .1 without trailing zeros. A zero offset is written as Z.
TEST(UsersOptions, PointsInTimeTravelAsRFC3339Text) {
  const Timestamp t{1008366383, 100000000, 3600, "+0100"};
  auto options = decode(account({{"comment", t}}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Users.at("alice").Comment, "2001-12-14T22:46:23.1+01:00");
  auto utc = decode(account({{"comment", Timestamp{0, 0, 0, "UTC"}}}));
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->Users.at("alice").Comment, "1970-01-01T00:00:00Z");
}

// One refused input with its complete message. Name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct BadCase {
  const char* Name;
  Value Input;
  const char* Message;
};

class UsersOptionsRefused : public testing::TestWithParam<BadCase> {};

// The path in the message begins with users for the whole value, so an account sits at
// users.users.alice. Members appear as the input spells them, such as defaultSHELL, and list items
// count from 0.
TEST_P(UsersOptionsRefused, NamesWhereTheWrongMemberSits) {
  auto options = decode(GetParam().Input);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message(), GetParam().Message);
}

// GidHuge is 1e19, above the largest signed 64-bit value of about 9.22e18. Year uses 253402300800,
// the first second of the year 10000 in UTC, one past the last that is allowed.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, UsersOptionsRefused,
    testing::Values(
        BadCase{"Text", Value("alice"), "users: expected a map, got text"},
        BadCase{"List", Value(List{"alice"}), "users: expected a map, got a list"},
        BadCase{"UsersList", Value(Map{{"users", List{}}}),
                "users.users: expected a map, got a list"},
        BadCase{"Entry", Value(Map{{"users", Map{{"alice", 5}}}}),
                "users.users.alice: expected a map, got a number"},
        BadCase{"UidText", account({{"uid", "1001"}}),
                "users.users.alice.uid: expected a whole number, got text"},
        BadCase{"UidFraction", account({{"uid", 1.5}}),
                "users.users.alice.uid: expected a whole number, got a fractional number"},
        BadCase{"GidHuge", account({{"gid", 1e19}}),
                "users.users.alice.gid: expected a whole number, got a number out of range"},
        BadCase{"GroupsText", account({{"groups", "wheel"}}),
                "users.users.alice.groups: expected a list of text, got text"},
        BadCase{"GroupItem", account({{"groups", List{"a", 1}}}),
                "users.users.alice.groups[1]: expected text, got a number"},
        // The password's value is never shown, whatever it is.
        BadCase{"PasswordNumber", account({{"Password", 123456}}),
                "users.users.alice.Password: expected text, got a number"},
        BadCase{"DefaultShell", Value(Map{{"defaultSHELL", true}}),
                "users.defaultSHELL: expected text, got a boolean"},
        // What JSON cannot carry fails before any reading.
        BadCase{"NaN", account({{"uid", std::nan("")}}), "unsupported value: NaN"},
        BadCase{"Infinity", account({{"comment", std::numeric_limits<double>::infinity()}}),
                "unsupported value: +Inf"},
        BadCase{"Year", account({{"comment", Timestamp{253402300800, 0, 0, "UTC"}}}),
                "point in time with year 10000 outside 0..9999"}),
    [](const auto& info) { return std::string(info.param.Name); });

// UsersToJSON checks only whether JSON can hold the value. Text in place of a uid passes it and is
// refused later by ParseUsersOptions, whereas NaN has no JSON form and fails at once.
TEST(UsersOptions, MarshalFailuresAreToldApartFromParseFailures) {
  EXPECT_FALSE(UsersToJSON(account({{"uid", std::nan("")}})));
  EXPECT_TRUE(UsersToJSON(account({{"uid", "text"}})));
}

}  // namespace
}  // namespace vantrel
