// The Linux provider's list-conns and list-sas readers over synthetic daemon streams of one
// record per event, as charon sends them, with only the last record the probe's own: the
// streaming readers, and the collect-then-search shape they replaced, kept for comparison.
#include "bench/bench.h"
#include "bench/heap_count.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/vici.h"
#include "tests/support/linux_records.h"
#include "tests/support/vici_builder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Measures how the list-conns and list-sas readers scale in time and heap. The stream benchmarks
// encode one message per record up front; BenchReader then passes them to a decode-and-search
// function, which must find the one record made as the probe's own. The growth benchmarks pack the
// records into a single message, and BenchGrowth compares the time per record at two sizes,
// checking only that the message was read. RegisterReaderBenchmarks pairs the event makers with
// the readers, under benchmark names and counters that the runner looks up again for its ratios.
const char kLocal[] = "10.99.0.1";
const char kRemote[] = "10.99.0.2";
// The SPIs that SaEvent counts up reach 200000 in the stream of 100000 entries, far below this
// value, so no other child SA carries it.
const uint32_t kOwnSpi = 0xc0ffee01;

// The last two octets of an address for entry i: 0 gives "0.1", 249 gives "0.250", 250 gives "1.1"
// and 9999 gives "39.250". The last octet stays within 1 to 250. The sequence repeats after 62500
// entries, so in the larger stream addresses recur, while the connection names stay unique.
std::string Octets(unsigned i)
{
    return std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
}

// A connection with one transport child; the last one covers the probe's connection.
std::string ConnEvent(unsigned i, bool fOwn)
{
    // The connection and its child share this name, and the search is checked against the name of
    // the last entry.
    const std::string name = "conn" + std::to_string(i);

    return ViciMessage({{name,
                         {{"local_addrs", ViciList{fOwn ? kLocal : "10.98." + Octets(i)}},
                          {"remote_addrs", ViciList{fOwn ? kRemote : "10.97." + Octets(i)}},
                          {"version", "IKEv2"},
                          {"rekey_time", "14400"},
                          {"local-1", {{"class", "pre-shared key"}}},
                          {"children",
                           {{name,
                             {{"mode", "TRANSPORT"},
                              {"rekey_time", "3600"},
                              {"local-ts", ViciList{"dynamic[tcp]"}},
                              {"remote-ts", ViciList{"dynamic[tcp]"}}}}}}}}});
}

// An established IKE SA with two child SAs; the last one keyed the probe's outbound SA.
std::string SaEvent(unsigned i, bool fOwn)
{
    const std::string name = "conn" + std::to_string(i);
    std::vector<ViciElement> children;

    // Child c of entry i gets the number 2 * i + c + 1, so entry 0 has 1 and 2 and entry 1 has 3
    // and 4. In the own record the second child takes kOwnSpi instead, which makes a reader look
    // past the first child.
    for (unsigned c = 0; c < 2; ++c) {
        char spi[16];
        // The SPI is written as eight hex digits, which with the terminator take 9 of the 16
        // bytes.
        snprintf(spi, sizeof(spi), "%08x", fOwn && c == 1 ? kOwnSpi : 2 * i + c + 1);
        children.push_back({name + "-" + std::to_string(c),
                            {{"name", name},
                             {"uniqueid", std::to_string(2 * i + c + 1)},
                             {"reqid", std::to_string(c + 1)},
                             {"state", "INSTALLED"},
                             {"mode", "TRANSPORT"},
                             {"protocol", "ESP"},
                             {"spi-in", "c6626175"},
                             {"spi-out", spi}}});
    }
    // The IKE SA's unique id is i + 1, so the last one equals the length of the stream;
    // FindOwnerStreaming relies on that.
    return ViciMessage({{name,
                         {{"uniqueid", std::to_string(i + 1)},
                          {"state", "ESTABLISHED"},
                          {"local-host", fOwn ? kLocal : "10.98." + Octets(i)},
                          {"remote-host", fOwn ? kRemote : "10.97." + Octets(i)},
                          {"remote-id", "peer" + std::to_string(i) + ".example"},
                          {"initiator-spi", "78b2d866aece2b91"},
                          {"responder-spi", "3cb28e856c256c8e"},
                          {"encr-alg", "AES_CBC"},
                          {"encr-keysize", "128"},
                          {"integ-alg", "HMAC_SHA1_96"},
                          {"dh-group", "MODP_2048"},
                          {"child-sas", children}}}});
}

