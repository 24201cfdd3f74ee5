// Matching of templates and the sensor's own user database.
#include <cstring>

#include "sim_fixture.h"

namespace tavrik_test {
namespace {

// Exercises template comparison, live verification and the sensor's user database against the
// simulated sensor. Each test first writes the simulator's control file through Sim, naming the
// finger and optional minutiae count or capture result, then calls the API. Finger captures a
// sample with those settings, takes the template out of the library buffer and pads it to one
// TAVRIK_API_TEMPLATE_SIZE slot. The tests then pass these slots to CompareTemplates, verifyLive,
// VerifyFP and the user-database calls. Sim must be called again before each live call, because
// every live operation reads whatever finger the control file names at that moment.
class MatchFixture : public SimSensorTest {
 protected:
  // Rewrites the control file for this capture, so any finger set earlier is replaced; every later
  // live call sees this finger until Sim is called again.
  std::vector<uint8_t> Finger(int finger, int minutiae = 40) {
    Sim("finger: " + std::to_string(finger) + "\nminutiae: " + std::to_string(minutiae) + "\n");
    int q = 0, s = 0;
    // The capture must succeed. q and s receive output values that no test here checks.
    EXPECT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
    // TakeTemplate copies the library's buffer and frees it, so the next capture starts with
    // nothing held.
    std::vector<uint8_t> tmpl = TakeTemplate();
    tmpl.resize(TAVRIK_API_TEMPLATE_SIZE, 0);  // a 1024-byte slot as callers keep them
    return tmpl;
  }
};

TEST_F(MatchFixture, TemplatesMatchThemselvesAndOtherCapturesOfTheSameFingerOnly) {
  // a2 is the same finger as a1 with 55 minutiae instead of 40, so its bytes differ (checked next)
  // while it should still match a1.
  std::vector<uint8_t> a1 = Finger(1), a2 = Finger(1, 55), b = Finger(2), c = Finger(3, 30);
  EXPECT_NE(a1, a2);
  int matched = -1;
  // The arguments are the search list, the reference, the number of slots in the list and the
  // result flag. A match returns 0 and sets matched to 1.
  EXPECT_EQ(0, CompareTemplates(a1.data(), a1.data(), 1, &matched));
  EXPECT_EQ(1, matched);
  EXPECT_EQ(0, CompareTemplates(a2.data(), a1.data(), 1, &matched));
  EXPECT_EQ(1, matched);
  // A different finger returns nonzero and resets matched to 0, even though the previous call left
  // it at 1.
  EXPECT_NE(0, CompareTemplates(b.data(), a1.data(), 1, &matched));
  EXPECT_EQ(0, matched);
  // Neither template is finger 1: finger 3 against finger 2 also fails.
  EXPECT_NE(0, CompareTemplates(c.data(), b.data(), 1, &matched));
  EXPECT_EQ(0, matched);

  // Several search templates: one of them matching is a match.
  std::vector<uint8_t> search = b;
  // The list is two 1024-byte slots back to back, b then a2, 2048 bytes in all; the count of 2
  // makes the compare read past b into a2.
  search.insert(search.end(), a2.begin(), a2.end());
  EXPECT_EQ(0, CompareTemplates(search.data(), a1.data(), 2, &matched));
  EXPECT_EQ(1, matched);
}

TEST_F(MatchFixture, CompareWithoutSearchTemplatesReportsABadParameter) {
  std::vector<uint8_t> a = Finger(1);
  int matched = -1;
  ::testing::internal::CaptureStdout();
  // A count of 0 returns -5, prints a message with no trailing newline and still clears matched.
  int rc = CompareTemplates(a.data(), a.data(), 0, &matched);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(-5, rc);
  EXPECT_EQ(0, matched);
  EXPECT_EQ("\n tavrk bad parameter", out);

  ::testing::internal::CaptureStdout();
  // A null search list fails with a different message, also printed without a newline.
  rc = CompareTemplates(nullptr, a.data(), 1, &matched);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(0, rc);
  EXPECT_EQ("Put Template failed for search template list", out);
}

TEST_F(MatchFixture, LiveVerificationFollowsTheFingerOnTheSensor) {
  std::vector<uint8_t> a = Finger(4);
  Sim("finger: 4\n");
  // verifyLive captures a fresh sample of the finger the control file names and compares it with
  // a; the same finger returns 0.
  EXPECT_EQ(0, verifyLive(0, a.data(), TAVRIK_API_TEMPLATE_SIZE));
  Sim("finger: 5\n");
  // Another finger on the sensor gives -8, the no-match result.
  EXPECT_EQ(-8, verifyLive(0, a.data(), TAVRIK_API_TEMPLATE_SIZE));
  Sim("finger: 4\ncapture_result: -19\n");
  // A failing capture passes its own code, -19, straight through instead of a comparison result.
  EXPECT_EQ(-19, verifyLive(0, a.data(), TAVRIK_API_TEMPLATE_SIZE));
}

TEST_F(MatchFixture, UserDatabaseEnrolsIdentifiesAndDeletes) {
  std::vector<uint8_t> alice = Finger(10), bob = Finger(11), stranger = Finger(12);

  ::testing::internal::CaptureStdout();
  // Before any user is added there is no database, so DeleteAll prints this message and fails.
  int rc = DeleteAll();
  EXPECT_EQ("\n\nError in finding base", ::testing::internal::GetCapturedStdout());
  EXPECT_NE(0, rc);

  ::testing::internal::CaptureStdout();
  // The first AddUser creates the database and says so; the second prints nothing.
  ASSERT_EQ(0, AddUser("alice", "Alice", "Smith", alice.data(), TAVRIK_API_TEMPLATE_SIZE));
  EXPECT_EQ("\n\nDatabase Created", ::testing::internal::GetCapturedStdout());
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(0, AddUser("bob", "Bob", "Jones", bob.data(), TAVRIK_API_TEMPLATE_SIZE));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

  // With an id, VerifyFP checks only that user's record.
  EXPECT_EQ(0, VerifyFP("alice", TAVRIK_API_TEMPLATE_SIZE, alice.data()));
  // An empty id searches every enrolled user.
  EXPECT_EQ(0, VerifyFP("", TAVRIK_API_TEMPLATE_SIZE, bob.data()));
  // Alice's template against Bob's record does not match.
  EXPECT_NE(0, VerifyFP("bob", TAVRIK_API_TEMPLATE_SIZE, alice.data()));
  // A null id also searches all users; an unenrolled finger gives -8.
  EXPECT_EQ(-8, VerifyFP(nullptr, TAVRIK_API_TEMPLATE_SIZE, stranger.data()));

  Sim("finger: 11\n");
  char id[TAVRIK_API_USER_FIELD_SIZE] = {}, first[TAVRIK_API_USER_FIELD_SIZE] = {},
       last[TAVRIK_API_USER_FIELD_SIZE] = {};
  // GetIdentification identifies the live finger and fills the three buffers with the matching
  // user's id and names.
  ASSERT_EQ(0, GetIdentification(id, first, last, 0));
  EXPECT_STREQ("bob", id);
  EXPECT_STREQ("Bob", first);
  EXPECT_STREQ("Jones", last);
  Sim("finger: 12\n");
  EXPECT_EQ(-8, GetIdentification(id, first, last, 0));

  EXPECT_EQ(0, DeleteUser("bob"));
  // The second delete of the same user fails because the record is already gone.
  EXPECT_NE(0, DeleteUser("bob"));
  EXPECT_EQ(-8, VerifyFP("", TAVRIK_API_TEMPLATE_SIZE, bob.data()));
  // DeleteAll now succeeds because the database exists, and afterwards even Alice is not found.
  EXPECT_EQ(0, DeleteAll());
  EXPECT_EQ(-8, VerifyFP("", TAVRIK_API_TEMPLATE_SIZE, alice.data()));
}

TEST_F(MatchFixture, LongIdentifiersAreCutTo19Characters) {
  std::vector<uint8_t> a = Finger(20);
  const std::string longId(30, 'i');
  // The 30-character id is stored cut to its first 19 characters.
  ASSERT_EQ(0, AddUser(longId.c_str(), "F", "L", a.data(), TAVRIK_API_TEMPLATE_SIZE));
  Sim("finger: 20\n");
  char id[TAVRIK_API_USER_FIELD_SIZE] = {}, first[TAVRIK_API_USER_FIELD_SIZE] = {},
       last[TAVRIK_API_USER_FIELD_SIZE] = {};
  ASSERT_EQ(0, GetIdentification(id, first, last, 0));
  EXPECT_EQ(longId.substr(0, 19), std::string(id));
  // Verifying with the full 30-character id still finds the user stored under the shortened id.
  EXPECT_EQ(0, VerifyFP(longId.c_str(), TAVRIK_API_TEMPLATE_SIZE, a.data()));
}

}  // namespace
}  // namespace tavrik_test
