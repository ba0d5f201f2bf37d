#!/bin/bash
# Runs inside the lab guest as PID 1, from the host's / (9p, read-only); $1 is the lab folder
# (9p, read-write). Two netns "hosts" a (10.99.x.1) and b (10.99.x.2), one charon each, IKEv2
# and IKEv1 with pre-shared keys and certificates; the kestrava unpacked from the package runs in
# a against b.
L=$1; B=$L/bin; O=$L/out; R=/var/tmp/lab # R: tmpfs, unix sockets cannot live on 9p
E=$B/examples # the README's examples, as lab.sh pasted them from it
rm -rf "$O"; mkdir -p "$O" "$R"
exec > >(tee "$O/guest.log") 2>&1
. "$B/lab.env" # LAB_SCALE
up() { cut -d' ' -f1 /proc/uptime; }
log() { echo "== [$(up)] $*"; }
pass=0 fail=0
check() { if eval "$2"; then echo "PASS: $1"; pass=$((pass + 1)); else echo "FAIL: $1"; fail=$((fail + 1)); fi; }
log "guest start, kernel $(uname -r)"
echo "$B/modprobe" > /proc/sys/kernel/modprobe

ip netns add a; ip netns add b
ip link add va netns a type veth peer name vb netns b
for i in $(seq 0 19); do
    ip -n a addr add 10.99.$i.1/24 dev va; ip -n b addr add 10.99.$i.2/24 dev vb
done
ip -n a addr add fd00:99::1/64 dev va nodad; ip -n b addr add fd00:99::2/64 dev vb nodad
for n in a b; do ip -n $n link set lo up; done
ip -n a link set va up; ip -n b link set vb up
# Names for the peer-identity checks; the guest's / is read-only, so /etc/hosts is laid over.
printf '127.0.0.1 localhost\n10.99.1.2 b.lab\n10.99.0.2 wrong.lab\n' > $R/hosts
mount --bind $R/hosts /etc/hosts
# The group that may run the capability copy and open a's VICI socket, as the README makes it,
# with the monitoring engines' user in it; a's charon takes it from the README's
# kestrava-group.conf.
gid=$(awk -F: '{used[$3] = 1} END {g = 990; while (g in used) g--; print g}' /etc/group)
{ cat /etc/group; echo "netadmin:x:$gid:nagios"; } > $R/group
mount --bind $R/group /etc/group

# Certificates made with pki: one CA, one ECDSA certificate for each host.
pki --gen --type ecdsa --size 256 --outform der > "$R/ca.key"
pki --self --ca --lifetime 30 --in "$R/ca.key" --type ecdsa --dn "CN=Lab CA" --outform der > "$R/ca.der"
for n in a b; do
    mkdir -p "$O/$n"/{x509,x509ca,ecdsa}
    cp "$R/ca.der" "$O/$n/x509ca/ca.der"
    pki --gen --type ecdsa --size 256 --outform der > "$O/$n/ecdsa/$n.key"
    pki --pub --in "$O/$n/ecdsa/$n.key" --type ecdsa |
        pki --issue --cacert "$R/ca.der" --cakey "$R/ca.key" --type pub --dn "CN=$n.lab" \
            --san $n.lab --lifetime 30 --outform der > "$O/$n/x509/$n.der"
done

for n in a b; do
    if [ $n = a ]; then x=1 y=2 pol=no; else x=2 y=1 pol=yes; fi
    mkdir -p "$O/$n" "$R/$n/run"
    cat > "$O/$n/strongswan.conf" <<EOC
