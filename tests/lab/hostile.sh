# Sourced by guest.sh once charon runs: how connections end and how the negotiation's deadline
# ends, on 10.99.14.0/24 and 10.99.15.0/24. hostile14 is a child without kernel policies on a
# (policies = no): only the socket's own policies protect its packets. noreq15 has no
# configured reqid, and b refuses its child, so its IKE SA stands but the child never comes.
# H3 keys a transport SA by hand between 10.99.15.1 and .2, as root could. churn16 is a child
# that H6 terminates, starts and rekeys over and over while it is probed; H7 forges netlink
# answers to the capability copy.
# With $L/old/kestrava present (a binary built before these fixes), the same runs are made with
# it last and what they did is printed, for comparison; they check nothing.
for n in a b; do
    if [ $n = a ]; then x=1 y=2 pol=no esp=aes128-sha1; else x=2 y=1 pol=yes esp=aes256-sha256; fi
    {
        cat "$O/$n/swanctl.conf"
        echo "connections {"
        conn hostile14 10.99.14. 32 aes128-sha1-modp2048 aes128-sha1 none 190 $pol
        conn noreq15 10.99.15. 32 aes128-sha1-modp2048 $esp none 0 yes
        conn churn16 10.99.16. 32 aes128-sha1-modp2048 aes128-sha1 none 0 yes
        echo "}"
        echo "secrets { ike-hostile { secret = \"lab-preshared-key-0123456789\""
        echo "  id-1 = 10.99.14.1"; echo "  id-2 = 10.99.14.2"
        echo "  id-3 = 10.99.15.1"; echo "  id-4 = 10.99.15.2"
        echo "  id-5 = 10.99.16.1"; echo "  id-6 = 10.99.16.2 } }"
    } > "$O/$n/hostile.conf"
    sw $n --load-all --file "$O/$n/hostile.conf" 2>&1 | tail -1
done
# A server that greets 0.6 s late, and one that closes only after the client has closed.
ip netns exec b "$B/echod" 5002 16 600 & HL=$!
ip netns exec b "$B/echod" 5003 16 0 eof & HE=$!
capture() { ip netns exec b tcpdump -s 128 -ni vb -w "$1" 'net 10.99.14.0/24 or net 10.99.15.0/24' 2> /dev/null & HT=$!; sleep 1.5; }
uncapture() { sleep 2; kill $HT; wait $HT 2> /dev/null; }
clearTcp() { tcpdump -nr "$1" "tcp and net 10.99.14.0/24 $2" 2> /dev/null | wc -l; }
# Plain runs of the hostile14 child, three to each server given (5001 greets at once and
# closes). The old binary's stay off 5001, whose clear text guest.sh's wire check counts.
plainRuns() {
    local bin=$1 out=$2 ok=0 port
    for port in $3 $3 $3; do
        ip netns exec a "$bin" -p $port 10.99.14.2 > "$out-$port.txt" 2>&1 && ok=$((ok + 1))
    done
    echo $ok
}

