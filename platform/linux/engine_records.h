// The engine's records built from the kernel's and the daemon's: filters from policies in the
// kernel's order of precedence, traffic, transforms and SA details from SAs, IKE traffic.
#pragma once
#include "platform/win32.h"
#include "platform/linux/engine.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/provider.h"
#include "platform/linux/xfrm.h"

#include <vector>

// The five-tuple an enumeration template names.
struct LinuxFiveTuple {
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
};
LinuxFiveTuple LinuxTupleOfTemplate(const FWPM_FILTER_ENUM_TEMPLATE0 *t);

FWPM_FILTER0 LinuxFilterOfPolicy(const LinuxXfrmPolicy &policy, int family);
// The policies that apply to the connection's outbound packets, in the kernel's order of
// precedence: this process's socket policies (by the demands), then the global ones by
// priority.
std::vector<const LinuxXfrmPolicy *>
LinuxApplicablePolicies(const std::vector<LinuxXfrmPolicy> &policies, const LinuxFiveTuple &tuple,
                        const std::vector<LinuxDemand> &demands);
// The policy that carries an outbound SA: the first applicable policy whose template asks for
// the SA's reqid, else a socket policy of another process that does.
const LinuxXfrmPolicy *LinuxPolicyOfSa(const std::vector<LinuxXfrmPolicy> &policies,
                                       const LinuxXfrmSa &sa,
                                       const std::vector<LinuxDemand> &demands);

// The details of one SA with its transform; filter, ike and child may be NULL.
IPSEC_SA_DETAILS0 *LinuxDetailsOf(LinuxBlock *block, const LinuxXfrmSa &sa, bool fOutbound,
                                  const FWPM_FILTER0 *filter, const LinuxIkeSa *ike,
                                  const LinuxChildSa *child);
void LinuxFillIkeTraffic(const LinuxIkeSa &ike, IKEEXT_TRAFFIC0 *traffic);
