/*
 * Presence tests over the demographic values, which decide which of the Pi, Pa and Pfa parts a Pid
 * block carries.
 */
#include "pid/pid_block.h"

namespace tavrik::pid {

bool hasPi(const DemoValues& d) {
  const auto& p = d.pi;
  return p.ms != 0 || p.mv != 0 || !p.name.empty() || !p.lname.empty() || p.lmv != 0 ||
         p.gender != 0 || !p.dob.empty() || p.dobt != 0 || p.age != 0 || !p.phone.empty() ||
         !p.email.empty();
}

bool hasPa(const DemoValues& d) {
  const auto& a = d.pa;
  return a.ms != 0 || !a.co.empty() || !a.house.empty() || !a.street.empty() || !a.lm.empty() ||
         !a.loc.empty() || !a.vtc.empty() || !a.subdist.empty() || !a.dist.empty() ||
         !a.state.empty() || !a.pc.empty() || !a.po.empty();
}

bool hasPfa(const DemoValues& d) {
  // Pa takes priority: if any Pa value is present, Pfa counts as absent whatever it holds.
  if (hasPa(d)) return false;
  const auto& f = d.pfa;
  return f.ms != 0 || f.mv != 0 || !f.av.empty() || !f.lav.empty() || f.lmv != 0;
}

}  // namespace tavrik::pid