# b sends one bare ACK (through its own policy, as ESP) to each connection a lists in $1 (ss
# output): a answers each from its timewait socket, which has no policy of its own.
ackEach() {
    ip netns exec b /usr/bin/python3 - "$1" <<'EOP'
import socket, struct, sys
def checksum(data):
    data += b"\0" * (len(data) % 2)
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    return ~(s + (s >> 16)) & 0xFFFF
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
for line in open(sys.argv[1]):
    fields = line.split()
    (la, lp), (ra, rp) = (f.rsplit(":", 1) for f in fields[-2:])
    header = struct.pack("!HHIIBBHHH", int(rp), int(lp), 1, 1, 5 << 4, 0x10, 1024, 0, 0)
    pseudo = socket.inet_aton(ra) + socket.inet_aton(la) + struct.pack("!BBH", 0, 6, len(header))
    header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
    raw.sendto(header, (la, 0))
EOP
}
log "H1 plain runs of a child without kernel policies (hostile14) to servers that greet late or close after the probe"
capture "$O/hostile.pcap"
t0=$(ms); ok=$(plainRuns "$K" "$O/h1" "5002 5003 5001"); t1=$(ms)
# The connections a closed first end in TIME_WAIT on a, where the kernel answers the peer from
# no socket.
ip netns exec a ss -tanH state time-wait '( dst 10.99.14.2 )' > "$O/h1-tw.txt"
uncapture
esp=$(tcpdump -nr "$O/hostile.pcap" 'esp and net 10.99.14.0/24' 2> /dev/null | wc -l)
clear=$(clearTcp "$O/hostile.pcap")
# The TIME_WAIT side: b sends one bare ACK (through its own policy, as ESP) to each connection a
# holds in TIME_WAIT; a answers each from the timewait socket, which has no policy of its own:
# only the global policy the tool left for the connection's ports protects the answer.
capture "$O/hostile-tw.pcap"
ackEach "$O/h1-tw.txt"
uncapture
twClear=$(tcpdump -nr "$O/hostile-tw.pcap" 'tcp and src 10.99.14.1' 2> /dev/null | wc -l)
twEsp=$(tcpdump -nr "$O/hostile-tw.pcap" 'esp and src 10.99.14.1' 2> /dev/null | wc -l)
echo "TIME_WAIT side: $(wc -l < $O/h1-tw.txt) connections in TIME_WAIT, one ACK of the peer's to each: a answered with $twClear clear-text tcp packets and $twEsp ESP packets"
check "H1 the connections in TIME_WAIT answer the peer as ESP only, under the policy of their ports" \
    "[ -s $O/h1-tw.txt ] && [ $twClear = 0 ] && [ $twEsp -ge \$(wc -l < $O/h1-tw.txt) ]"
tcpdump -nr "$O/hostile.pcap" 'tcp and net 10.99.14.0/24' 2> /dev/null | head -5
echo "TIME 9 plain runs of hostile14 (late greeter, closing server): $((t1 - t0)) ms in all; $esp ESP packets, $clear clear-text tcp packets; $(wc -l < $O/h1-tw.txt) connections in TIME_WAIT on a"
check "H1 9 plain runs of a policies = no child succeed, and none of their packets leaves in the clear" \
    "[ $ok = 9 ] && [ $esp -gt 30 ] && [ $clear = 0 ]"

log "H2 a child without a configured reqid whose IKE SA stands but whose child never comes (noreq15), deadline 3 s"
t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=3000 k -p 5001 10.99.15.2 > "$O/h2.txt"; rc=$?; t1=$(ms); cat "$O/h2.txt"
sw a --list-sas --ike noreq15 > "$O/h2-sas.txt"
echo "TIME child that never comes, deadline 3 s: $((t1 - t0)) ms"
# The upper bound leaves a busy two-core host's emulation room to start and end the process.
check "H2 13805 (no SA before the deadline), not 1062, within the deadline and a margin; its IKE SA stands" \
    "failed_with $rc $O/h2.txt 13805 && [ $((t1 - t0)) -lt 20000 ] && grep -q ESTABLISHED $O/h2-sas.txt"

# A peer that drops what comes for one port, after decrypting it, as a firewall behind the peer's
# ESP would: the SA of hostile14 stands (H1), the SYNs leave as ESP and are never answered.
ip -n b xfrm policy add src 10.99.14.1/32 dst 10.99.14.2/32 proto tcp dport 5005 dir in \
    priority 1 action block
log "H4 deadline, peer silent: b blocks port 5005 of hostile14 (its SA standing), deadline 3 s"
sw a --list-sas --ike hostile14 > "$O/h4-sas.txt"
t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=3000 k -p 5005 10.99.14.2 > "$O/h4.txt"; rc=$?; t1=$(ms)
cat "$O/h4.txt"
KESTRAVA_IPSEC_TIMEOUT_MS=3000 k -v -p 5005 10.99.14.2 > "$O/h4v.txt"; rcv=$?; t2=$(ms)
KESTRAVA_IPSEC_TIMEOUT_MS=3000 ip netns exec a "$L/pkg/usr/lib/nagios/plugins/check_kestrava" \
    --kestrava "$K" -H 10.99.14.2 -p 5005 \
    > "$O/h4p.txt"; rcp=$?; t3=$(ms)
