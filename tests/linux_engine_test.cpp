// The Linux provider's filtering engine: its enumerations and records over a kernel of the
// test's making and a scripted daemon, its allocation failures, the kernel's errors, and the
// lookup of a connection the provider made.
#include "tests/linux_provider_fixture.h"
#include "tests/support/closing_peer.h"

#include <algorithm>
#include <atomic>

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

namespace {

// One condition of a filter enumeration's template: an IPv4 address in host byte order, or a
// port.
FWPM_FILTER_CONDITION0 AddressCondition(const GUID &field, UINT32 address)
{
    FWPM_FILTER_CONDITION0 c = {};
    c.fieldKey = field;
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = address;
    return c;
}

FWPM_FILTER_CONDITION0 PortCondition(const GUID &field, UINT16 port)
{
    FWPM_FILTER_CONDITION0 c = {};
    c.fieldKey = field;
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = port;
    return c;
}

TEST_F(LinuxEngine, FiltersAreTheApplicablePoliciesInPrecedenceOrder)
{
    HANDLE engine = NULL;
    HANDLE filters = NULL;
    FWPM_FILTER0 **entries = NULL;
    UINT32 n = 0;
    FWPM_FILTER_CONDITION0 c[4] = {
        AddressCondition(FWPM_CONDITION_IP_LOCAL_ADDRESS, 0x7f000001),
        AddressCondition(FWPM_CONDITION_IP_REMOTE_ADDRESS, 0x7f000002),
        PortCondition(FWPM_CONDITION_IP_LOCAL_PORT, 40000),
        PortCondition(FWPM_CONDITION_IP_REMOTE_PORT, 445),
    };
    FWPM_FILTER_ENUM_TEMPLATE0 t = {};
    t.numFilterConditions = 4;
    t.filterCondition = c;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &t, &filters), 0u);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 2, &entries, &n), 0u);
    ASSERT_EQ(n, 2u);                        // no more than asked for
    EXPECT_EQ(entries[0]->filterId, 0x118u); // bypass, priority 10
    EXPECT_EQ(entries[0]->action.type, (UINT32)FWP_ACTION_PERMIT);
    EXPECT_EQ(entries[1]->filterId, 0x108u); // tunnel template, priority 100
    EXPECT_EQ(entries[1]->action.type, (UINT32)FWP_ACTION_CALLOUT_TERMINATING);
    EXPECT_EQ(memcmp(&entries[1]->action.calloutKey, &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4,
                     sizeof(GUID)),
              0);
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(entries, nullptr);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 256, &entries, &n), 0u);
    ASSERT_EQ(n, 1u); // the policies for 192.0.2.0/24, inbound and other sockets stay out
    EXPECT_EQ(entries[0]->filterId, 0x100u);
    EXPECT_EQ(memcmp(&entries[0]->action.calloutKey, &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4,
                     sizeof(GUID)),
              0);
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(LinuxEngine, ContextsPairTheSasAndNameTheirPolicyAndIkeSa)
{
    std::string conn =
        ConnEvent("tcp4", "127.0.0.1", "127.0.0.2", "TRANSPORT", "dynamic", "dynamic");
    // Another IKE SA that the peer gave the same outbound SPI, from another local address: it
    // does not own the kernel's SA.
    ViciFakeDaemon daemon(
        {{"list-sas", {"list-sa", {IkeSaEvent(), IkeSaEvent("9", "127.0.0.5")}, ""}},
         {"list-conns", {"list-conn", {conn}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    HANDLE engine = NULL;
    HANDLE sas = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    UINT32 n = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 t = {};

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(IPsecSaContextCreateEnumHandle0(engine, &t, &sas), 0u);
    ASSERT_EQ(IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n), 0u);
    ASSERT_EQ(n, 1u); // the larval SA is none, the inbound one is paired
    const IPSEC_SA_DETAILS0 *out = contexts[0]->outboundSa;
    ASSERT_NE(out, nullptr);
    ASSERT_NE(contexts[0]->inboundSa, nullptr);
    EXPECT_EQ(contexts[0]->inboundSa->saBundle.saList[0].spi, 0xc6626175u);
    EXPECT_EQ(out->saBundle.saList[0].spi, 0xc46400e3u);
    // reqid 40 is asked for by the transport policy; the tunnel policy asks for 50.
    ASSERT_NE(out->transportFilter, nullptr);
    EXPECT_EQ(out->transportFilter->filterId, 0x100u);
    EXPECT_EQ(out->traffic.ipsecFilterId, 0x100u);
    EXPECT_EQ(out->traffic.localV4Address, 0x7f000001u);
    EXPECT_EQ(out->traffic.remoteV4Address, 0x7f000002u);
    EXPECT_EQ(out->traffic.trafficType, IPSEC_TRAFFIC_TYPE_TRANSPORT);
    EXPECT_EQ(out->saBundle.mmSaId, 3u);
    EXPECT_EQ(out->saBundle.lifetime.lifetimeSeconds, 3960u);
    EXPECT_EQ(out->saBundle.lifetime.lifetimeKilobytes, 0u);
    EXPECT_EQ(out->saBundle.saList[0].saTransformType, IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER);
    const IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 *both =
        out->saBundle.saList[0].espAuthAndCipherInformation;
    EXPECT_EQ(both->saCipherInformation.cipherTransform.cipherTransformId.cipherType,
              IPSEC_CIPHER_TYPE_AES_128);
    EXPECT_EQ(both->saAuthInformation.authTransform.authTransformId.authType, IPSEC_AUTH_SHA_1);

    IKEEXT_SA_DETAILS0 *mm = NULL;
    ASSERT_EQ(IkeextSaGetById0(engine, out->saBundle.mmSaId, &mm), 0u);
    EXPECT_EQ(mm->cookiePair.initiator, 0x78b2d866aece2b91ULL);
    EXPECT_EQ(mm->cookiePair.responder, 0x3cb28e856c256c8eULL);
    EXPECT_EQ(mm->ikeProposal.cipherAlgorithm.algoIdentifier, IKEEXT_CIPHER_AES_128);
    EXPECT_EQ(mm->ikeProposal.integrityAlgorithm.algoIdentifier, IKEEXT_INTEGRITY_SHA1);
    EXPECT_EQ(mm->ikeProposal.dhGroup, IKEEXT_DH_GROUP_14);
    EXPECT_EQ(mm->ikeProposal.maxLifetimeSeconds, 14400u);
    ASSERT_EQ(mm->ikeCredentials.numCredentials, 2u);
    EXPECT_EQ(mm->ikeCredentials.credentials[0].localCredentials.authenticationMethodType,
              IKEEXT_PRESHARED_KEY);
    EXPECT_EQ(mm->ikeCredentials.credentials[1].localCredentials.authenticationMethodType,
              IKEEXT_EAP);
    EXPECT_EQ(mm->ikeTraffic.localV4Address, 0x7f000001u);
    IKEEXT_SA_DETAILS0 *none = NULL;
    EXPECT_EQ(IkeextSaGetById0(engine, 4, &none), (DWORD)ERROR_NOT_FOUND);
    // The IKE SA the contexts named is not read again; an unknown id is asked for by itself.
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-sas", "list-conns", "list-sas"}));

    FwpmFreeMemory0((void **)&mm);
    FwpmFreeMemory0((void **)&contexts);
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

// What one verbose lookup asks the engine for, each allocation of the engine failing in turn:
// the call that meets the failure ends with 8 and hands out nothing, every answer handed out is
// whole, and everything goes back.
struct LookupRun {
    bool fFailed = false; // some call ended with ERROR_NOT_ENOUGH_MEMORY
    bool fWhole = true;   // every answer handed out was complete
};

LookupRun RunLookup(void)
{
    LookupRun run;
    HANDLE engine = NULL, filters = NULL, sas = NULL;
    FWPM_FILTER0 **entries = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    IKEEXT_SA_DETAILS0 *mm = NULL;
    UINT32 n = 0;
    FWPM_FILTER_ENUM_TEMPLATE0 ft = {};
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 st = {};
    DWORD code = 0;

    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(engine, &ft, &filters), 0u);
    code = FwpmFilterEnum0(engine, filters, 256, &entries, &n);
    run.fFailed = code == ERROR_NOT_ENOUGH_MEMORY;
    if (code == 0)
        FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(IPsecSaContextCreateEnumHandle0(engine, &st, &sas), 0u);
    code = run.fFailed ? 0 : IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n);
    run.fFailed = run.fFailed || code == ERROR_NOT_ENOUGH_MEMORY;
    if (contexts != NULL) {
        // One context, both of its SAs with their cipher and integrity records.
        run.fWhole =
            n == 1 && contexts[0]->outboundSa != NULL && contexts[0]->inboundSa != NULL &&
            contexts[0]->outboundSa->saBundle.saList[0].espAuthAndCipherInformation != NULL &&
            contexts[0]->inboundSa->saBundle.saList[0].espAuthAndCipherInformation != NULL &&
            contexts[0]->outboundSa->transportFilter != NULL;
        code = IkeextSaGetById0(engine, contexts[0]->outboundSa->saBundle.mmSaId, &mm);
        run.fFailed = run.fFailed || code == ERROR_NOT_ENOUGH_MEMORY;
        if (mm != NULL)
            run.fWhole = run.fWhole && mm->ikeCredentials.numCredentials == 2 &&
                         mm->ikeCredentials.credentials != NULL;
        FwpmFreeMemory0((void **)&mm);
        FwpmFreeMemory0((void **)&contexts);
    }
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    return run;
}

TEST_F(LinuxEngine, EachAllocationFailingEndsItsCallWithEightAndLeavesNoRecordHalfBuilt)
{
    std::string conn =
        ConnEvent("tcp4", "127.0.0.1", "127.0.0.2", "TRANSPORT", "dynamic", "dynamic");
    ViciFakeDaemon daemon(
        {{"list-sas", {"list-sa", {IkeSaEvent()}, ""}}, {"list-conns", {"list-conn", {conn}, ""}}});
    int numFailures = 0;

    for (int n = 1;; ++n) {
        CompatReset();
        CompatSetIpsecProvider(LinuxIpsecProvider());
        FakeKernelUse(ScenarioDump);
        ViciFakeUseSocket(daemon.Path().c_str());
        CompatFailFunction("engine memory", ERROR_NOT_ENOUGH_MEMORY, n);
        const LookupRun run = RunLookup();
        EXPECT_TRUE(run.fWhole) << "allocation " << n;
        EXPECT_TRUE(CompatLedgerEmpty()) << "allocation " << n;
        if (!run.fFailed)
            break;
        ++numFailures;
    }
    // Filters, contexts with their two SAs, and the IKE SA's details were all reached.
    EXPECT_GE(numFailures, 8);
}

// The lookup of a connection the provider made: its own socket policy comes first and another
// process's of the same reqid is not among the filters; the SA contexts are the connection's,
// and a daemon that answers what cannot be read fails the lookup while one that is not there
// does not.
int ConnectionUnderTrap(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL) {
        LinuxXfrmPolicy others = Policy(0x7c, LINUX_XFRM_DIR_SOCKET_OUT, 0, LinuxXfrmSelector(), 0,
                                        4242); // put in place before the connect looked
        *policies = {LoopbackTrap(100, 50), others};
    }
    if (sas != NULL)
        *sas = {LoopbackSa(4242, 22)};
    return 0;
}

// A socket that demands encryption, connected to the listener with Winsock started;
// INVALID_SOCKET on failure.
SOCKET ConnectSecurely(const CompatListener &listener)
{
    WSADATA data;
    SOCKET_SECURITY_SETTINGS settings = {};
    SOCKADDR_IN to = {};

    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
    settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(0x7f000001);
    if (s != INVALID_SOCKET &&
        (WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL) != 0 ||
         WSAConnect(s, (SOCKADDR *)&to, sizeof(to), NULL, NULL, NULL, NULL) != 0)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

struct LookupCase {
    const char *name;
    bool fDaemon;   // a daemon answers at all
    DWORD enumCode; // of the SA context enumeration
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxConnectedLookup : public LinuxProviderRun,
                             public ::testing::WithParamInterface<LookupCase> {
  protected:
    void SetUp() override
    {
        LinuxProviderRun::SetUp();
        FakeKernelUse(ConnectionUnderTrap, true);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
};

TEST_P(LinuxConnectedLookup, SeesTheConnectionsOwnPoliciesAndSas)
{
    ViciFakeDaemon daemon({{"list-sas", Raw(std::string("\0\0\0\0", 4))}});
    ViciFakeUseSocket(GetParam().fDaemon ? daemon.Path().c_str() : "/nonexistent/c.vici");
    ClosingPeer peer(&listener);
    const SOCKET s = ConnectSecurely(listener);
    ASSERT_NE(s, INVALID_SOCKET);

    HANDLE engine = NULL, filters = NULL, contexts = NULL;
    FWPM_FILTER0 **entries = NULL;
    UINT32 n = 0;
    FWPM_FILTER_CONDITION0 c[3] = {
        AddressCondition(FWPM_CONDITION_IP_LOCAL_ADDRESS, 0x7f000001),
        AddressCondition(FWPM_CONDITION_IP_REMOTE_ADDRESS, 0x7f000001),
        PortCondition(FWPM_CONDITION_IP_REMOTE_PORT, (UINT16)listener.port),
    };
    FWPM_FILTER_ENUM_TEMPLATE0 t = {};
    t.numFilterConditions = 3;
    t.filterCondition = c;
    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &t, &filters), 0u);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 256, &entries, &n), 0u);
    std::vector<UINT64> ids;
    for (UINT32 i = 0; i < n; ++i)
        ids.push_back(entries[i]->filterId);
    // The fake kernel numbers the socket policies it keeps from 0x1000, out in direction 4.
    EXPECT_EQ(ids, (std::vector<UINT64>{0x1004, 0x164}));
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);

    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 st = {};
    const DWORD code = IPsecSaContextCreateEnumHandle0(engine, &st, &contexts);
    EXPECT_EQ(code, GetParam().enumCode);
    if (code == 0) {
        IPSEC_SA_CONTEXT0 **list = NULL;
        ASSERT_EQ(IPsecSaContextEnum0(engine, contexts, 0xFFFFFFFF, &list, &n), 0u);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(list[0]->outboundSa->saBundle.saList[0].spi, kConnectionSpi);
        ASSERT_NE(list[0]->outboundSa->transportFilter, nullptr);
        EXPECT_EQ(list[0]->outboundSa->transportFilter->filterId, 0x1004u);
        FwpmFreeMemory0((void **)&list);
        EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, contexts), 0u);
    }
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
    EXPECT_TRUE(CompatLedgerEmpty());
}

