// The daemon's questions over VICI, each one command within the run's deadline, its events
// read as they are decoded.
#include "platform/linux/daemon.h"
#include "platform/compat_internal.h"
#include "platform/linux/errors.h"
#include "platform/linux/provider.h"
#include "platform/linux/sha1.h"
#include "platform/linux/vici.h"

#include <stdio.h>

// One command against the daemon, within the run's deadline.
static ViciStatus Vici(const char *command, const std::string &request, const char *eventName,
                       ViciEventHandler onEvent, void *context)
{
    // Read once, so that opening the socket and running the command share one limit instead of
    // each getting its own.
    const long long deadlineMs = LinuxRunDeadlineMs();
    DWORD code = 0;
    int fd = -1;

    // As a connection that broke, when the layer's hook says so.
    if (CompatCallFails("vici", &code))
        return VICI_IO_ERROR;
    // What is printed stays printed, whatever the daemon sends.
    fflush(stdout);
    // ViciClose below runs whether or not the open succeeded, which is why fd starts at -1. The
    // command is sent only after a good open, and the first failure is the status returned.
    ViciStatus status = ViciOpen(LinuxViciSocketPath().c_str(), deadlineMs, &fd);
    if (status == VICI_OK)
        status = ViciCommand(fd, command, request, eventName, deadlineMs, onEvent, context, NULL);
    ViciClose(fd);
    return status;
}

// A command whose events go to onEvent one at a time, as they are decoded.
typedef std::function<ViciStatus(const ViciNode &event, size_t wireBytes)> EventReader;

// Bridges the plain callback with a context pointer that Vici takes to a std::function: context is
// the address of the EventReader that Stream was given.
static ViciStatus CallEventReader(void *context, const ViciNode &event, size_t wireBytes)
{
    return (*(const EventReader *)context)(event, wireBytes);
}

static ViciStatus Stream(const char *command, const std::string &request, const char *eventName,
                         const EventReader &onEvent)
{
    // The reader is passed by address, not copied. That holds because Vici finishes with the
    // events before it returns, while the caller's lambda is still alive. The cast drops const
    // only for the void pointer; CallEventReader puts it back.
    return Vici(command, request, eventName, CallEventReader, (void *)&onEvent);
}

// A reader holds what it keeps from the events, counted as they were sent, up to the limit.
static ViciStatus CountKept(size_t wireBytes, size_t *keptBytes)
{
    // Compared by subtraction, since adding first could wrap around. It relies on *keptBytes never
    // exceeding the limit, which this check itself maintains: with 10 bytes left, an event of 10
    // is accepted and one of 11 ends the stream as malformed.
    if (wireBytes > VICI_MAX_KEPT_BYTES - *keptBytes)
        return VICI_MALFORMED;
    *keptBytes += wireBytes;
    return VICI_OK;
}

static std::string Filter(const char *key, const std::string &value)
{
    std::string request;

    ViciAddKeyValue(&request, key, value);
    return request;
}

// Appends to *kept without clearing it, so a caller that wants only this listing passes an empty
// vector. When a later event fails, what earlier events added stays there beside the error code.
static DWORD ListSas(const char *filterKey, const std::string &filterValue,
                     const LinuxIkeSaFilter &keep, std::vector<LinuxIkeSa> *kept)
{
    // With a NULL key the request is empty and filterValue is ignored: the daemon lists all its
    // IKE SAs and only keep selects.
    const std::string request = filterKey != NULL ? Filter(filterKey, filterValue) : std::string();
    size_t keptBytes = 0;
    const ViciStatus status =
        Stream("list-sas", request, "list-sa", [&](const ViciNode &event, size_t wireBytes) {
            std::vector<LinuxIkeSa> sas;
            bool fKept = false;
            if (!LinuxParseSaEvent(event, &sas))
                return VICI_MALFORMED;
            for (const LinuxIkeSa &sa : sas) {
                if (keep(sa)) {
                    kept->push_back(sa);
                    fKept = true;
                }
            }
            // The event's size is charged once, however many of its SAs were kept; an event with
            // none kept costs nothing, so a long listing with few matches stays within the limit.
            return fKept ? CountKept(wireBytes, &keptBytes) : VICI_OK;
        });

    return status == VICI_OK ? 0 : LinuxCodeOf(FROM_DAEMON, status);
}

static DWORD SearchChild(LinuxChildSearch *search)
{
    size_t keptBytes = 0;
    const ViciStatus status = Stream(
        "list-conns", std::string(), "list-conn", [&](const ViciNode &event, size_t wireBytes) {
            // LinuxSearchChildInEvent reports only whether the event could be read, so growth of
            // the candidate list shows whether anything was kept and must be counted.
            const size_t numBefore = search->candidates.size();
            if (!LinuxSearchChildInEvent(search, event))
                return VICI_MALFORMED;
            return search->candidates.size() > numBefore ? CountKept(wireBytes, &keptBytes)
                                                         : VICI_OK;
        });

    return status == VICI_OK ? 0 : LinuxCodeOf(FROM_DAEMON, status);
}

