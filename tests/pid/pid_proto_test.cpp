// Filling rules of the protocol-buffer Pid and the registration of both schemas.
#include "pid/pid_proto.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "pid/auth.pb.h"

namespace tavrik::pid {
namespace {

// Sets only ts and ver, so each test switches on just the part it checks.
PidValues base() {
  PidValues v;
  v.ts = "2024-03-05T14:07:09";
  v.ver = "2.0";
  return v;
}

// Serializes and parses back with the generated class. Failures are recorded, but the message is
// still returned.
authpb::Pid roundTrip(const PidValues& v) {
  std::string bytes;
  EXPECT_TRUE(serializePidProto(v, &bytes));
  authpb::Pid msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  return msg;
}

TEST(PidProtoTest, RequiredFieldsAndEmptyBios) {
  PidValues v = base();
  v.withBios = true;
  v.dih = "DIH";
  authpb::Pid msg = roundTrip(v);
  EXPECT_EQ("2.0", msg.ver());
  EXPECT_EQ("2024-03-05T14:07:09", msg.ts());
  EXPECT_TRUE(msg.has_wadh());  // required: set even when empty
  EXPECT_EQ("", msg.wadh());
  ASSERT_TRUE(msg.has_bios());
  EXPECT_EQ("DIH", msg.bios().dih());
  EXPECT_EQ(0, msg.bios().bio_size());
  EXPECT_FALSE(msg.has_demo());
  EXPECT_FALSE(msg.has_pv());
}

// Exact upper-case names map to 3–12. Everything else, including lower case, iris and empty, maps
// to 13, the same as UNKNOWN. The content "\x00\xff" shows raw bytes with a NUL are kept as is.
TEST(PidProtoTest, PositionsTypesAndRawContent) {
  const struct {
    const char* posh;
    int value;
  } cases[] = {{"LEFT_INDEX", 3},   {"LEFT_LITTLE", 4},
               {"LEFT_MIDDLE", 5},  {"LEFT_RING", 6},
               {"LEFT_THUMB", 7},   {"RIGHT_INDEX", 8},
               {"RIGHT_LITTLE", 9}, {"RIGHT_MIDDLE", 10},
               {"RIGHT_RING", 11},  {"RIGHT_THUMB", 12},
               {"UNKNOWN", 13},     {"LEFT_IRIS", 13},
               {"right_thumb", 13}, {"", 13}};
  PidValues v = base();
  v.withBios = true;
  for (const auto& c : cases) v.bios.push_back({"FMR", c.posh, std::string("\x00\xff", 2), "bs"});
  // A trailing FIR bio checks that type and bs are set per element.
  v.bios.push_back({"FIR", "UNKNOWN", "x", "bs2"});
  authpb::Pid msg = roundTrip(v);
  ASSERT_EQ(static_cast<int>(std::size(cases)) + 1, msg.bios().bio_size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].value, msg.bios().bio(i).posh()) << cases[i].posh;
    EXPECT_EQ(authpb::FMR, msg.bios().bio(i).type());
    EXPECT_EQ(std::string("\x00\xff", 2), msg.bios().bio(i).content());
  }
  EXPECT_EQ(authpb::FIR, msg.bios().bio(std::size(cases)).type());
  EXPECT_EQ("bs2", msg.bios().bio(std::size(cases)).bs());
}

// Only the listed two-digit strings set lang. "03", one- or three-digit forms and empty leave it
// unset, so "6" does not equal "06".
TEST(PidProtoTest, LangCodes) {
  const struct {
    const char* lang;
    int value;  // 0: unset
  } cases[] = {{"01", 1},  {"02", 2},  {"05", 5},  {"06", 6},  {"07", 7},  {"11", 11},
               {"12", 12}, {"13", 13}, {"15", 15}, {"16", 16}, {"20", 20}, {"21", 21},
               {"22", 22}, {"03", 0},  {"0", 0},   {"6", 0},   {"061", 0}, {"", 0}};
  for (const auto& c : cases) {
    PidValues v = base();
    v.withDemo = true;
    v.demo.lang = c.lang;
    authpb::Pid msg = roundTrip(v);
    ASSERT_TRUE(msg.has_demo()) << c.lang;
    EXPECT_EQ(c.value != 0, msg.demo().has_lang()) << c.lang;
    if (c.value != 0) {
      EXPECT_EQ(c.value, msg.demo().lang()) << c.lang;
    }
  }
}