const LookupCase kLookupCases[] = {
    {"without_a_daemon_the_sas_still_show", false, 0},
    {"a_daemon_answer_that_cannot_be_read_fails_it", true, ERROR_INVALID_DATA},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxConnectedLookup, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase> &info) {
                             return std::string(info.param.name);
                         });

// The outbound SPI and IKE SA id of the one SA context an engine session enumerates; both 0
// when it enumerates any other number.
struct OneContext {
    UINT32 spi = 0;
    UINT64 mmSaId = 0;
};

OneContext ReadOneContext(void)
{
    OneContext one;
    HANDLE engine = NULL, contexts = NULL;
    IPSEC_SA_CONTEXT0 **list = NULL;
    UINT32 n = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 t = {};

    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    EXPECT_EQ(IPsecSaContextCreateEnumHandle0(engine, &t, &contexts), 0u);
    EXPECT_EQ(IPsecSaContextEnum0(engine, contexts, 0xFFFFFFFF, &list, &n), 0u);
    EXPECT_EQ(n, 1u);
    if (list != NULL && n == 1) {
        one.spi = list[0]->outboundSa->saBundle.saList[0].spi;
        one.mmSaId = list[0]->outboundSa->saBundle.mmSaId;
    }
    FwpmFreeMemory0((void **)&list);
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, contexts), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    return one;
}