// A missing connection is not an error: the result is 0 with *fFound false and *conn untouched. At
// most one record is held, hence no count of kept bytes.
static DWORD ReadConn(const std::string &name, bool *fFound, LinuxConnConfig *conn)
{
    *fFound = false;
    const ViciStatus status =
        Stream("list-conns", Filter("ike", name), "list-conn", [&](const ViciNode &event, size_t) {
            std::vector<LinuxConnConfig> conns;
            if (!LinuxParseConnEvent(event, &conns))
                return VICI_MALFORMED;
            for (const LinuxConnConfig &candidate : conns) {
                // The first match wins. Later events are still parsed, so a malformed one fails
                // the call even after a match.
                if (!*fFound && candidate.name == name) {
                    *conn = candidate;
                    *fFound = true;
                }
            }
            return VICI_OK;
        });

    return status == VICI_OK ? 0 : LinuxCodeOf(FROM_DAEMON, status);
}

struct TrapSearch {
    std::string childName;
    bool fTrapped;
};

// Compares the "child" value of each policy section in the event, and only ever sets the flag, so
// a later policy of another child cannot undo a match.
static ViciStatus FindTrapOfChild(void *context, const ViciNode &event, size_t)
{
    TrapSearch *search = (TrapSearch *)context;

    for (const ViciNode &policy : event.children) {
        if (ViciValue(policy, "child") == search->childName)
            search->fTrapped = true;
    }
    return VICI_OK;
}

// A command that fails also gives false, so false does not prove that the trap is absent.
static bool ChildIsTrapped(const std::string &childName)
{
    std::string request;
    TrapSearch search = {childName, false};

    ViciAddKeyValue(&request, "trap", "yes");
    ViciAddKeyValue(&request, "child", childName);
    return Vici("list-policies", request, "list-policy", FindTrapOfChild, &search) == VICI_OK &&
           search.fTrapped;
}

// The certificates list-certs streams for one subject; the DER of those with a private key.
struct CertificateSearch {
    std::vector<std::string> ders;
    size_t keptBytes;
};

static ViciStatus KeepOwnCertificate(void *context, const ViciNode &event, size_t wireBytes)
{
    CertificateSearch *search = (CertificateSearch *)context;
    const std::string data = ViciValue(event, "data");

    // Skipped certificates return VICI_OK, which keeps the stream going, and are left out of the
    // kept bytes.
    if (data.empty() || ViciValue(event, "has_privkey") != "yes")
        return VICI_OK;
    if (wireBytes > VICI_MAX_KEPT_BYTES - search->keptBytes)
        return VICI_MALFORMED;
    search->keptBytes += wireBytes;
    search->ders.push_back(data);
    return VICI_OK;
}

// The certificate as list-certs gives it.
static DWORD CertificateHash(const std::vector<std::string> &subjects, std::string *hash)
{
    CertificateSearch search = {std::vector<std::string>(), 0};
    std::string request;

    // Cleared first, so each early return below leaves an empty hash, which callers read as "not
    // known".
    hash->clear();
    if (subjects.size() != 1)
        return 0;
    ViciAddKeyValue(&request, "type", "X509");
    ViciAddKeyValue(&request, "subject", subjects[0]);
    const ViciStatus status = Vici("list-certs", request, "list-cert", KeepOwnCertificate, &search);
    if (status != VICI_OK)
        return LinuxCodeOf(FROM_DAEMON, status);
    // The same certificate listed twice still counts as one: A, A gives the hash of A, while A, B
    // is ambiguous and gives success with an empty hash.
    for (const std::string &der : search.ders) {
        if (der != search.ders[0])
            return 0;
    }
    if (!search.ders.empty())
        *hash = LinuxSha1(search.ders[0]);
    return 0;
}

// Asks the daemon to start the child and returns at once: a blocking initiate holds one of the
// daemon's worker threads for the whole negotiation, and a few probes at once would stall it.
static ViciStatus Initiate(const std::string &childName, const std::string &connName)
{
    std::string request;

    ViciAddKeyValue(&request, "child", childName);
    ViciAddKeyValue(&request, "ike", connName);
    // This timeout is what makes the daemon answer without waiting for the negotiation.
    ViciAddKeyValue(&request, "timeout", "-1");
    return Vici("initiate", request, NULL, NULL, NULL);
}

// Filled by position, so the order must follow the fields of LinuxDaemon.
static const LinuxDaemon kViciDaemon = {SearchChild,    ListSas,  ReadConn,
                                        ChildIsTrapped, Initiate, CertificateHash};

const LinuxDaemon *LinuxCurrentDaemon(void)
{
    return &kViciDaemon;
}

DWORD LinuxReadPeerSas(const std::string &connName, const LinuxAddress &remote,
                       std::vector<LinuxIkeSa> *sas)
{
    return LinuxCurrentDaemon()->listSas(
        "ike", connName,
        [&](const LinuxIkeSa &sa) {
            // The request narrows by name only; the peer's address is compared here.
            return sa.name == connName && LinuxSameAddress(sa.remoteHost, remote);
        },
        sas);
}

DWORD LinuxReadOwners(const std::string &connName, const std::vector<LinuxXfrmSa> &sas,
                      std::vector<LinuxIkeSa> *owners)
{
    return LinuxCurrentDaemon()->listSas(
        connName.empty() ? NULL : "ike", connName,
        [&](const LinuxIkeSa &ike) {
            // LinuxFindOwnerOfSa searches a list, so each IKE SA is tried as a list of one. The
            // first SA it owns admits it, and it is kept once even if it owns several.
            const std::vector<LinuxIkeSa> one(1, ike);
            const LinuxIkeSa *owner = NULL;
            const LinuxChildSa *child = NULL;
            for (const LinuxXfrmSa &sa : sas) {
                if (LinuxFindOwnerOfSa(one, sa.spi, sa.reqid, sa.src, sa.dst, &owner, &child))
                    return true;
            }
            return false;
        },
        owners);
}