// Gender M/F/T maps to 2/1/3 and dobt V/D/A to 1/2/3; other letters stay unset. Dob accepts
// "YYYY-MM-DD", "YYYYMMDD", "YYYY" and "YYYY-MM", writing month and day only when given.
TEST(PidProtoTest, PiLettersAndDob) {
  const struct {
    char gender, dobt;
    const char* dob;
    int genderValue, dobtValue;  // 0: unset
    int year, month, day;        // -1: unset
  } cases[] = {
      {'M', 'V', "1990-01-02", 2, 1, 1990, 1, 2},
      {'F', 'D', "19900102", 1, 2, 1990, 1, 2},
      {'T', 'A', "1985", 3, 3, 1985, -1, -1},
      {'X', 'Q', "1985-07", 0, 0, 1985, 7, -1},
      {0, 0, "", 0, 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    PidValues v = base();
    v.withDemo = true;
    v.demo.pi.gender = c.gender;
    v.demo.pi.dobt = c.dobt;
    v.demo.pi.dob = c.dob;
    v.demo.pi.name = "N";
    authpb::Pid msg = roundTrip(v);
    const authpb::Pi& pi = msg.demo().pi();
    EXPECT_EQ(c.genderValue != 0, pi.has_gender()) << c.dob;
    if (c.genderValue) {
      EXPECT_EQ(c.genderValue, pi.gender());
    }
    EXPECT_EQ(c.dobtValue != 0, pi.has_dobt()) << c.dob;
    if (c.dobtValue) {
      EXPECT_EQ(c.dobtValue, pi.dobt());
    }
    EXPECT_EQ(c.year != -1, pi.has_dob()) << c.dob;
    if (c.year != -1) {
      EXPECT_EQ(c.year, pi.dob().year());
    }
    EXPECT_EQ(c.month != -1, pi.dob().has_month()) << c.dob;
    if (c.month != -1) {
      EXPECT_EQ(c.month, pi.dob().month());
    }
    EXPECT_EQ(c.day != -1, pi.dob().has_day()) << c.dob;
    if (c.day != -1) {
      EXPECT_EQ(c.day, pi.dob().day());
    }
  }
}

TEST(PidProtoTest, DemoPresenceMatchesTheXmlForm) {
  PidValues v = base();
  v.withDemo = true;
  v.withPv = true;
  v.otp = "123456";
  v.demo.pi.ms = 'P';
  v.demo.pi.lname = "L";  // dropped without lang
  v.demo.pi.lmv = 4;
  v.demo.pi.age = 40;
  v.demo.pi.phone = "99";
  v.demo.pi.email = "e@x";
  v.demo.pa.country = "IN";  // country alone writes no Pa
  v.demo.pfa = {'P', 0, "addr", "laddr", 9};
  authpb::Pid msg = roundTrip(v);
  const authpb::Demo& d = msg.demo();
  EXPECT_EQ(authpb::P, d.pi().ms());
  // mv is written as 0 even though the test never sets it.
  EXPECT_TRUE(d.pi().has_mv());
  EXPECT_EQ(0, d.pi().mv());
  EXPECT_FALSE(d.pi().has_lname());
  EXPECT_FALSE(d.pi().has_lmv());
  EXPECT_FALSE(d.pi().has_name());
  EXPECT_EQ(40, d.pi().age());
  EXPECT_EQ("99", d.pi().phone());
  EXPECT_EQ("e@x", d.pi().email());
  EXPECT_FALSE(d.has_pa());
  ASSERT_TRUE(d.has_pfa());
  EXPECT_EQ(authpb::P, d.pfa().ms());
  EXPECT_EQ("addr", d.pfa().av());
  // Without lang, the local-language lav and lmv are dropped, as are lname and lmv on Pi.
  EXPECT_FALSE(d.pfa().has_lav());
  EXPECT_FALSE(d.pfa().has_lmv());
  EXPECT_EQ("123456", msg.pv().otp());
  EXPECT_FALSE(msg.pv().has_pin());

  v.demo.lang = "06";
  v.demo.pa.vtc = "V";
  msg = roundTrip(v);
  EXPECT_EQ("L", msg.demo().pi().lname());
  EXPECT_EQ(4, msg.demo().pi().lmv());
  ASSERT_TRUE(msg.demo().has_pa());
  EXPECT_EQ(authpb::E, msg.demo().pa().ms());
  EXPECT_EQ("V", msg.demo().pa().vtc());
  EXPECT_FALSE(msg.demo().pa().has_country());
  // Once Pa has content, Pfa is left out; the two are not written together.
  EXPECT_FALSE(msg.demo().has_pfa());
}

TEST(PidProtoTest, BothSchemasRegistered) {
  // After registration the generated pool must resolve both messages by their full names.
  ASSERT_EQ(0, registerPidSchemas());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* rbd =
      pool->FindMessageTypeByName("in.gov.uidai.authentication.uid_bfd_request_data.protobuf.Rbd");
  ASSERT_NE(nullptr, rbd);
  // This pins Rbd's field numbering: no field 3, a field 4. Pid has exactly six fields.
  EXPECT_EQ(nullptr, rbd->FindFieldByNumber(3));
  EXPECT_NE(nullptr, rbd->FindFieldByNumber(4));
  const auto* pid =
      pool->FindMessageTypeByName("in.gov.uidai.authentication.uid_auth_request_data.protobuf.Pid");
  ASSERT_NE(nullptr, pid);
  EXPECT_EQ(6, pid->field_count());
}

}  // namespace
}  // namespace tavrik::pid
