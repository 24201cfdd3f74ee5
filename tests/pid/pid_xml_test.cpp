// The XML Pid text, byte for byte: presence rules, the Pfa spacing, escaping.
#include "pid/pid_xml.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavrik::pid {
namespace {

// The Pid opening tag for demoOnly(): ts and ver in that order, then wadh written even when it is
// empty.
const char kHead[] = "<Pid ts=\"2024-03-05T14:07:09\" ver=\"2.0\" wadh=\"\">";

// Only withDemo is set, so the output holds the Demo element and nothing else inside Pid.
PidValues demoOnly() {
  PidValues v;
  v.ts = "2024-03-05T14:07:09";
  v.ver = "2.0";
  v.withDemo = true;
  return v;
}

// set changes the DemoValues of a fresh demoOnly(). demo is the exact text expected between the
// opening Pid tag and </Pid>.
struct DemoCase {
  const char* name;
  std::function<void(DemoValues*)> set;
  const char* demo;  // expected text between the Pid tags
};

// The cases assert these rules. A Demo element is written even with no values. ms is E unless it
// is P, and mv appears only with P. lname, lmv, lav and lmv of Pfa are written only with lang. Pa
// takes precedence over Pfa. Country is never written. The Pfa attributes av and lav are each
// followed by an extra space.
TEST(PidXmlTest, DemoPresenceRules) {
  const DemoCase cases[] = {
      {"lang only gives an empty Demo", [](DemoValues* d) { d->lang = "06"; },
       "<Demo lang=\"06\"></Demo>"},
      {"no values still writes the Demo tags", [](DemoValues*) {}, "<Demo></Demo>"},
      {"name alone: ms E", [](DemoValues* d) { d->pi.name = "Asha"; },
       "<Demo><Pi ms=\"E\" name=\"Asha\"/></Demo>"},
      {"ms P with mv 0 writes mv 0", [](DemoValues* d) { d->pi.ms = 'P'; },
       "<Demo><Pi ms=\"P\" mv=\"0\"/></Demo>"},
      {"ms other than P is E without mv",
       [](DemoValues* d) {
         // ms 'F' comes out as E, and mv 70 is dropped with it.
         d->pi.ms = 'F';
         d->pi.mv = 70;
       },
       "<Demo><Pi ms=\"E\"/></Demo>"},
      {"all Pi attributes in order with lang",
       [](DemoValues* d) {
         d->lang = "06";
         // Aggregate order: ms, mv, name, lname, lmv, gender, dob, dobt, age, phone, email. The
         // output follows the same order.
         d->pi = {'P', 90, "Asha", "AshaL", 80, 'F', "1990-01-02", 'V', 33, "98765", "a@b.c"};
       },
       "<Demo lang=\"06\"><Pi ms=\"P\" mv=\"90\" name=\"Asha\" lname=\"AshaL\" lmv=\"80\" "
       "gender=\"F\" dob=\"1990-01-02\" dobt=\"V\" age=\"33\" phone=\"98765\" email=\"a@b.c\"/>"
       "</Demo>"},
      {"lname and lmv dropped without lang but still make a Pi",
       [](DemoValues* d) {
         d->pi.lname = "L";
         d->pi.lmv = 5;
       },
       "<Demo><Pi ms=\"E\"/></Demo>"},
      {"Pa in order, country never written",
       [](DemoValues* d) {
         d->pa.co = "C";
         d->pa.house = "H";
         d->pa.street = "S";
         d->pa.lm = "L";
         d->pa.loc = "Lo";
         d->pa.vtc = "V";
         d->pa.subdist = "Sd";
         d->pa.dist = "D";
         d->pa.state = "St";
         d->pa.country = "IN";
         d->pa.pc = "560001";
         d->pa.po = "P";
       },
       "<Demo><Pa ms=\"E\" co=\"C\" house=\"H\" street=\"S\" lm=\"L\" loc=\"Lo\" vtc=\"V\" "
       "subdist=\"Sd\" dist=\"D\" state=\"St\" pc=\"560001\" po=\"P\"/></Demo>"},
      {"Pa wins over Pfa",
       [](DemoValues* d) {
         d->pa.vtc = "V";
         d->pfa.av = "addr";
       },
       "<Demo><Pa ms=\"E\" vtc=\"V\"/></Demo>"},
      {"Pfa with av only: space before />", [](DemoValues* d) { d->pfa.av = "addr"; },
       "<Demo><Pfa ms=\"E\" av=\"addr\" /></Demo>"},
      {"Pfa full with lang: av and lav each followed by a space",
       [](DemoValues* d) {
         d->lang = "06";
         // Aggregate order: ms, mv, av, lav, lmv.
         d->pfa = {'P', 60, "addr", "laddr", 70};
       },
       "<Demo lang=\"06\"><Pfa ms=\"P\" mv=\"60\" av=\"addr\"  lav=\"laddr\"  lmv=\"70\"/></Demo>"},
      {"Pfa lav and lmv alone without lang: an empty Pfa",
       [](DemoValues* d) {
         d->pfa.lav = "l";
         d->pfa.lmv = 3;
       },
       "<Demo><Pfa ms=\"E\"/></Demo>"},
      {"Pi and Pfa together",
       [](DemoValues* d) {
         d->pi.gender = 'M';
         d->pfa.ms = 'E';
       },
       "<Demo><Pi ms=\"E\" gender=\"M\"/><Pfa ms=\"E\"/></Demo>"},
      {"a value of three digits is written whole", [](DemoValues* d) { d->pi.age = 105; },
       "<Demo><Pi ms=\"E\" age=\"105\"/></Demo>"},
      {"a one-character value that is a lone non-ASCII byte is left out",
       [](DemoValues* d) {
         // The two-byte name is written. The single-character gender and dobt are bytes of 0x80 or
         // above, so both are left out.
         d->pi.name = "\xC3\xA9";
         d->pi.gender = '\xC3';
         d->pi.dobt = '\xA9';
       },
       "<Demo><Pi ms=\"E\" name=\"\xC3\xA9\"/></Demo>"},
  };
  // Every case starts from a fresh demoOnly(), so no value leaks from the case before.
  for (const auto& c : cases) {
    PidValues v = demoOnly();
    c.set(&v.demo);
    std::string xml;
    ASSERT_EQ(0, writePidXml(v, &xml)) << c.name;
    EXPECT_EQ(std::string(kHead) + c.demo + "</Pid>", xml) << c.name;
  }
}

// Bio content is written in base64, so bytes 01 02 03 become "AQID" and one zero byte becomes
// "AA==". Each Bio gives type, posh and bs in that order.
TEST(PidXmlTest, ChildrenOrderBiosAndPv) {
  PidValues v;
  v.ts = "2024-03-05T14:07:09";
  v.ver = "2.0";
  v.wadh = "W";
  v.withBios = true;
  v.withPv = true;
  v.dih = "DIH=";
  v.otp = "123456";
  v.bios.push_back({"FMR", "LEFT_INDEX", std::string("\x01\x02\x03", 3), "SIG1"});
  // The length argument keeps the single NUL byte. Without it the string would be empty.
  v.bios.push_back({"FMR", "UNKNOWN", std::string("\x00", 1), "SIG2"});
  std::string xml;
  ASSERT_EQ(0, writePidXml(v, &xml));
  EXPECT_EQ(
      "<Pid ts=\"2024-03-05T14:07:09\" ver=\"2.0\" wadh=\"W\"><Bios dih=\"DIH=\">"
      "<Bio type=\"FMR\" posh=\"LEFT_INDEX\" bs=\"SIG1\">AQID</Bio>"
      "<Bio type=\"FMR\" posh=\"UNKNOWN\" bs=\"SIG2\">AA==</Bio></Bios><Pv otp=\"123456\"/></Pid>",
      xml);

  // With withBios still set but no bios, an empty Bios element is written with its dih. Clearing
  // withPv drops Pv.
  v.bios.clear();
  v.withPv = false;
  ASSERT_EQ(0, writePidXml(v, &xml));
  EXPECT_EQ(
      "<Pid ts=\"2024-03-05T14:07:09\" ver=\"2.0\" wadh=\"W\"><Bios dih=\"DIH=\"></Bios></Pid>",
      xml);
}

// Even with no Pi, Pa or Pfa, the empty Demo comes before Bios and Pv.
TEST(PidXmlTest, DemoComesBeforeBiosAndPv) {
  PidValues v = demoOnly();
  v.withBios = true;
  v.withPv = true;
  v.dih = "D";
  v.otp = "1";
  std::string xml;
  ASSERT_EQ(0, writePidXml(v, &xml));
  EXPECT_EQ(std::string(kHead) + "<Demo></Demo><Bios dih=\"D\"></Bios><Pv otp=\"1\"/></Pid>", xml);
}

// Request values arrive decoded from the PidOptions XML; written raw they
// would close the attribute and inject new ones.
TEST(PidXmlTest, EscapesSpecialCharactersInEveryAttribute) {
  // Each of the five characters " < > & ' is placed in an attribute. Every one must come out as
  // its entity.
  PidValues v = demoOnly();
  v.wadh = "a\"b";
  v.withPv = true;
  v.otp = "1<2";
  v.demo.lang = "06";
  v.demo.pi.name = "A\" gender=\"F";
  v.demo.pi.email = "x&y@z";
  v.demo.pfa.av = "<'>";
  std::string xml;
  ASSERT_EQ(0, writePidXml(v, &xml));
  EXPECT_EQ(
      "<Pid ts=\"2024-03-05T14:07:09\" ver=\"2.0\" wadh=\"a&quot;b\"><Demo lang=\"06\">"
      "<Pi ms=\"E\" name=\"A&quot; gender=&quot;F\" email=\"x&amp;y@z\"/>"
      "<Pfa ms=\"E\" av=\"&lt;&apos;&gt;\" /></Demo><Pv otp=\"1&lt;2\"/></Pid>",
      xml);
  // Text with none of those characters is returned unchanged.
  EXPECT_EQ("plain text 123", escapeXmlAttribute("plain text 123"));
}

}  // namespace
}  // namespace tavrik::pid