cat "$O/h4p.txt"
echo "TIME peer silent, deadline 3 s: plain $((t1 - t0)) ms (exit $rc), -v $((t2 - t1)) ms (exit $rcv), check_kestrava $((t3 - t2)) ms (exit $rcp, its timeout 22 s)"
# The bounds are generous: a busy two-core host's emulation needs room to start and end them.
check "H4 plain and -v: 10060 at the deadline, not after the kernel's SYN retries; the SA stood" \
    "grep -q ESTABLISHED $O/h4-sas.txt && failed_with $rc $O/h4.txt 10060 && failed_with $rcv $O/h4v.txt 10060 &&
     [ $((t1 - t0)) -ge 3000 ] && [ $((t1 - t0)) -lt 13000 ] && [ $((t2 - t1)) -lt 13000 ]"
check "H4 check_kestrava: CRITICAL with 0x274c inside its own timeout" \
    "[ $rcp = 2 ] && grep -q '^KESTRAVA CRITICAL - .*0x274c' $O/h4p.txt && [ $((t3 - t2)) -lt 13000 ]"

# Kills between the connect and the close, of hostile14 (no kernel policies on a): whatever ends
# the process, its connections' last packets, and what a's kernel answers for them from no
# socket, must leave as ESP. The server on 5004 sends nothing and closes once the client has
# closed, so a killed client's connection ends in TIME_WAIT on a (unread data would make the
# kernel reset it instead).
ip netns exec b /usr/bin/python3 -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 5004)); s.listen(16)
def drain(c):
    while c.recv(4096): pass
    c.close()
while True: threading.Thread(target=drain, args=(s.accept()[0],), daemon=True).start()' & HH=$!
egress() {
    ip netns exec a tcpdump -Q out -s 128 -ni va -w "$1-a.pcap" 'net 10.99.14.0/24' 2> /dev/null & HA=$!
    ip netns exec b tcpdump -Q out -s 128 -ni vb -w "$1-b.pcap" 'net 10.99.14.0/24' 2> /dev/null & HB=$!
    sleep 1.5
}
unegress() { sleep 2; kill $HA $HB; wait $HA $HB 2> /dev/null; }
onEgress() { { tcpdump -nr "$1-a.pcap" "$2"; tcpdump -nr "$1-b.pcap" "$2"; } 2> /dev/null | wc -l; }
# Runs bin in a with its arguments and sends it signal sig wait seconds after its success line.
# Each line of its output is written at once and followed by a pause of 2 s (strace delays the
# return of every write), so that the signal comes after the connect and before the close. A
# job in the background ignores SIGINT unless told otherwise, as Ctrl-C's target does not.
killAfterSuccess() {
    local bin=$1 out=$2 sig=$3 wait=$4 pid tool i st
    shift 4
    KESTRAVA_IPSEC_TIMEOUT_MS=15000 ip netns exec a strace -f -o /dev/null -e trace=write \
        -e inject=write:delay_exit=2000000 env --default-signal=INT stdbuf -oL "$bin" "$@" \
        > "$out" 2>&1 & pid=$!
    for i in $(seq 1500); do grep -q success "$out" && break; sleep 0.01; done
    tool=$(pgrep -P $pid)
    sleep "$wait"; kill -$sig $tool; wait $pid; st=$?
    echo "$(basename "$out"): exit $st after SIG$sig, $(grep -c success "$out") success line"
}
# The kills, and then an ACK of b's to each of a's connections still waiting to end.
killRuns() {
    local bin=$1 out=$2
    killAfterSuccess "$bin" "$out-a.txt" KILL 0 -p 5004 10.99.14.2
    killAfterSuccess "$bin" "$out-b.txt" INT 0.5 -p 5004 10.99.14.2
    killAfterSuccess "$bin" "$out-c.txt" KILL 0 -v -p 5004 10.99.14.2
    killAfterSuccess "$bin" "$out-d.txt" KILL 1 -v -p 5004 10.99.14.2
    killAfterSuccess "$bin" "$out-e.txt" INT 0 -v -p 5004 10.99.14.2
    sleep 1
    ip netns exec a ss -tanH state time-wait state fin-wait-2 '( dst 10.99.14.2 )' > "$out-tw.txt"
    ackEach "$out-tw.txt"
}
log "H5 killed before close: SIGKILL or SIGINT between the connect and the close, a policies = no child (hostile14)"
egress "$O/h5"
killRuns "$K" "$O/h5" | tee "$O/h5-kills.txt"
unegress
h5Clear=$(onEgress "$O/h5" tcp) h5Esp=$(onEgress "$O/h5" esp)
echo "killed runs: $(wc -l < $O/h5-tw.txt) connections left waiting on a; on egress of both sides $h5Clear clear-text tcp packets, $h5Esp ESP packets"
{ tcpdump -nr "$O/h5-a.pcap" tcp; tcpdump -nr "$O/h5-b.pcap" tcp; } 2> /dev/null | head -5
check "H5 each signal ended its run after the success line, and nothing of the killed runs leaves in the clear" \
    "[ \$(cat $O/h5-[a-e].txt | grep -c success) = 5 ] && [ \$(grep -c 'exit 1[34][0-9] after' $O/h5-kills.txt) = 5 ] &&
     [ -s $O/h5-tw.txt ] && [ $h5Clear = 0 ] && [ $h5Esp -gt 20 ]"
