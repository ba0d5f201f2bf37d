# Sourced by guest.sh: libreswan's pluto as the peer of a's charon, IKEv2 with a pre-shared key.
# lab.sh unpacks Debian's libreswan into $L/lsw (never installed: it conflicts with strongSwan's
# packages); pluto runs in netns p (10.99.28.2, a veth of its own to a's 10.99.28.1) and a mount
# namespace of its own, since its helper paths under /usr/libexec/ipsec are fixed and the guest's
# / is read-only. One IKE SA, two children: lsw28t, transport for tcp between the gateways
# (started over VICI), and lsw28n, a trapped tunnel between a's 10.97.201.0/24 and p's
# 10.97.202.0/24 (each inside address on a dummy interface; the scale scenario's unreachable
# peers stay below 10.97.40.0).
LS=$L/lsw/usr/libexec/ipsec PR=$R/p # pluto's NSS database, run folder and socket: tmpfs
lswVersion() { "$LS/pluto" --version 2>&1 | awk '{print $1, $2; exit}'; }
whack() { "$LS/whack" --ctlsocket "$PR/run/pluto/pluto.ctl" "$@"; }
lswWhy=
if [ ! -x "$LS/pluto" ]; then
    lswWhy="lab.sh found no libreswan package to unpack"
elif ldd "$LS/pluto" | grep -q 'not found'; then
    lswWhy="pluto's libraries are not on the host: $(ldd "$LS/pluto" | awk '/not found/{printf "%s ", $1}')"
elif ! command -v certutil > /dev/null; then
    lswWhy="no certutil on the host to make pluto's NSS database"
fi
if [ -n "$lswWhy" ]; then
    log "INTEROP pluto: SKIPPED, $lswWhy"
    return 0
fi