// Only the last entry is made as the probe's own, so a reader has to go through the whole stream
// before it can find it.
std::vector<std::string> Stream(std::string (*event)(unsigned i, bool fOwn), unsigned numEntries)
{
    std::vector<std::string> stream;

    for (unsigned i = 0; i < numEntries; ++i)
        stream.push_back(event(i, i + 1 == numEntries));
    return stream;
}

LinuxAddress Address(const char *text)
{
    LinuxAddress address;
    LinuxParseAddress(text, &address);
    return address;
}

// One pass of a reader over the stream; whether it found the probe's own record.
typedef bool (*Reader)(const std::vector<std::string> &stream);

// The search state lives across the events and gathers candidates, while each decoded message is
// dropped before the next is read. That keeps the heap at about one record, whatever the length of
// the stream.
bool SearchChildStreaming(const std::vector<std::string> &stream)
{
    LinuxChildSearch search;

    search.local = Address(kLocal);
    search.remote = Address(kRemote);
    search.remotePort = 5001;
    for (const std::string &message : stream) {
        ViciNode event;
        if (!ViciDecodeMessage(message.data(), message.size(), &event) ||
            !LinuxSearchChildInEvent(&search, event))
            return false;
    }
    // Exactly one candidate, and the right one: a stream of 10000 entries must yield "conn9999".
    // The stream must not be empty, or the index would wrap around.
    return search.candidates.size() == 1 &&
           search.candidates[0].name == "conn" + std::to_string(stream.size() - 1);
}

// Decodes the whole stream before parsing any of it, so the decoded events are all still held
// while the configurations are built from them. This is the peak that the streaming search is
// compared with.
bool SearchChildCollected(const std::vector<std::string> &stream)
{
    std::vector<ViciNode> events(stream.size());
    std::vector<LinuxConnConfig> conns;
    const LinuxConnConfig *conn = NULL;

    for (size_t i = 0; i < stream.size(); ++i) {
        if (!ViciDecodeMessage(stream[i].data(), stream[i].size(), &events[i]))
            return false;
    }
    for (const ViciNode &event : events) {
        if (!LinuxParseConnEvent(event, &conns))
            return false;
    }
    // The name is read only after LinuxChooseChild has returned a child, as conn starts out NULL.
    // The empty list stands for a daemon without IKE SAs.
    return LinuxChooseChild(conns, std::vector<LinuxIkeSa>(), Address(kLocal), Address(kRemote),
                            5001, &conn) != NULL &&
           conn->name == "conn" + std::to_string(stream.size() - 1);
}

// The SPI alone does not decide: the IKE SA must also have the given remote host. One matching
// child is enough.
bool IsOwner(const LinuxIkeSa &sa, const LinuxAddress &remote)
{
    for (const LinuxChildSa &child : sa.children) {
        if (child.spiOut == kOwnSpi && LinuxSameAddress(sa.remoteHost, remote))
            return true;
    }
    return false;
}

// Keeps only the SAs that match. They are copied into owners because sas, like the decoded event,
// ends with each message.
bool FindOwnerStreaming(const std::vector<std::string> &stream)
{
    const LinuxAddress remote = Address(kRemote);
    std::vector<LinuxIkeSa> owners;

    for (const std::string &message : stream) {
        ViciNode event;
        std::vector<LinuxIkeSa> sas;
        if (!ViciDecodeMessage(message.data(), message.size(), &event) ||
            !LinuxParseSaEvent(event, &sas))
            return false;
        for (const LinuxIkeSa &sa : sas) {
            if (IsOwner(sa, remote))
                owners.push_back(sa);
        }
    }
    // A second owner counts as a failure too. With 10000 entries the owner must have unique id
    // 10000, the one SaEvent gives to the last entry.
    return owners.size() == 1 && owners[0].uniqueId == stream.size();
}