OLD=$L/old/kestrava
# Last: the old binary's connections are answered in the clear for minutes afterwards.
if [ -x "$OLD" ]; then
    log "H0 the old binary, for comparison: plain runs of a child without kernel policies"
    capture "$O/hostile-old.pcap"
    ok=$(plainRuns "$OLD" "$O/h0" "5002 5003")
    uncapture
    log "OLD H1: $ok of 6 plain runs succeeded; on the wire $(clearTcp $O/hostile-old.pcap) clear-text tcp packets, $(clearTcp $O/hostile-old.pcap 'and tcp[tcpflags] & tcp-rst != 0') of them RSTs"
    t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=3000 ip netns exec a "$OLD" -p 5002 10.99.15.2 > "$O/h0-noreq.txt" 2>&1; rc=$?; t1=$(ms)
    log "OLD H2: child without a reqid, deadline 3 s: exit $rc after $((t1 - t0)) ms: $(grep 'returned error' $O/h0-noreq.txt)"
    t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=3000 timeout 30 ip netns exec a "$OLD" -p 5005 10.99.14.2 > "$O/h0-silent.txt" 2>&1; rc=$?; t1=$(ms)
    log "OLD H4: peer silent, deadline 3 s: exit $rc (124: still waiting when ended at 30 s) after $((t1 - t0)) ms: $(grep 'returned error' $O/h0-silent.txt)"
    egress "$O/h0-kill"
    killRuns "$OLD" "$O/h0-kill" | tee "$O/h0-kills.txt"
    unegress
    log "OLD H5: killed runs: $(wc -l < $O/h0-kill-tw.txt) connections left waiting on a; on egress $(onEgress "$O/h0-kill" tcp) clear-text tcp packets, $(onEgress "$O/h0-kill" esp) ESP packets"
fi
kill $HH 2> /dev/null
ip -n b xfrm policy delete src 10.99.14.1/32 dst 10.99.14.2/32 proto tcp dport 5005 dir in