lswT0=$(ms)
log "I0 $(lswVersion)'s pluto in netns p as the peer of a's charon (10.99.28.0/24, tunnel 10.97.201.0/24 - 10.97.202.0/24)"
ip netns add p
ip link add va28 netns a type veth peer name vp netns p
ip -n a addr add 10.99.28.1/24 dev va28; ip -n p addr add 10.99.28.2/24 dev vp
ip -n a link add in97 type dummy; ip -n a addr add 10.97.201.1/24 dev in97
ip -n p link add in97 type dummy; ip -n p addr add 10.97.202.1/24 dev in97
for l in "a va28" "a in97" "p lo" "p vp" "p in97"; do ip -n ${l% *} link set ${l#* } up; done
# The gateway's identity, as a name of the host behind it, for -s.
echo "10.97.202.1 lsw.lab" >> $R/hosts
# pluto's updown script is off: the route back to a's inside network is the admin's.
ip -n p route add 10.97.201.0/24 via 10.99.28.1
mkdir -p "$O/p" "$PR"/{run,nss,d}
certutil -N --empty-password -d sql:"$PR/nss"
printf '@lsw.lab 10.99.28.1 : PSK "lab-preshared-key-0123456789"\n' > "$PR/ipsec.secrets"
chmod 600 "$PR/ipsec.secrets"
# Without pfs=no pluto asks for a key exchange in CREATE_CHILD_SA, which charon's proposal lacks.
cat > "$O/p/ipsec.conf" <<EOC
config setup
	logfile=$O/p/pluto.log
	dnssec-enable=no
conn %default
	keyexchange=ike
	ikev2=yes
	authby=secret
	left=10.99.28.2
	leftid=@lsw.lab
	right=10.99.28.1
	ike=aes128-sha1;modp2048
	esp=aes128-sha1
	pfs=no
	leftupdown=%disabled
	auto=add
conn lswt
	type=transport
	leftprotoport=tcp
	rightprotoport=tcp
conn lswn
	type=tunnel
	leftsubnet=10.97.202.0/24
	rightsubnet=10.97.201.0/24
EOC
ip netns exec p unshare -m sh -c "mount --bind $PR/run /run && mount --bind $L/lsw/usr/libexec /usr/libexec &&
    exec /usr/libexec/ipsec/pluto --nofork --config $O/p/ipsec.conf --secretsfile $PR/ipsec.secrets \
        --nssdir $PR/nss --ipsecdir $PR/d --rundir /run/pluto" > "$O/p/pluto.out" 2>&1 &
lswPid=$!
for i in $(seq 300); do grep -q 'listening for IKE messages' "$O/p/pluto.log" 2> /dev/null && break; sleep 0.1; done
whack --status > "$O/p/status.txt" 2>&1
{
    cat "$O/a/swanctl.conf"
    cat <<EOC
connections {
  lsw28 {
    version = 2
    local_addrs = 10.99.28.1
    remote_addrs = 10.99.28.2
    proposals = aes128-sha1-modp2048
    local { auth = psk
            id = 10.99.28.1 }
    remote { auth = psk
             id = lsw.lab }
    children {
      lsw28t {
        mode = transport
        local_ts = 10.99.28.1/32[tcp]
        remote_ts = 10.99.28.2/32[tcp]
        esp_proposals = aes128-sha1
        start_action = none
        reqid = 280
      }
      lsw28n {
        mode = tunnel
        local_ts = 10.97.201.0/24
        remote_ts = 10.97.202.0/24
        esp_proposals = aes128-sha1
        start_action = trap
        reqid = 281
      }
    }
  }
}
secrets {
  ike-lsw28 { secret = "lab-preshared-key-0123456789"
              id-1 = 10.99.28.1
              id-2 = lsw.lab }
}
EOC
} > "$O/a/interop.conf"
sw a --load-all --file "$O/a/interop.conf" 2>&1 | tail -1
ip netns exec p "$B/echod" 5001 16 & lswEcho=$!
# The wire is what each end of the veth sends: a capture of what an end receives also shows each
# packet a tunnel SA decrypts there, handed back to the stack on the same device.
ip netns exec a tcpdump -Q out -s 128 -ni va28 -w "$O/interop-a.pcap" 2> /dev/null & lswDumpA=$!
ip netns exec p tcpdump -Q out -s 128 -ni vp -w "$O/interop-p.pcap" 2> /dev/null & lswDumpP=$!
sleep 1.5
check "I0 pluto runs in p with both connections added" \
    "kill -0 $lswPid && grep -q '\"lswt\".*added IKEv2 connection' $O/p/pluto.log && grep -q '\"lswn\".*added IKEv2 connection' $O/p/pluto.log"

# Bytes the kernel counted on a's SAs of one reqid, both directions. Every dump names what it
# wants: the scale scenario's 2000 SAs and policies are still there, and printing them all takes
# seconds under emulation.
saBytes() {
    ip -n a -s xfrm state list reqid $1 |
        awk '/lifetime current:/{getline; sub(/\(bytes\).*/, ""); n+=$1} END{print n+0}'
}
lswState() { # $1: file; a's SAs and policies of the pair, its table 220, pluto's view
    {
        for x in 1 2; do ip -n a -s xfrm state list src 10.99.28.$x; done
        for x in 10.99.28.1/32 10.99.28.2/32 10.97.201.0/24 10.97.202.0/24; do
            ip -n a xfrm policy list src $x
        done
        ip -n a route show table 220 | grep '10\.97\.'
        whack --trafficstatus
        ip -n p xfrm state
    } > "$1" 2>&1
}
ikeSpis() { sw a --list-sas --ike lsw28 | sed -n 's/.*lsw28: #[0-9]*, ESTABLISHED, IKEv2, \([0-9a-f]*\)_i.* \([0-9a-f]*\)_r.*/\1 \2/p' | head -1; }
# How a run ended: its success, or the code it returned.
outcome() { grep -q 'WSAConnect: success' "$1" && echo success || grep -ohE 'error [0-9]+' "$1" | head -1; }
hardOf() { ip -n a -s xfrm state list src 10.99.28.1 dst 10.99.28.2 reqid $1 | awk '/expire add:/{sub(/.*hard /,""); sub(/\(sec\).*/,""); print; exit}'; }

log "I1 transport child lsw28t (started over VICI) with pluto as the peer: -v, then a plain run"
k -v -p 5001 10.99.28.2 > "$O/i1.txt"; rc=$?; cat "$O/i1.txt"
t28=$(saBytes 280) n28=$(saBytes 281)
k -p 5001 10.99.28.2 > "$O/i1plain.txt"; rcp=$?; cat "$O/i1plain.txt"
lswState "$O/i1-state.txt"
read -r ispi rspi <<< "$(ikeSpis)"
hard=$(hardOf 280)
i1Bytes=$(($(saBytes 280) - t28)) nGrew=$(($(saBytes 281) - n28))
echo "I1: SA reqid 280 (lsw28t) +$i1Bytes bytes over the plain run, reqid 281 (lsw28n) +$nGrew"
check "I1 -v over pluto's transport SA: exit 0, IKEMM of the IKE SA (gateways, SPIs as cookies), IKEQM transport (${hard:-?}s)" \
    "[ $rc = 0 ] && grep -q 'success, .* from 10.99.28.1:[0-9]* to 10.99.28.2:5001' $O/i1.txt &&
     grep -q '^IKEMM: AES-128, SHA1, DH_14, Preshared Key, .*, 10.99.28.1, 10.99.28.2, icookie=0x'\$(printf %x 0x${ispi:-0})', rcookie=0x'\$(printf %x 0x${rspi:-0})'\$' $O/i1.txt &&
     grep -q '^IKEQM: transport, SHA1, AES-128, .*kb, ${hard:-x}s, 10.99.28.1, 10.99.28.2, idletime=0s' $O/i1.txt"
check "I1 the plain run succeeds and only the transport SA's bytes grow; pluto counts traffic on lswt" \
    "[ $rcp = 0 ] && grep -q success $O/i1plain.txt && [ $i1Bytes -gt 0 ] && [ $nGrew = 0 ] &&
     grep -q '\"lswt\".*inBytes=[1-9]' $O/i1-state.txt"

OLDI=$L/old/kestrava
if [ -x "$OLDI" ]; then
    ip netns exec a "$OLDI" -v -p 5001 10.97.202.1 > "$O/i0-old.txt" 2>&1; rco=$?
    log "OLD I2: the tunnel child lsw28n: exit $rco, $(outcome $O/i0-old.txt)"
fi
log "I2 tunnel child lsw28n (trapped) from a's 10.97.201.1 to p's 10.97.202.1 through the gateways: -v, then a plain run"
n28=$(saBytes 281) t28=$(saBytes 280)
k -v -p 5001 10.97.202.1 > "$O/i2.txt"; rc2=$?; cat "$O/i2.txt"
k -p 5001 10.97.202.1 > "$O/i2plain.txt"; rc2p=$?; cat "$O/i2plain.txt"
lswState "$O/i2-state.txt"
hard=$(hardOf 281)
tGrew=$(($(saBytes 280) - t28)) i2Bytes=$(($(saBytes 281) - n28))
echo "I2: SA reqid 281 (lsw28n) +$i2Bytes bytes over both runs, reqid 280 (lsw28t) +$tGrew"
ip -n a route show table 220 | grep 10.97.
ip -n a xfrm state list reqid 281 | grep -E '^src|mode'
read -r ispi rspi <<< "$(ikeSpis)"
check "I2 -v through pluto's tunnel: exit 0 from 10.97.201.1, IKEMM of the same IKE SA, IKEQM tunnel between the gateways (${hard:-?}s)" \
    "[ $rc2 = 0 ] && grep -q 'success, .* from 10.97.201.1:[0-9]* to 10.97.202.1:5001' $O/i2.txt &&
     grep -q '^IKEMM: AES-128, SHA1, DH_14, Preshared Key, .*, 10.99.28.1, 10.99.28.2, icookie=0x'\$(printf %x 0x${ispi:-0})', ' $O/i2.txt &&
     grep -q '^IKEQM: tunnel, SHA1, AES-128, .*kb, ${hard:-x}s, 10.99.28.1, 10.99.28.2, idletime=0s' $O/i2.txt"
check "I2 the plain run succeeds, only the tunnel SA's bytes grow (mode tunnel), pluto counts traffic on lswn" \
    "[ $rc2p = 0 ] && grep -q success $O/i2plain.txt && [ $i2Bytes -gt 0 ] && [ $tGrew = 0 ] &&
     ip -n a xfrm state list reqid 281 | grep -q 'mode tunnel' && grep -q '\"lswn\".*inBytes=[1-9]' $O/i2-state.txt"

log "I3 -s through the tunnel: the name must be the identity pluto authenticated (@lsw.lab), not the host behind it"
k -s -p 5001 lsw.lab > "$O/i3.txt"; rc3=$?; cat "$O/i3.txt"
k -s -p 5001 10.97.202.1 > "$O/i3b.txt"; rc3b=$?; cat "$O/i3b.txt"
check "I3 -s lsw.lab (the gateway's identity) succeeds; -s 10.97.202.1: 13801, no success line" \
    "[ $rc3 = 0 ] && grep -q 'success, .* to 10.97.202.1:5001' $O/i3.txt && failed_with $rc3b $O/i3b.txt 13801"

sleep 1; kill $lswDumpA $lswDumpP; wait $lswDumpA $lswDumpP 2> /dev/null
# Packets on the wire that a filter matches, either way.
onWire() { echo $(($(tcpdump -nr "$O/interop-a.pcap" "$1" 2> /dev/null | wc -l) + $(tcpdump -nr "$O/interop-p.pcap" "$1" 2> /dev/null | wc -l))); }
# ESP packets of one child's SAs, by SPI (the ESP header follows a 20-byte IPv4 header).
espOf() {
    local n=0 spi
    for spi in $(ip -n a xfrm state list reqid $1 | sed -n 's/.* spi \(0x[0-9a-f]*\).*/\1/p'); do
        n=$((n + $(onWire "esp and ip[20:4] = $spi")))
    done
    echo $n
}
lswEsp=$(onWire esp) lswClear=$(onWire tcp)
tunEsp=$(espOf 281)
tcpdump -nr "$O/interop-a.pcap" tcp 2> /dev/null | head -5; tcpdump -nr "$O/interop-p.pcap" tcp 2> /dev/null | head -5
check "I4 wire between a and pluto: ESP only ($lswEsp packets, $tunEsp of the tunnel's SAs), no clear-text tcp" \
    "[ $lswEsp -gt 10 ] && [ $lswClear = 0 ]"
log "INTEROP $(lswVersion)'s pluto as the peer: transport child $(outcome $O/i1.txt) (-v), $(outcome $O/i1plain.txt) (plain), its SA +$i1Bytes bytes; tunnel child $(outcome $O/i2.txt) (-v), $(outcome $O/i2plain.txt) (plain), its SA +$i2Bytes bytes; wire $lswEsp ESP ($tunEsp the tunnel's), $lswClear clear-text tcp"
kill $lswEcho
echo "TIME interop row (network, pluto, both children, wire): $(($(ms) - lswT0)) ms"
whack --shutdown > /dev/null 2>&1
for i in $(seq 50); do kill -0 $lswPid 2> /dev/null || break; sleep 0.1; done
kill -9 $lswPid 2> /dev/null; wait $lswPid 2> /dev/null