// Holds all decoded events and the parsed SAs together, then counts the owners in one go at the
// end; any count but one is a failure.
bool FindOwnerCollected(const std::vector<std::string> &stream)
{
    const LinuxAddress remote = Address(kRemote);
    std::vector<ViciNode> events(stream.size());
    std::vector<LinuxIkeSa> sas;

    for (size_t i = 0; i < stream.size(); ++i) {
        if (!ViciDecodeMessage(stream[i].data(), stream[i].size(), &events[i]))
            return false;
    }
    for (const ViciNode &event : events) {
        if (!LinuxParseSaEvent(event, &sas))
            return false;
    }
    return std::count_if(sas.begin(), sas.end(),
                         [&](const LinuxIkeSa &sa) { return IsOwner(sa, remote); }) == 1;
}

// Makes the message of entry i; fOwn asks for the record that the reader has to find.
typedef std::string (*EventMaker)(unsigned i, bool fOwn);

void BenchReader(benchmark::State &state, Reader reader, EventMaker event, unsigned numEntries)
{
    // Built outside the timed loop. Its bytes are already in use when each pass begins, so they
    // count neither as time nor as the reader's heap.
    const std::vector<std::string> stream = Stream(event, numEntries);
    size_t peakBytes = 0;
    bool fRight = true;

    for (auto _ : state) {
        // The peak restarts at the bytes now in use, so the peak less before is what this pass
        // added at its highest point. If 50 MB are in use and the peak reaches 50.2 MB, the pass
        // is charged 0.2 MB.
        HeapStartPeak();
        const size_t before = HeapBytesInUse();
        // The reader stands first in the condition: the other way round, one failed pass would
        // short-circuit the later ones and they would be timed without doing any work.
        fRight = reader(stream) && fRight;
        peakBytes = std::max(peakBytes, HeapPeakBytes() - before);
    }
    // An error makes the runner leave this benchmark out of its ratios and end with a nonzero exit
    // code, so a fast but wrong reader cannot pass for a good one.
    if (!fRight)
        state.SkipWithError("the reader did not find the probe's own record");
    state.counters["peak_heap_bytes"] = (double)peakBytes;
    // Counts records rather than passes, so the reported rate is in records per second.
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)stream.size());
}

// One event whose inner records grow, for each reader: the records of one connection or IKE SA
// (authentication rounds, children, selectors, addresses, child SAs) and the connections of one
// event. Each must be read in time linear in the event; a lookup of each record from the start
// makes the time per record grow with their number.
std::string RoundsEvent(unsigned n)
{
    std::string m;
    ViciAddSectionStart(&m, "conn");
    for (unsigned i = 1; i <= n; ++i) {
        ViciAddSectionStart(&m, "local-" + std::to_string(i));
        ViciAddKeyValue(&m, "class", "pubkey");
        ViciAddSectionEnd(&m);
    }
    ViciAddSectionEnd(&m);
    return m;
}

// All n children sit in one connection, under distinct names and with no selectors of their own.
std::string ChildrenEvent(unsigned n)
{
    std::string m;
    ViciAddSectionStart(&m, "conn");
    ViciAddSectionStart(&m, "children");
    for (unsigned i = 0; i < n; ++i) {
        ViciAddSectionStart(&m, "c" + std::to_string(i));
        ViciAddKeyValue(&m, "mode", "TRANSPORT");
        ViciAddSectionEnd(&m);
    }
    ViciAddSectionEnd(&m);
    ViciAddSectionEnd(&m);
    return m;
}