log "H3 a transport SA root keyed by hand (all-zero keys, reqid 300) between 10.99.15.1 and .2"
for n in a b; do
    for d in "10.99.15.1 10.99.15.2 0x3001" "10.99.15.2 10.99.15.1 0x3002"; do
        read -r src dst spi <<< "$d"
        ip -n $n xfrm state add src $src dst $dst proto esp spi $spi reqid 300 mode transport \
            enc 'cbc(aes)' 0x00000000000000000000000000000000 \
            auth-trunc 'hmac(sha1)' 0x0000000000000000000000000000000000000000 96
    done
done
# Policies on both sides, as a hand-keyed pair needs: the kernel applies an SA only through one.
for n in a b; do
    if [ $n = a ]; then x=1 y=2; else x=2 y=1; fi
    ip -n $n xfrm policy add src 10.99.15.$x dst 10.99.15.$y proto tcp dir out tmpl proto esp mode transport reqid 300
    ip -n $n xfrm policy add src 10.99.15.$y dst 10.99.15.$x proto tcp dir in tmpl proto esp mode transport reqid 300
done
k -p 5001 10.99.15.2 > "$O/h3.txt"; rc=$?; cat "$O/h3.txt"
k -v -p 5001 10.99.15.2 > "$O/h3v.txt"; rcv=$?; cat "$O/h3v.txt"
if [ -x "$OLD" ]; then
    ip netns exec a "$OLD" -v -p 5001 10.99.15.2 > "$O/h0-manual.txt" 2>&1; rco=$?
    log "OLD H3: -v over the hand-keyed SA: exit $rco: $(tail -1 $O/h0-manual.txt)"
fi
check "H3 a plain run succeeds over the SA that encrypts; -v ends with 13894: no IKE SA keyed it" \
    "[ $rc = 0 ] && grep -q success $O/h3.txt && [ $rcv = $((13894 % 256)) ] && grep -q 'keyed by hand' $O/h3v.txt"
ip -n a xfrm state deleteall src 10.99.15.1; ip -n a xfrm state deleteall src 10.99.15.2
ip -n b xfrm state deleteall src 10.99.15.1; ip -n b xfrm state deleteall src 10.99.15.2
ip -n b xfrm policy delete src 10.99.15.2 dst 10.99.15.1 proto tcp dir out
ip -n b xfrm policy delete src 10.99.15.1 dst 10.99.15.2 proto tcp dir in
kill $HL $HE 2> /dev/null

# The outcomes of a series of runs, as "N success" and "N code" for each other code.
tally() { sort | uniq -c | sed 's/^ *//' | paste -sd, -; }
# A run's code: the error a call returned, else the code of the trace of the call that failed.
codeOf() {
    local hex
    if [ "$1" = 0 ] && grep -q success "$2"; then echo success; return; fi
    grep -o 'returned error [0-9]*' "$2" | tail -1 | grep -o '[0-9]*$' && return
    hex=$(grep -oE '^0x[0-9a-f]+ - ' "$2" | tail -1 | cut -d' ' -f1)
    if [ -n "$hex" ]; then echo $((hex)); else echo "exit$1"; fi
}
churnRuns() {
    local bin=$1 out=$2 i rc
    for i in $(seq 1 20); do
        KESTRAVA_IPSEC_TIMEOUT_MS=5000 ip netns exec a "$bin" -v -p 5004 10.99.16.2 > "$out-$i.txt" 2>&1; rc=$?
        codeOf $rc "$out-$i.txt"
    done | tally
}
log "H6 20 -v probes of churn16 while it is terminated, started and rekeyed every 0.3 s"
# A connection whose child the daemons delete under it: b, whose policies go with the child,
# then answers it in the clear, and a must send nothing but ESP. The port is the row's own, so
# that b's clear text stays out of the wire check of 5001.
ip netns exec b "$B/echod" 5004 16 & HS=$!
sw a --initiate --child churn16 > /dev/null 2>&1
( while :; do
    sw a --terminate --child churn16 > /dev/null 2>&1; sleep 0.3
    sw a --initiate --child churn16 > /dev/null 2>&1; sleep 0.3
    sw a --rekey --child churn16 > /dev/null 2>&1; sleep 0.3
done ) & HC=$!
ip netns exec b tcpdump -s 128 -ni vb -w "$O/h6.pcap" 'tcp and net 10.99.16.0/24' 2> /dev/null & HT=$!; sleep 1.5
h6=$(churnRuns "$K" "$O/h6")
sleep 2; kill $HT; wait $HT 2> /dev/null
[ -x "$OLD" ] && h6old=$(churnRuns "$OLD" "$O/h0-churn")
kill $HC $HS; wait $HC $HS 2> /dev/null
ownClear=$(tcpdump -nr "$O/h6.pcap" 'src 10.99.16.1' 2> /dev/null | wc -l)
peerClear=$(tcpdump -nr "$O/h6.pcap" 'src 10.99.16.2' 2> /dev/null | wc -l)
echo "H6 new: $h6; in the clear: $ownClear tcp packets from a, $peerClear from b"
[ -x "$OLD" ] && log "OLD H6: $h6old"
check "H6 no probe during the churn says 13894 (keyed by hand), some succeed, and a sends no clear text" \
    "! grep -l 'keyed by hand' $O/h6-*.txt && echo '$h6' | grep -q success && [ $ownClear = 0 ]"