charon {
  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey constraints curve25519 aes sha1 sha2 hmac gcm kdf kernel-netlink socket-default vici
  plugins {
    vici { socket = unix://$R/$n/charon.vici }
  }
  filelog {
    log { path = $O/$n/charon.log
          time_format = %H:%M:%S
          default = 1
          flush_line = yes }
  }
}
swanctl {
  load = pem pkcs1 pkcs8 x509 pubkey openssl random nonce
}
$([ $n = a ] && cat "$E/kestrava-group.conf")
EOC
    # name prefix tsbits ike-proposal esp-proposal start-action reqid policies local-id remote-id;
    # ver, auth (pubkey: the host's certificate), prop (ah: AH proposals), mode and proto (the
    # selectors' protocol) change the rest.
    conn() {
        local certs=
        [ "${auth:-psk}" = pubkey ] && certs="certs = $n.der"
        cat <<EOC
  $1 {
    version = ${ver:-2}
    local_addrs = $2$x
    remote_addrs = $2$y
    proposals = $4
    local { auth = ${auth:-psk}
            $certs
            id = ${10:-$2$x} }
    remote { auth = ${auth:-psk}
             id = ${11:-$2$y} }
    children {
      $1 {
        mode = ${mode:-transport}
        local_ts = $2$x/$3${proto-[tcp]}
        remote_ts = $2$y/$3${proto-[tcp]}
        ${prop:-esp}_proposals = $5
        start_action = $6
        reqid = $7
        policies = $8
      }
    }
  }
EOC
    }
    if [ $n = a ]; then ida=@a.lab idb=@b.lab; else ida=@b.lab idb=@a.lab; fi
    {
        echo "connections {"
        if [ $n = a ]; then # a roaming server's connection, listed first, for 10.99.6.0/24
            cat <<EOC
  rw {
    version = 2
    local_addrs = %any
    remote_addrs = %any
    proposals = aes128-sha1-modp2048
    local { auth = psk }
    remote { auth = psk }
    children {
      rw {
        mode = transport
        local_ts = dynamic[tcp]
        remote_ts = 10.99.6.0/24[tcp]
        esp_proposals = aes128-sha1
        reqid = 110
      }
    }
  }
EOC
        fi
        conn tcp4 10.99.0. 32 aes128-sha1-modp2048 aes128-sha1 trap 40 yes
        conn tcp6 fd00:99:: 128 aes128gcm16-sha256-x25519 aes128gcm16 trap 60 yes
        conn sock4 10.99.1. 32 aes256-sha256-ecp256 aes256-sha256 none 70 $pol "" $ida $idb
        conn null4 10.99.3. 32 aes128-sha1-modp2048 null-sha1 trap 80 yes
        conn site6 10.99.6. 32 aes128-sha1-modp2048 aes128-sha1 none 120 yes
        conn many7 10.99.7. 32 aes128-sha1-x25519 aes128-sha1 none 130 yes
        mode=tunnel proto= conn tun8 10.99.8. 32 aes128-sha1-x25519 aes128-sha1 trap 140 yes
        prop=ah conn ah9 10.99.9. 32 aes128-sha1-x25519 sha1 trap 150 yes
        prop=ah conn ah12 10.99.12. 32 aes128-sha1-x25519 sha1 none 180 yes
        ver=1 conn v1x10 10.99.10. 32 aes128-sha1-modp2048 aes128-sha1 none 160 yes
        auth=pubkey conn cert11 10.99.11. 32 aes128-sha256-ecp256 aes128-sha1 none 170 yes "" $n.lab $([ $n = a ] && echo b || echo a).lab
        if [ $n = a ]; then # b has no such connections: their negotiations fail
            conn fail4 10.99.4. 32 aes128-sha1-modp2048 aes128-sha1 none 90 no
            conn trapfail4 10.99.5. 32 aes128-sha1-modp2048 aes128-sha1 trap 100 yes
        fi
        echo "}"
        cat <<EOC
secrets {
  ike-lab { secret = "lab-preshared-key-0123456789"
            id-1 = 10.99.0.1
            id-2 = 10.99.0.2
            id-3 = fd00:99::1
            id-4 = fd00:99::2
            id-5 = a.lab
            id-6 = b.lab
            id-7 = 10.99.3.1
            id-8 = 10.99.3.2
            id-9 = 10.99.4.1
            id-10 = 10.99.4.2
            id-11 = 10.99.5.1
            id-12 = 10.99.5.2
            id-13 = 10.99.6.1
            id-14 = 10.99.6.2
            id-15 = 10.99.7.1
            id-16 = 10.99.7.2
            id-17 = 10.99.8.1
            id-18 = 10.99.8.2
            id-19 = 10.99.9.1
            id-20 = 10.99.9.2
            id-21 = 10.99.10.1
            id-22 = 10.99.10.2
            id-23 = 10.99.12.1
            id-24 = 10.99.12.2 }
}
EOC
    } > "$O/$n/swanctl.conf"
    # Each charon gets its own /run (its pid file path is fixed).
    ip netns exec $n sh -c "mount --bind $R/$n/run /run && STRONGSWAN_CONF=$O/$n/strongswan.conf exec /usr/lib/ipsec/charon" > "$O/$n/charon.out" 2>&1 &
done
for i in $(seq 300); do [ -S $R/a/charon.vici ] && [ -S $R/b/charon.vici ] && break; sleep 0.1; done
sw() { local n=$1; shift; STRONGSWAN_CONF=$O/$n/strongswan.conf swanctl "$@" --uri unix://$R/$n/charon.vici; }
for n in b a; do sw $n --load-all --file "$O/$n/swanctl.conf" 2>&1 | tail -1; done
log "charon up, configs loaded"
ip netns exec b "$B/echod" 5001 200 &
# What each side sends: b feeds what it decrypts of a tunnel back in through vb, where a capture
# of both directions shows it in the clear.
ip netns exec b tcpdump -Q out -s 128 -ni vb -w "$O/vb.pcap" 2> "$O/tcpdump.err" & TD=$!
ip netns exec a tcpdump -Q out -s 128 -ni va -w "$O/va.pcap" 2>> "$O/tcpdump.err" & TA=$!
sleep 1

export KESTRAVA_VICI_SOCKET=$R/a/charon.vici
K=$L/pkg/usr/bin/kestrava # as the package installs it
k() { ip netns exec a "$K" "$@"; }
ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The exit status keeps the low byte of the code; the code itself is printed.
failed_with() { [ "$(sed -n 's/.*returned error \([0-9]*\).*/\1/p' "$2")" = "$3" ] && [ "$1" = $(($3 % 256)) ] && ! grep -q success "$2"; }
secs() { sed -n 's/.*success, \([0-9.]*\)s.*/\1/p' "$1"; }

"$B/vici_tool" -S $R/a/charon.vici list-conns list-conn > "$O/list-conns.txt"
check "VICI client against charon: list-conns streams the fourteen connections" \
    "[ \$(grep -c '^event list-conn' $O/list-conns.txt) = 14 ] && grep -q 'mode = TRANSPORT' $O/list-conns.txt"

log "K1 protected connect, no SA yet (trap child tcp4, reqid 40)"
k -p 5001 10.99.0.2 > "$O/k1.txt"; rc=$?; cat "$O/k1.txt"
check "K1 success line, exit 0" "[ $rc = 0 ] && grep -q 'TCP over IPSec WSAConnect: success' $O/k1.txt"

log "K2 verbose run over the existing SA"
k -v -p 5001 10.99.0.2 > "$O/k2.txt"; rc=$?; cat "$O/k2.txt"
# Plain and verbose runs in turn: the difference is the lookup's time.
plain=0 verbose=0
for i in 1 2 3; do
    t0=$(ms); k -p 5001 10.99.0.2 > "$O/k2plain.txt"; t1=$(ms)
    k -v -p 5001 10.99.0.2 > /dev/null; t2=$(ms)
    plain=$((plain + t1 - t0)); verbose=$((verbose + t2 - t1))
done
check "K2 verbose exit 0" "[ $rc = 0 ]"
sw a --list-sas --ike tcp4 | tee "$O/k2-sas.txt"
ip -n a -s xfrm state | tee "$O/k2-xfrm.txt"
mm=$(grep '^IKEMM: ' "$O/k2.txt"); qm=$(grep '^IKEQM: ' "$O/k2.txt")
ispi=$(sed -n 's/.*tcp4: #[0-9]*, ESTABLISHED, IKEv2, \([0-9a-f]*\)_i.* \([0-9a-f]*\)_r.*/\1/p' "$O/k2-sas.txt")
rspi=$(sed -n 's/.*tcp4: #[0-9]*, ESTABLISHED, IKEv2, \([0-9a-f]*\)_i.* \([0-9a-f]*\)_r.*/\2/p' "$O/k2-sas.txt")
check "K2 IKEMM algorithms match list-sas AES_CBC-128/HMAC_SHA1_96/MODP_2048, PSK" \
    "grep -q 'AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_2048' $O/k2-sas.txt && [[ '$mm' == 'IKEMM: AES-128, SHA1, DH_14, Preshared Key, '* ]]"
check "K2 IKEMM addresses and cookies equal the IKE SPIs" \
    "[[ '$mm' == *', 10.99.0.1, 10.99.0.2, icookie=0x'\$(printf %x 0x$ispi)', rcookie=0x'\$(printf %x 0x$rspi) ]]"
hard=$(awk '/src 10.99.0.1 dst 10.99.0.2/{f=1} f&&/expire add:/{sub(/.*hard /,""); sub(/\(sec\).*/,""); print; exit}' "$O/k2-xfrm.txt")
check "K2 IKEQM transport, SHA1, AES-128 as in the XFRM dump (hmac(sha1), cbc(aes) 128)" \
    "grep -q 'auth-trunc hmac(sha1)' $O/k2-xfrm.txt && grep -q 'enc cbc(aes)' $O/k2-xfrm.txt && [[ '$qm' == 'IKEQM: transport, SHA1, AES-128, '* ]]"
check "K2 IKEQM lifetime is the SA's hard add expiry ($hard s), addresses, idle time" \
    "[[ '$qm' == *'kb, ${hard}s, 10.99.0.1, 10.99.0.2, idletime=0s' ]]"
echo "TIME connect with existing SA: $(secs $O/k2plain.txt)s (tool's figure), whole run $((plain / 3)) ms"
echo "TIME lookup: verbose run $((verbose / 3)) ms minus plain run $((plain / 3)) ms = $(( (verbose - plain) / 3 )) ms"
echo "TIME connect without SA (IKE + ESP negotiated): $(secs $O/k1.txt)s"

# The checks below run with the scale load in place.
. "$B/scale.sh"

log "K3 IPv6 (trap child tcp6, AES-GCM, x25519: values without labels are left out)"
k -6 -v -p 5001 fd00:99::2 > "$O/k3.txt"; rc=$?; cat "$O/k3.txt"
sw a --list-sas --ike tcp6 > "$O/k3-sas.txt"
check "K3 IPv6 verbose exit 0 with both SA lines" "[ $rc = 0 ] && grep -q '^IKEMM: ' $O/k3.txt && grep -q '^IKEQM: transport' $O/k3.txt"
check "K3 IPv6 addresses print all eight groups" "grep -q '\[fd00:99:0:0:0:0:0:1\], \[fd00:99:0:0:0:0:0:2\]' $O/k3.txt"
# The pair's SAs alone: the scale scenario's unrelated ones are in place by now.
ip -n a -s xfrm state list src fd00:99::1 dst fd00:99::2 > "$O/k3-xfrm.txt"
ispi=$(sed -n 's/.*tcp6: #[0-9]*, ESTABLISHED, IKEv2, \([0-9a-f]*\)_i.* \([0-9a-f]*\)_r.*/\1/p' "$O/k3-sas.txt")
hard=$(awk '/src fd00:99::1 dst fd00:99::2/{f=1} f&&/expire add:/{sub(/.*hard /,""); sub(/\(sec\).*/,""); print; exit}' "$O/k3-xfrm.txt")
# AES_GCM_16 has no main-mode label, an AEAD no integrity and curve25519 no group: all left out.
check "K3 IKEMM of AES_GCM_16/CURVE_25519 keeps only what has labels, SPIs as cookies" \
    "grep -q 'AES_GCM_16-128/PRF_HMAC_SHA2_256/CURVE_25519' $O/k3-sas.txt && grep -q '^IKEMM: Preshared Key, 14400s, .*icookie=0x'\$(printf %x 0x$ispi)', ' $O/k3.txt"
check "K3 IKEQM of rfc4106(gcm(aes)): no labelled transform, lifetime ${hard}s as in the XFRM dump" \
    "grep -q 'aead rfc4106(gcm(aes))' $O/k3-xfrm.txt && grep -q '^IKEQM: transport, 0kb, ${hard}s, ' $O/k3.txt"

log "K4 child without kernel policies (sock4, start_action none): the tool starts it over VICI; -s against the IKE identity"
k -s -v -p 5001 b.lab > "$O/k4.txt"; rc=$?; cat "$O/k4.txt"
check "K4 -s b.lab: identity @b.lab authenticated, exit 0" "[ $rc = 0 ] && grep -q 'success' $O/k4.txt"
check "K4 IKEMM AES-256, SHA256, DH_ECP_256" "grep -q '^IKEMM: AES-256, SHA256, DH_ECP_256, Preshared Key, 14400s, 10.99.1.1, 10.99.1.2, ' $O/k4.txt"
# hmac(sha256) has no quick-mode label, so the transform is left out as a whole.
check "K4 IKEQM of cbc(aes)-256/hmac(sha256) leaves the transform out" \
    "ip -n a xfrm state list src 10.99.1.1 dst 10.99.1.2 | grep -q 'auth-trunc hmac(sha256)' && grep -q '^IKEQM: transport, 0kb, [0-9]*s, 10.99.1.1, 10.99.1.2, idletime=0s' $O/k4.txt"
k -s -p 5001 wrong.lab > "$O/k4b.txt"; rc=$?; cat "$O/k4b.txt"
check "K4 -s wrong.lab: peer identity 10.99.0.2 is not wrong.lab, 13801, no success line" \
    "failed_with $rc $O/k4b.txt 13801"

log "K5 destination no child covers (10.99.2.2)"
k -p 5001 10.99.2.2 > "$O/k5.txt"; rc=$?; cat "$O/k5.txt"
check "K5 no covering child: 13825, no success line" "failed_with $rc $O/k5.txt 13825 && grep -qi 'no transport- or tunnel-mode child' $O/k5.txt"

log "K6 child with a null cipher (null4, ESP null-sha1)"
k -p 5001 10.99.3.2 > "$O/k6.txt"; rc=$?; cat "$O/k6.txt"
check "K6 null cipher refused: 13873, no success line" "failed_with $rc $O/k6.txt 13873"

log "K8 a child the peer refuses (fail4, started over VICI)"
k -p 5001 10.99.4.2 > "$O/k8.txt"; rc=$?; cat "$O/k8.txt"
check "K8 negotiation failed: 13804, no success line" "failed_with $rc $O/k8.txt 13804"

log "K9 a trapped child the peer refuses (trapfail4): the connect waits for its deadline"
t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=3000 k -p 5001 10.99.5.2 > "$O/k9.txt"; rc=$?; t1=$(ms); cat "$O/k9.txt"
echo "TIME a trapped child the peer refuses, 3 s deadline: the run took $((t1 - t0)) ms"
# The upper bound leaves a busy two-core host's emulation room to start and end the process.
check "K9 no SA before the deadline: 13805 after 3 s, no success line" \
    "failed_with $rc $O/k9.txt 13805 && [ $((t1 - t0)) -ge 3000 ] && [ $((t1 - t0)) -lt 20000 ]"

log "K10 a copy given cap_net_admin and run by nobody ignores the caller's daemon socket"
# For this check only the system's socket path leads to a's daemon, open to others; the caller's
# KESTRAVA_VICI_SOCKET names no daemon. Root's run honours it; the copy must not. The kernel
# knows nothing of 10.99.2.2, so both runs must ask the daemon, whose answer is that no child
# covers it.
cp "$K" $R/kestrava-admin && setcap cap_net_admin+ep $R/kestrava-admin
ln -sf $R/a/charon.vici /run/charon.vici && chmod o+rw $R/a/charon.vici
KESTRAVA_VICI_SOCKET=$R/none ip netns exec a setpriv --reuid=65534 --regid=65534 --clear-groups \
    $R/kestrava-admin -p 5001 10.99.2.2 > "$O/k10.txt"; rc=$?; cat "$O/k10.txt"
KESTRAVA_VICI_SOCKET=$R/none k -p 5001 10.99.2.2 > "$O/k10root.txt"; rootrc=$?; cat "$O/k10root.txt"
check "K10 the capability copy as nobody talks to the system's daemon (13825); root's run the caller's (1062)" \
    "failed_with $rc $O/k10.txt 13825 && failed_with $rootrc $O/k10root.txt 1062"
nobody() { ip netns exec a setpriv --reuid=65534 --regid=65534 --clear-groups $R/kestrava-admin "$@"; }

log "K17 libnl's NLCB and NLDBG from the caller of the capability copy print nothing it reads"
NLCB=debug NLDBG=7 nobody -v -p 5001 10.99.0.2 > "$O/k17.txt" 2> "$O/k17.err"; rc=$?; cat "$O/k17.txt"
# Every key of every SA on the machine, as ip prints it and as a hex dump would show its start.
ip -n a xfrm state | grep -oE '0x[0-9a-f]{16,}' | sed 's/^0x//' | sort -u > "$O/k17.keys"
leaked=0
while read -r key; do
    grep -qiF -e "$key" -e "$(echo "${key:0:8}" | sed 's/../& /g; s/ $//')" "$O/k17.txt" "$O/k17.err" && leaked=1
done < "$O/k17.keys"
check "K17 NLCB=debug NLDBG=7: -v as nobody succeeds, none of $(wc -l < "$O/k17.keys") keys and no netlink dump in its output" \
    "[ $rc = 0 ] && grep -q '^IKEQM: ' $O/k17.txt && [ -s $O/k17.keys ] && [ $leaked = 0 ] && [ ! -s $O/k17.err ] && ! grep -qE 'NETLINK|DBG<' $O/k17.txt"

log "K18 the daemon's socket closed to others, as charon makes it: the copy says who may open it"
chmod o-rw $R/a/charon.vici
nobody -p 5001 10.99.2.2 > "$O/k18.txt"; rc=$?; cat "$O/k18.txt"
rm -f /run/charon.vici
check "K18 permission denied on the VICI socket: 1314, its own text, no success line" \
    "failed_with $rc $O/k18.txt 1314 && grep -q 'refuses this user' $O/k18.txt"

log "K19 -6 to an IPv4-mapped address: the dual-stack socket goes through the IPv4 child (tcp4)"
k -6 -p 5001 ::ffff:10.99.0.2 > "$O/k19.txt"; rc=$?; cat "$O/k19.txt"
check "K19 -6 ::ffff:10.99.0.2 connects under the IPv4 policy, exit 0" "[ $rc = 0 ] && grep -q 'success' $O/k19.txt"

# What the daemon holds for one connection and the kernel for its addresses (larval SAs too).
state() { { sw a --list-sas --raw --ike $2; ip -n a xfrm state | grep -A1 "$3"; } > "$1"; }

log "K11 a roaming connection (rw, remote %any) listed first covers the site peer, whose child (site6) has no SA"
k -v -p 5001 10.99.6.2 > "$O/k11.txt"; rc=$?; cat "$O/k11.txt"
check "K11 the site child is started, not the roaming one: exit 0, SAs of site6" \
    "[ $rc = 0 ] && grep -q '^IKEQM: transport, SHA1, AES-128, .*10.99.6.1, 10.99.6.2, ' $O/k11.txt && sw a --list-sas --ike site6 | grep -q INSTALLED"

log "K12 20 probes at once from cold (many7, started over VICI), the daemon asked for its stats meanwhile"
# The daemon's answer time to another client, from one process (a program's start-up alone
# takes a good part of a second under emulation): idle first, then during the probes.
asktimes() { "$B/vici_tool" -S $R/a/charon.vici -r "$R/stop" stats; }
rm -f "$R/stop"; asktimes > "$O/k12-idle.txt" & ST=$!; sleep 2; touch "$R/stop"; wait $ST
rm -f "$R/stop"; asktimes > "$O/k12-stats.txt" & ST=$!
t0=$(ms); pids=
for i in $(seq 20); do k -p 5001 10.99.7.2 > "$O/k12-$i.txt" 2>&1 & pids="$pids $!"; done
wait $pids; t1=$(ms); touch "$R/stop"; wait $ST
ok=$(grep -l 'WSAConnect: success' "$O"/k12-*.txt | wc -l)
idle=$(sort -n "$O/k12-idle.txt" | tail -1)
longest=$(sort -n "$O/k12-stats.txt" | tail -1); asked=$(wc -l < "$O/k12-stats.txt")
grep -h 'returned error' "$O"/k12-*.txt | sort | uniq -c
echo "TIME 20 probes at once from cold: $ok of 20 succeeded in $((t1 - t0)) ms; the daemon answered stats $asked times meanwhile, the longest in $longest ms (idle: at most $idle ms)"
# A daemon whose workers the probes held would answer only once the negotiations ended or the
# probes' 20 s deadline passed; emulation on a busy host is slow (6 s seen under a CPU load on
# the same two cores), but not that slow.
check "K12 20 probes at once from cold all succeed, the daemon answers others within 15 s meanwhile" \
    "[ $ok = 20 ] && [ ${longest:-99999} -lt 15000 ]"

log "K13 only a trapped host-to-host tunnel-mode child (tun8) covers the peer: the connect's acquire brings it up"
k -p 5001 10.99.8.2 > "$O/k13.txt"; rc=$?; cat "$O/k13.txt"
check "K13 exit 0 on a tunnel-mode SA of tun8 (reqid 140)" \
    "[ $rc = 0 ] && grep -q success $O/k13.txt && ip -n a xfrm state list src 10.99.8.1 dst 10.99.8.2 | grep -q 'reqid 140 .*mode tunnel'"

log "K14 AH-only children, trapped (ah9) and started over VICI (ah12): refused at once"
# Refused at once, not at the deadline: a 30 s one, and half of it as the bound.
state "$O/k14-before.txt" ah9 10.99.9.
t0=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=30000 k -p 5001 10.99.9.2 > "$O/k14.txt"; rc=$?; t1=$(ms); cat "$O/k14.txt"
state "$O/k14-after.txt" ah9 10.99.9.
t2=$(ms); KESTRAVA_IPSEC_TIMEOUT_MS=30000 k -p 5001 10.99.12.2 > "$O/k14b.txt"; rc2=$?; t3=$(ms); cat "$O/k14b.txt"
echo "TIME AH-only child refused in $((t1 - t0)) ms (trapped), $((t3 - t2)) ms (started, negotiation included)"
check "K14 trapped AH: 13873 well before a 30 s deadline, nothing negotiated" \
    "failed_with $rc $O/k14.txt 13873 && [ $((t1 - t0)) -lt 15000 ] && diff $O/k14-before.txt $O/k14-after.txt"
check "K14 started AH: 13873 once its SA is up, well before the 30 s deadline" \
    "failed_with $rc2 $O/k14b.txt 13873 && [ $((t3 - t2)) -lt 15000 ]"

log "K15 IKEv1 next to IKEv2 (v1x10, started over VICI)"
k -v -p 5001 10.99.10.2 > "$O/k15.txt"; rc=$?; cat "$O/k15.txt"
sw a --list-sas --ike v1x10 > "$O/k15-sas.txt"; cat "$O/k15-sas.txt"
ispi=$(sed -n 's/.*v1x10: #[0-9]*, ESTABLISHED, IKEv1, \([0-9a-f]*\)_i.* \([0-9a-f]*\)_r.*/\1/p' "$O/k15-sas.txt")
check "K15 IKEv1 SA: exit 0, IKEMM cookies are the IKEv1 SPIs, IKEQM of the SA" \
    "[ $rc = 0 ] && [ -n '$ispi' ] && grep -q '^IKEMM: AES-128, SHA1, DH_14, Preshared Key, .*icookie=0x'\$(printf %x 0x$ispi)', ' $O/k15.txt && grep -q '^IKEQM: transport, SHA1, AES-128, .*10.99.10.1, 10.99.10.2, ' $O/k15.txt"

log "K16 certificates made with pki (cert11, ECDSA): the hash of a's certificate in the brackets"
k -v -p 5001 10.99.11.2 > "$O/k16.txt"; rc=$?; cat "$O/k16.txt"
hash=$(sha1sum "$O/a/x509/a.der" | cut -d' ' -f1 | tr a-f A-F)
check "K16 exit 0, IKEMM shows Certificate [ $hash ]" \
    "[ $rc = 0 ] && grep -q '^IKEMM: AES-128, SHA256, DH_ECP_256, Certificate \[ $hash \], ' $O/k16.txt"

. "$B/hostile.sh"
. "$B/example.sh"
. "$B/tunnel.sh" # tunnel-mode children: site-to-site, road warrior, route-based, two ports
. "$B/interop.sh" # libreswan's pluto as the peer, on 10.99.28.0/24
. "$B/monitor.sh" # the monitoring engine's checks, and the plugin's cost
. "$B/rpm.sh" # the tool as the RPM installs it

sleep 0.5; kill $TD $TA; wait $TD $TA 2>/dev/null
onwire() { { tcpdump -nr "$O/va.pcap" "$1"; tcpdump -nr "$O/vb.pcap" "$1"; } 2>/dev/null | wc -l; }
esp=$(onwire esp) clear=$(onwire 'tcp port 5001')
echo "on the wire: $esp ESP packets, $clear cleartext tcp/5001 packets"
check "wire: the tool's connections travel as ESP only" "[ $esp -gt 10 ] && [ $clear = 0 ]"

log "K7 stopped daemon"
kill $(cat $R/a/run/charon.pid); sleep 1
k -p 5001 10.99.0.2 > "$O/k7.txt"; rc=$?; cat "$O/k7.txt"
check "K7 no daemon: 1062, no success line" "failed_with $rc $O/k7.txt 1062"
kill $(cat $R/b/run/charon.pid) 2>/dev/null; sleep 0.5
log "guest done"
echo "$pass passed, $fail failed"
echo $fail > "$O/failed"
echo o > /proc/sysrq-trigger; sleep 10