// Selectors and addresses that never cover the probe's connection, so that all are tried.
std::string SelectorsEvent(unsigned n)
{
    std::string m;
    ViciAddSectionStart(&m, "conn");
    ViciAddListStart(&m, "local_addrs");
    for (unsigned i = 0; i < n; ++i)
        ViciAddListItem(&m, "10.98." + Octets(i));
    // The one local address that matches comes after n others, so a reader that tries them in
    // order passes the whole list.
    ViciAddListItem(&m, kLocal);
    ViciAddListEnd(&m);
    ViciAddSectionStart(&m, "children");
    ViciAddSectionStart(&m, "c");
    ViciAddKeyValue(&m, "mode", "TRANSPORT");
    // Each of the three lists grows with n. The time per record is still divided by n alone, which
    // leaves the ratio between the two sizes unaffected.
    ViciAddListStart(&m, "local-ts");
    for (unsigned i = 0; i < n; ++i)
        ViciAddListItem(&m, "dynamic[udp]");
    ViciAddListEnd(&m);
    ViciAddListStart(&m, "remote-ts");
    for (unsigned i = 0; i < n; ++i)
        ViciAddListItem(&m, "10.97." + Octets(i) + "/32");
    ViciAddListEnd(&m);
    ViciAddSectionEnd(&m);
    ViciAddSectionEnd(&m);
    ViciAddSectionEnd(&m);
    return m;
}

// Many small connections in one message, without children, so the cost of going from one
// connection to the next dominates.
std::string ConnsEvent(unsigned n)
{
    std::vector<ViciElement> conns;
    for (unsigned i = 0; i < n; ++i)
        conns.push_back(
            {"conn" + std::to_string(i), {{"remote_addrs", ViciList{"10.97." + Octets(i)}}}});
    return ViciMessage(conns);
}

// One IKE SA with n child SAs; their section names and reqids differ, while the name inside each
// is the same.
std::string ChildSasEvent(unsigned n)
{
    std::string m;
    ViciAddSectionStart(&m, "conn");
    ViciAddKeyValue(&m, "uniqueid", "1");
    ViciAddSectionStart(&m, "child-sas");
    for (unsigned i = 0; i < n; ++i) {
        ViciAddSectionStart(&m, "c-" + std::to_string(i));
        ViciAddKeyValue(&m, "name", "c");
        ViciAddKeyValue(&m, "reqid", std::to_string(i + 1));
        ViciAddSectionEnd(&m);
    }
    ViciAddSectionEnd(&m);
    ViciAddSectionEnd(&m);
    return m;
}

// The opposite shape to ChildSasEvent: n IKE SAs at the top level, each with nothing but its
// unique id.
std::string IkeSasEvent(unsigned n)
{
    std::string m;
    for (unsigned i = 0; i < n; ++i) {
        ViciAddSectionStart(&m, "conn" + std::to_string(i));
        ViciAddKeyValue(&m, "uniqueid", std::to_string(i + 1));
        ViciAddSectionEnd(&m);
    }
    return m;
}

// True when the message decodes and the search accepts it. Whether a child matched is not looked
// at, since the growth events are made for their size and not to hold a match.
bool SearchChildInOne(const std::string &message)
{
    LinuxChildSearch search;
    ViciNode event;

    search.local = Address(kLocal);
    search.remote = Address(kRemote);
    search.remotePort = 5001;
    return ViciDecodeMessage(message.data(), message.size(), &event) &&
           LinuxSearchChildInEvent(&search, event);
}

bool ReadSasOfOne(const std::string &message)
{
    ViciNode event;
    std::vector<LinuxIkeSa> sas;

    return ViciDecodeMessage(message.data(), message.size(), &event) &&
           LinuxParseSaEvent(event, &sas);
}

