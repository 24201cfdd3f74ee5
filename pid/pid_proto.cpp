/*
 * Turns the PidValues behind the XML form into the auth Pid protocol-buffer message and its
 * serialized bytes. fillPidProto always sets ver, ts and wadh, then adds Demo, Bios and Pv
 * according to the with* flags. The Demo helpers copy only non-empty or non-zero values, so absent
 * fields stay unset. Request codes for language, finger position, match strategy, gender and dob
 * type are mapped onto the schema's enums through small tables and switches. registerPidSchemas
 * stands apart and is run at start-up to confirm both generated schema files are in the runtime's
 * pool.
 */
#include "pid/pid_proto.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>
#include <cstring>

#include "core/text_util.h"
#include "pid/auth.pb.h"
#include "pid/bfd.pb.h"

namespace tavrik::pid {
namespace {

namespace bfdpb = in::gov::uidai::authentication::uid_bfd_request_data::protobuf;

// Language codes in the order they are tried; the enum number equals the code.
const char* const kLangCodes[] = {"01", "02", "05", "06", "07", "11", "12",
                                  "13", "15", "16", "20", "21", "22"};

// Positions compared in this order; anything else is UNKNOWN.
const struct {
  const char* name;
  authpb::Position value;
} kPositions[] = {
    {"LEFT_INDEX", authpb::LEFT_INDEX},   {"LEFT_RING", authpb::LEFT_RING},
    {"LEFT_MIDDLE", authpb::LEFT_MIDDLE}, {"LEFT_THUMB", authpb::LEFT_THUMB},
    {"LEFT_LITTLE", authpb::LEFT_LITTLE}, {"RIGHT_THUMB", authpb::RIGHT_THUMB},
    {"RIGHT_INDEX", authpb::RIGHT_INDEX}, {"RIGHT_MIDDLE", authpb::RIGHT_MIDDLE},
    {"RIGHT_RING", authpb::RIGHT_RING},   {"RIGHT_LITTLE", authpb::RIGHT_LITTLE},
};

// Exact, case-sensitive match against kPositions: "LEFT_INDEX" gives LEFT_INDEX, but "left_index"
// or an empty posh gives UNKNOWN.
authpb::Position positionOf(const std::string& posh) {
  for (const auto& p : kPositions) {
    if (posh == p.name) return p.value;
  }
  return authpb::UNKNOWN;
}

// Only a complete two-digit code counts: an empty or partial code (which a
// prefix comparison would match) must not claim a local language.
bool langOf(const std::string& lang, authpb::LangCode* code) {
  for (const char* c : kLangCodes) {
    // The table text is also the enum number: "05" goes through atoi to 5. On no match *code is
    // left untouched, so callers read it only after true.
    if (lang == c) {
      *code = static_cast<authpb::LangCode>(std::atoi(c));
      return true;
    }
  }
  return false;
}

// "YYYY-MM-DD" (dashes optional); a shorter date sets the leading parts only,
// so a year alone sets `year` alone.
void fillDob(const std::string& dob, authpb::Dob* out) {
  // Dashes are dropped first, so "1990-07" becomes "199007": year from the first four digits,
  // month 7, and day left unset.
  std::string digits;
  for (char c : dob) {
    if (c != '-') digits += c;
  }
  out->set_year(leadingInt(digits.substr(0, 4)));
  if (digits.size() >= 6) out->set_month(leadingInt(digits.substr(4, 2)));
  if (digits.size() >= 8) out->set_day(leadingInt(digits.substr(6, 2)));
}

void fillPi(const DemoValues& d, authpb::Pi* pi) {
  const PiValues& p = d.pi;
  const bool lang = !d.lang.empty();
  // Any ms other than 'P', including an unset one, is sent as an exact match; mv is sent only with
  // a partial match.
  if (p.ms == 'P') {
    pi->set_ms(authpb::P);
    pi->set_mv(p.mv);
  } else {
    pi->set_ms(authpb::E);
  }
  if (!p.name.empty()) pi->set_name(p.name);
  // lname and lmv need a non-empty Demo lang, like the XML writer. The lang need not be in
  // kLangCodes, so "99" leaves Demo's lang unset yet still lets lname through.
  if (lang && !p.lname.empty()) pi->set_lname(p.lname);
  if (lang && p.lmv != 0) pi->set_lmv(p.lmv);
  switch (p.gender) {
    case 'M':
      pi->set_gender(authpb::Pi::M);
      break;
    case 'F':
      pi->set_gender(authpb::Pi::F);
      break;
    case 'T':
      pi->set_gender(authpb::Pi::T);
      break;
    // An unlisted gender letter leaves the field unset instead of failing.
    default:
      break;
  }
  if (!p.dob.empty()) fillDob(p.dob, pi->mutable_dob());
  switch (p.dobt) {
    case 'V':
      pi->set_dobt(authpb::Pi::V);
      break;
    case 'D':
      pi->set_dobt(authpb::Pi::D);
      break;
    case 'A':
      pi->set_dobt(authpb::Pi::A);
      break;
    default:
      break;
  }
  // Zero age means not given.
  if (p.age != 0) pi->set_age(p.age);
  if (!p.phone.empty()) pi->set_phone(p.phone);
  if (!p.email.empty()) pi->set_email(p.email);
}

void fillPa(const PaValues& a, authpb::Pa* pa) {
  // Pa's ms is fixed to exact, and no mv is ever set for it.
  pa->set_ms(authpb::E);
  // Pairs each address string with its setter, so one loop skips the empty ones. The references
  // point into a, which outlives this call.
  const struct {
    const std::string& value;
    void (authpb::Pa::*set)(const std::string&);
  } fields[] = {
      {a.co, &authpb::Pa::set_co},           {a.house, &authpb::Pa::set_house},
      {a.street, &authpb::Pa::set_street},   {a.lm, &authpb::Pa::set_lm},
      {a.loc, &authpb::Pa::set_loc},         {a.vtc, &authpb::Pa::set_vtc},
      {a.subdist, &authpb::Pa::set_subdist}, {a.dist, &authpb::Pa::set_dist},
      {a.state, &authpb::Pa::set_state},     {a.pc, &authpb::Pa::set_pc},
      {a.po, &authpb::Pa::set_po},
  };
  for (const auto& f : fields) {
    if (!f.value.empty()) (pa->*f.set)(f.value);
  }
}

void fillPfa(const DemoValues& d, authpb::Pfa* pfa) {
  const PfaValues& f = d.pfa;
  const bool lang = !d.lang.empty();
  if (f.ms == 'P') {
    pfa->set_ms(authpb::P);
    pfa->set_mv(f.mv);
  } else {
    pfa->set_ms(authpb::E);
  }
  if (!f.av.empty()) pfa->set_av(f.av);
  if (lang && !f.lav.empty()) pfa->set_lav(f.lav);
  if (lang && f.lmv != 0) pfa->set_lmv(f.lmv);
}

void fillDemo(const DemoValues& d, authpb::Demo* demo) {
  authpb::LangCode code;
  if (!d.lang.empty() && langOf(d.lang, &code)) demo->set_lang(code);
  if (hasPi(d)) fillPi(d, demo->mutable_pi());
  // Pa takes precedence: when hasPa holds, Pfa is not written even if it has values. The XML
  // writer makes the same choice.
  if (hasPa(d)) {
    fillPa(d.pa, demo->mutable_pa());
  } else if (hasPfa(d)) {
    fillPfa(d, demo->mutable_pfa());
  }
}

}  // namespace

void fillPidProto(const PidValues& v, authpb::Pid* msg) {
  msg->set_ver(v.ver);
  msg->set_ts(v.ts);
  msg->set_wadh(v.wadh);
  if (v.withDemo) fillDemo(v.demo, msg->mutable_demo());
  if (v.withBios) {
    authpb::Bios* bios = msg->mutable_bios();
    bios->set_dih(v.dih);
    for (const BioValues& b : v.bios) {
      authpb::Bio* bio = bios->add_bio();
      // Only "FMR" maps to FMR; any other type, e.g. "IIR" or an empty one, is sent as FIR.
      bio->set_type(b.type == "FMR" ? authpb::FMR : authpb::FIR);
      bio->set_posh(positionOf(b.posh));
      // Template bytes go in raw; the XML form Base64-encodes them instead.
      bio->set_content(b.content);
      bio->set_bs(b.bs);
    }
  }
  if (v.withPv) msg->mutable_pv()->set_otp(v.otp);
}

bool serializePidProto(const PidValues& values, std::string* bytes) {
  authpb::Pid msg;
  fillPidProto(values, &msg);
  // Sized from ByteSizeLong so SerializeToArray can write straight into the string's own buffer.
  const size_t size = msg.ByteSizeLong();
  bytes->assign(size, '\0');
  return msg.SerializeToArray(bytes->data(), static_cast<int>(size));
}

int registerPidSchemas() {
  // Stops with a fatal error when the linked protobuf runtime does not match the version the
  // generated code needs.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Touching one descriptor of each file pulls both into the generated pool,
  // even when nothing else in the program uses bfd.proto.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // -1 when either generated file is missing from the pool under the name it is looked up by.
  if (authpb::Pid::descriptor() == nullptr || bfdpb::Rbd::descriptor() == nullptr) return -1;
  if (pool->FindFileByName("auth.proto") == nullptr) return -1;
  if (pool->FindFileByName("bfd.proto") == nullptr) return -1;
  return 0;
}

}  // namespace tavrik::pid