// The connection's SA was rekeyed between the connect and the lookup: the daemon lists only the
// new child, and the kernel holds only the new SA, which the contexts then show with its IKE SA.
std::atomic<bool> gRekeyed(false);

int ConnectionRekeyed(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        *policies = {LoopbackTrap(100, 50)};
    if (sas != NULL) {
        LinuxXfrmSa sa = LoopbackSa(4242);
        if (gRekeyed.load())
            sa.spi = 0x0b0b0b0b;
        *sas = {sa};
    }
    return 0;
}

TEST_F(LinuxProviderRun, ConnectionRekeyedBeforeTheLookupShowsItsNewSaAndItsIkeSa)
{
    ViciFakeDaemon daemon(
        {{"list-sas",
          {"list-sa",
           {IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@b.lab", "0b0b0b0b", "4242")},
           ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    gRekeyed.store(false);
    FakeKernelUse(ConnectionRekeyed, true);
    ClosingPeer peer(&listener);
    const SOCKET s = ConnectSecurely(listener);
    ASSERT_NE(s, INVALID_SOCKET);
    gRekeyed.store(true);

    const OneContext context = ReadOneContext();
    EXPECT_EQ(context.spi, 0x0b0b0b0bu);
    EXPECT_EQ(context.mmSaId, 3u);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
    FakeKernelUse(NULL);
    EXPECT_TRUE(CompatLedgerEmpty());
}

// The kernel's refusal of a caller without CAP_NET_ADMIN has its own code and text.
int KernelRefusesEveryone(std::vector<LinuxXfrmPolicy> *, std::vector<LinuxXfrmSa> *)
{
    return EPERM;
}

// Each errno of the kernel's XFRM socket has its own code: access, descriptors, memory and
// buffers as a Windows caller would see them; 50 only for a kernel without XFRM.
int gKernelErrno = 0;

int KernelFailsEveryRequest(std::vector<LinuxXfrmPolicy> *, std::vector<LinuxXfrmSa> *)
{
    return gKernelErrno;
}

TEST_F(LinuxEngine, KernelErrorsHaveTheirCodes)
{
    const struct {
        int error;
        DWORD code;
    } kCases[] = {
        {EPERM, ERROR_ACCESS_DENIED},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENOBUFS, WSAENOBUFS},
        {EIO, ERROR_IO_DEVICE},
        {ENOENT, ERROR_IO_DEVICE},
        {EINVAL, ERROR_IO_DEVICE},
        {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
        {EAFNOSUPPORT, ERROR_NOT_SUPPORTED},
        {EPROTONOSUPPORT, ERROR_NOT_SUPPORTED},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(strerror(c.error));
        HANDLE engine = NULL;
        gKernelErrno = c.error;
        FakeKernelUse(KernelFailsEveryRequest);
        EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), c.code);
        EXPECT_EQ(engine, nullptr);
        EXPECT_FALSE(SystemText(c.code).empty());
    }
    EXPECT_NE(SystemText(ERROR_NOT_SUPPORTED).find("offers no XFRM"), std::string::npos);
    EXPECT_TRUE(CompatLedgerEmpty());
}

// The XFRM socket itself cannot be had with no descriptor left.
TEST_F(LinuxEngine, NoDescriptorLeftForTheXfrmSocketIsTooManyOpenSockets)
{
    struct rlimit before;
    HANDLE engine = NULL;
    FakeKernelUse(NULL);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit none = before;
    none.rlim_cur = 0;

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const DWORD code = FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(code, (DWORD)WSAEMFILE);
    EXPECT_EQ(engine, nullptr);
}

// Only the kernel's answer to the request itself counts: one forged ahead of it from another
// process's port, or from the kernel's under another sequence number, is passed over; a dump
// the kernel's state changed under, or whose socket overran, is made again from the start, a
// few times at most.
int ForgedState(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        policies->clear();
    if (sas != NULL) {
        LinuxXfrmSa null = Sa("127.0.0.1", "127.0.0.2", 0xc46400e3, 40);
        null.encName = "ecb(cipher_null)";
        null.encKeyBits = 0;
        LinuxXfrmSa other = null;
        other.spi = 0x0badf00d;
        *sas = {null, other};
    }
    return 0;
}

enum Question { DUMP, DUMP_WITHOUT_RESTART, GET_ONE, ACCESS };

struct AnswerCase {
    const char *name;
    FakeKernelTrouble trouble;
    int numTroubled; // requests that meet the trouble
    Question question;
    int error;
    int numRequests; // sent to the kernel in all
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxNetlinkAnswers : public LinuxEngine, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LinuxNetlinkAnswers, AreTheKernelsToTheRequestItself)
{
    const AnswerCase &c = GetParam();
    std::vector<std::string> seen; // SPI and cipher of each SA handed over
    const LinuxXfrmSaVisitor keep = [&](const LinuxXfrmSa &sa) {
        char spi[16];
        snprintf(spi, sizeof(spi), "%x", sa.spi);
        seen.push_back(std::string(spi) + " " + sa.encName);
    };
    const std::vector<std::string> kernels = {"0 cbc(aes)", "c6626175 cbc(aes)",
                                              "c46400e3 cbc(aes)"};
    LinuxXfrmSa one;
    int error = 0;

    // The kernel refuses this caller; a forged acknowledgement must not let it in.
    if (c.question == ACCESS)
        FakeKernelUse(KernelRefusesEveryone);
    FakeKernelMakeTrouble(c.trouble, c.numTroubled, ForgedState);
    switch (c.question) {
    case DUMP:
        error = LinuxXfrmReadAllSas(keep, [&]() { seen.clear(); });
        if (error == 0) {
            EXPECT_EQ(seen, kernels);
        }
        break;
    case DUMP_WITHOUT_RESTART:
        error = LinuxXfrmReadAllSas(keep);
        break;
    case GET_ONE:
        error = LinuxXfrmGetSa(Address("127.0.0.2"), 0xc46400e3, 50, &one);
        EXPECT_EQ(one.encName, "cbc(aes)");
        break;
    case ACCESS:
        error = LinuxXfrmCheckAccess();
        break;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(FakeKernelRequests(), c.numRequests);
}

const AnswerCase kAnswerCases[] = {
    {"dump_forged_by_another_sender", FAKE_KERNEL_FORGED_SENDER, 1, DUMP, 0, 1},
    {"sa_forged_by_another_sender", FAKE_KERNEL_FORGED_SENDER, 1, GET_ONE, 0, 1},
    {"access_forged_by_another_sender", FAKE_KERNEL_FORGED_SENDER, 1, ACCESS, EPERM, 1},
    {"dump_of_another_sequence_number", FAKE_KERNEL_WRONG_SEQUENCE, 1, DUMP, 0, 1},
    {"sa_of_another_sequence_number", FAKE_KERNEL_WRONG_SEQUENCE, 1, GET_ONE, 0, 1},
    {"access_of_another_sequence_number", FAKE_KERNEL_WRONG_SEQUENCE, 1, ACCESS, EPERM, 1},
    {"dump_interrupted_once_is_made_again", FAKE_KERNEL_DUMP_INTERRUPTED, 1, DUMP, 0, 2},
    {"dump_interrupted_twice_is_made_again", FAKE_KERNEL_DUMP_INTERRUPTED, 2, DUMP, 0, 3},
    {"dump_interrupted_at_every_attempt", FAKE_KERNEL_DUMP_INTERRUPTED, 100, DUMP, EAGAIN, 3},
    {"interrupted_reader_that_cannot_forget", FAKE_KERNEL_DUMP_INTERRUPTED, 1, DUMP_WITHOUT_RESTART,
     EAGAIN, 1},
    {"dump_overrun_once_is_made_again", FAKE_KERNEL_OVERRUN, 1, DUMP, 0, 2},
    {"dump_overrun_at_every_attempt", FAKE_KERNEL_OVERRUN, 100, DUMP, ENOBUFS, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxNetlinkAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) {
                             return std::string(info.param.name);
                         });

// The daemon installs, rekeys and deletes a child's SAs in the kernel a moment before or after
// its listing shows them: an SA no listing owns is looked for again, and is keyed by hand only
// when it is still nobody's, after a few more listings that all end by the run's deadline.
struct OwnerCase {
    const char *name;
    std::vector<std::vector<std::string>> listings; // of list-sas, ask by ask
    int timeoutMs;                                  // of the run; 0: the default
    UINT64 mmSaId;                                  // of the context of SPI c46400e3
    int minAsks, maxAsks;                           // of list-sas for the contexts
};

void PrintTo(const OwnerCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxSaOwner : public LinuxEngine, public ::testing::WithParamInterface<OwnerCase> {
  protected:
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        LinuxEngine::TearDown();
    }
};

TEST_P(LinuxSaOwner, IsLookedForAgainBeforeTheSaCountsAsKeyedByHand)
{
    const OwnerCase &c = GetParam();
    ViciFakeDaemon::Script listSas("list-sa");
    listSas.eventsByAsk = c.listings;
    ViciFakeDaemon daemon({{"list-sas", listSas}});
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(c.timeoutMs);

    const OneContext context = ReadOneContext();
    EXPECT_EQ(context.spi, 0xc46400e3u);
    EXPECT_EQ(context.mmSaId, c.mmSaId);
    const std::vector<std::string> commands = daemon.Commands();
    const int numAsks = (int)std::count(commands.begin(), commands.end(), "list-sas");
    EXPECT_GE(numAsks, c.minAsks);
    EXPECT_LE(numAsks, c.maxAsks);
    EXPECT_TRUE(CompatLedgerEmpty());
}

const OwnerCase kOwnerCases[] = {
    {"owned_at_the_first_listing", {{IkeSaEvent()}}, 0, 3, 1, 1},
    {"listed_only_at_the_second_ask", {{}, {IkeSaEvent()}}, 0, 3, 2, 2},
    {"listed_with_its_old_child_then_the_rekeyed_one",
     {{IkeSaEvent("3", "127.0.0.1", "127.0.0.2", "@b.lab", "c0ffee00")}, {IkeSaEvent()}},
     0,
     3,
     2,
     2},
    {"still_nobodys_is_keyed_by_hand", {{IkeSaEvent("9", "127.0.0.5")}}, 0, 0, 2, 5},
    {"asked_again_only_within_the_deadline", {{}}, 400, 0, 1, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxSaOwner, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase> &info) {
                             return std::string(info.param.name);
                         });

// An SA root keyed by hand (ip xfrm state add) has no IKE SA to vouch for its keys: its
// context names none, and the details of none say so rather than "no such IKE SA".
TEST_F(LinuxEngine, AnSaNoIkeSaKeyedSaysSo)
{
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", {IkeSaEvent("9", "127.0.0.5")}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    HANDLE engine = NULL;
    HANDLE sas = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    UINT32 n = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 t = {};
    IKEEXT_SA_DETAILS0 *mm = NULL;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(IPsecSaContextCreateEnumHandle0(engine, &t, &sas), 0u);
    ASSERT_EQ(IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n), 0u);
    ASSERT_GE(n, 1u);
    const UINT64 id = contexts[0]->outboundSa->saBundle.mmSaId;
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(IkeextSaGetById0(engine, id, &mm), (DWORD)ERROR_IPSEC_IKE_INVALID_MM_FOR_QM);
    EXPECT_NE(SystemText(ERROR_IPSEC_IKE_INVALID_MM_FOR_QM).find("keyed by hand"),
              std::string::npos);
    FwpmFreeMemory0((void **)&contexts);
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

} // namespace