log "H7 root forges netlink answers (NLMSG_ERROR -EPERM, sequence 1) to the capability copy run by nobody"
# The copy's netlink sockets take its process id as their port: once the forger is ready, the
# run's shell writes its id and waits a moment before it becomes the copy, and the forger sends to
# that port from another of the same namespace all the while, as only a holder of CAP_NET_ADMIN
# may.
mkdir -p $R/forge && chmod 1777 $R/forge
forgeRuns() {
    local out=$1 i rc pid
    for i in 1 2 3 4 5; do
        pid=$R/forge/$(basename "$out")-$i.pid
        rm -f "$pid" "$pid.ready"
        ip netns exec a /usr/bin/python3 - "$pid" "$out-$i.forger" <<'EOP' &
import os, socket, struct, sys, time
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 6)  # NETLINK_XFRM
s.bind((0, 0))
error = struct.pack("=IHHII", 36, 2, 0, 1, 0) + struct.pack("=i", -1) + struct.pack("=IHHII", 16, 0, 0, 1, 0)
open(sys.argv[1] + ".ready", "w").close()
end = time.time() + 20
while not os.path.exists(sys.argv[1]) and time.time() < end:
    time.sleep(0.001)
pid = int(open(sys.argv[1]).read())
sent = refused = 0
end = time.time() + 3
while time.time() < end and os.path.exists("/proc/%d" % pid):
    try:
        s.sendto(error, (pid, 0)); sent += 1
    except OSError:
        refused += 1
open(sys.argv[2], "w").write("%d %d\n" % (sent, refused))
EOP
        HF=$!
        for _ in $(seq 200); do [ -e "$pid.ready" ] && break; sleep 0.05; done
        ip netns exec a setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
            'echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && sleep 0.3 && exec "$@"' "$pid" \
            $R/kestrava-admin -p 5001 10.99.0.2 > "$out-$i.txt" 2>&1; rc=$?
        wait $HF
        codeOf $rc "$out-$i.txt"
    done | tally
}
h7=$(forgeRuns "$O/h7")
delivered=$(cat $O/h7-*.forger | awk '{ s += $1 } END { print s + 0 }')
echo "H7 new: $h7; of the forger's datagrams the kernel delivered $delivered"
if [ -x "$OLD" ]; then
    cp "$OLD" $R/kestrava-admin && setcap cap_net_admin+ep $R/kestrava-admin
    h7old=$(forgeRuns "$O/h0-forged")
    log "OLD H7: $h7old; of the forger's datagrams the kernel delivered $(cat $O/h0-forged-*.forger | awk '{ s += $1 } END { print s + 0 }')"
    cp "$K" $R/kestrava-admin && setcap cap_net_admin+ep $R/kestrava-admin
fi
check "H7 every run of the copy under forged answers succeeds" "[ '$h7' = '5 success' ]"
