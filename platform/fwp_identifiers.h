// The filtering engine's layer, condition and callout identifiers the tool matches on, under the
// SDK's names: the host layer's declarations, and those of a Windows SDK that lacks them.
#pragma once

extern "C" {
extern const GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4;
extern const GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
extern const GUID FWPM_CONDITION_IP_LOCAL_PORT;
extern const GUID FWPM_CONDITION_IP_REMOTE_PORT;
extern const GUID FWPM_CONDITION_IP_PROTOCOL;
extern const GUID FWPM_CONDITION_IP_LOCAL_ADDRESS;
extern const GUID FWPM_CONDITION_IP_REMOTE_ADDRESS;
extern const GUID FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4;
extern const GUID FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4;
extern const GUID FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6;
extern const GUID FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6;
}