// Times a single pass. The read comes before the old flag in the condition, so it runs even after
// an earlier failure, and a flag once false stays false.
double SecondsOf(bool (*read)(const std::string &), const std::string &message, bool *fRead)
{
    const auto start = std::chrono::steady_clock::now();
    *fRead = read(message) && *fRead;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// per_entry_ratio: the time per record at 4x the records over that at 1x; about 1 when the
// reader is linear, and at most 1.5 is the target.
void BenchGrowth(benchmark::State &state, bool (*read)(const std::string &),
                 std::string (*event)(unsigned n), unsigned n)
{
    const std::string small = event(n);
    const std::string large = event(4 * n);
    // The fastest pass of each: what other work on the machine adds is left out.
    double smallSeconds = 1e9, largeSeconds = 1e9;
    bool fRead = true;

    // The allocator keeps what a pass frees: returning the larger event's memory to the system
    // after each pass, and faulting it in again, would cost it more per record than the reader.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Both sizes are read in each iteration, so a change in the machine's speed during the run
    // meets the two alike. The iteration time that the library reports is therefore the sum of
    // both passes.
    for (auto _ : state) {
        smallSeconds = std::min(smallSeconds, SecondsOf(read, small, &fRead));
        largeSeconds = std::min(largeSeconds, SecondsOf(read, large, &fRead));
    }
    // The size is tested first, so an oversized event is reported as such even if the reader
    // refused it as well; exactly 512 KiB still passes.
    if (large.size() > 512 * 1024)
        state.SkipWithError("the larger event is more than the daemon sends in one packet");
    else if (!fRead)
        state.SkipWithError("the reader refused the event");
    // With n = 4000, a small pass of 2 ms is 500 ns per record, and a large pass of 8.8 ms over
    // 16000 records is 550 ns, a ratio of 1.1. A reader quadratic in its records would come near
    // 4.
    const double perSmall = smallSeconds / n, perLarge = largeSeconds / (4.0 * n);
    state.counters["per_entry_ns_1x"] = perSmall * 1e9;
    state.counters["per_entry_ns_4x"] = perLarge * 1e9;
    state.counters["per_entry_ratio"] = perLarge / perSmall;
    state.counters["event_bytes_4x"] = (double)large.size();
}

} // namespace

void RegisterReaderBenchmarks(void)
{
    // 1x and 4x the records; the larger event stays under the daemon's 512 KiB packet.
    const struct {
        const char *name;
        bool (*read)(const std::string &);
        std::string (*event)(unsigned n);
        // The records at 1x; BenchGrowth builds the larger event from four times as many, so
        // raising n brings that event closer to the packet limit.
        unsigned n;
    } growths[] = {{"list_conns/rounds", SearchChildInOne, RoundsEvent, 4000},
                   {"list_conns/children", SearchChildInOne, ChildrenEvent, 4000},
                   {"list_conns/selectors_and_addresses", SearchChildInOne, SelectorsEvent, 2000},
                   {"list_conns/connections", SearchChildInOne, ConnsEvent, 3000},
                   {"list_sas/child_sas", ReadSasOfOne, ChildSasEvent, 3000},
                   {"list_sas/ike_sas", ReadSasOfOne, IkeSasEvent, 4000}};
    for (const auto &g : growths) {
        // The benchmark runs after this function has returned and the table is gone, so the lambda
        // captures copies of the values.
        const auto read = g.read;
        const auto event = g.event;
        const unsigned n = g.n;
        benchmark::RegisterBenchmark(
            ("reader_growth/" + std::string(g.name)).c_str(),
            [=](benchmark::State &state) { BenchGrowth(state, read, event, n); })
            ->Unit(benchmark::kMillisecond);
    }

    const struct {
        const char *name;
        EventMaker event;
        Reader reader;
    } readers[] = {{"list_conns/streaming", ConnEvent, SearchChildStreaming},
                   {"list_conns/collected", ConnEvent, SearchChildCollected},
                   {"list_sas/streaming", SaEvent, FindOwnerStreaming},
                   {"list_sas/collected", SaEvent, FindOwnerCollected}};

    // The smaller stream gets all four readers and the larger one only the two streaming ones, six
    // benchmarks in all.
    for (unsigned numEntries : kBenchStreamEntries) {
        for (const auto &r : readers) {
            // Holding every record of the larger stream takes half a gigabyte: once is enough.
            if (strstr(r.name, "collected") != NULL && numEntries != kBenchStreamEntries[0])
                continue;
            const Reader reader = r.reader;
            const EventMaker event = r.event;
            // The runner builds names such as "reader/list_sas/streaming/10000" to find these
            // results; a change to the pattern here would make its ratio lines disappear without
            // an error.
            benchmark::RegisterBenchmark(
                ("reader/" + std::string(r.name) + "/" + std::to_string(numEntries)).c_str(),
                [=](benchmark::State &state) { BenchReader(state, reader, event, numEntries); })
                ->Unit(benchmark::kMillisecond);
        }
    }
}
