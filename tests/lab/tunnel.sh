# Sourced by guest.sh: tunnel-mode children. A third namespace c is a site behind the gateway b
# (veth vbc-vc, b forwards); a holds inside addresses on a dummy interface. Each deployment has
# its own outer pair (10.99.20-27.1 on va, .2 on vb; fd00:99:26::1/2) and inside subnets
# (10.98.0.0/16, fd00:98::/32) that no other child's policies overlap. The README's
# site-to-site and road-warrior examples, pasted from the README, are loaded as they are: this
# host's halves on a, the gateway's halves on b, whose commands run there as shown.
# Each row is judged by the SA of a whose byte counter grew and by what a sends on va and b on vb:
# ESP for the outer pair, no TCP in the clear to the inner addresses.
log "T0 site c behind gateway b; a's inside addresses on a dummy interface"
ip netns add c
ip link add vbc netns b type veth peer name vc netns c
ip -n c link set lo up; ip -n b link set vbc up; ip -n c link set vc up
ip -n b addr add 10.98.1.1/24 dev vbc; ip -n c addr add 10.98.1.10/24 dev vc
ip -n b addr add fd00:98:1::1/64 dev vbc nodad; ip -n c addr add fd00:98:1::10/64 dev vc nodad
for s in 2 3 4 5 6 7 8; do ip -n b addr add 10.98.$s.1/24 dev vbc; ip -n c addr add 10.98.$s.10/24 dev vc; done
ip -n b addr add fd00:98:2::1/64 dev vbc nodad; ip -n c addr add fd00:98:2::10/64 dev vc nodad
ip -n c route add default via 10.98.1.1; ip -n c -6 route add default via fd00:98:1::1
for i in $(seq 20 27); do ip -n a addr add 10.99.$i.1/24 dev va; ip -n b addr add 10.99.$i.2/24 dev vb; done
ip -n a addr add fd00:99:26::1/64 dev va nodad; ip -n b addr add fd00:99:26::2/64 dev vb nodad
ip netns exec b sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# b's way back to a's inside addresses goes out of vb: only b's policies encrypt it. The
# examples' gateway commands add their own.
ip -n b route add 10.98.96.0/20 via 10.99.20.1
ip -n b route add fd00:98:100::/40 via fd00:99:26::1
ip -n a link add inside type dummy; ip -n a link set inside up
for s in 101 102 103 104 105 106; do ip -n a addr add 10.98.$s.1/32 dev inside; done
ip -n a addr add fd00:98:101::1/128 dev inside nodad
# Route-based: an XFRM interface of if_id 0x25 on each side, the remote site routed through it.
for n in a b; do
    ip -n $n link add ipsec25 type xfrm dev v$n if_id 0x25; ip -n $n link set ipsec25 up
done
ip -n a route add 10.98.6.0/24 dev ipsec25 src 10.98.104.1
ip -n b route add 10.98.104.0/24 dev ipsec25
# Route-based with two children of if_id 0x2c: AES for the site 10.98.9.0/24, a null cipher for
# one host of it; narrowed children on 10.99.31 (tunnel) and 10.99.32 (transport).
for i in 30 31 32 33; do ip -n a addr add 10.99.$i.1/24 dev va; ip -n b addr add 10.99.$i.2/24 dev vb; done
for n in a b; do
    ip -n $n link add ipsec2c type xfrm dev v$n if_id 0x2c; ip -n $n link set ipsec2c up
done
ip -n b addr add 10.98.9.1/24 dev vbc; ip -n c addr add 10.98.9.10/24 dev vc
ip -n b addr add 10.98.10.1/24 dev vbc; ip -n c addr add 10.98.10.10/24 dev vc
ip -n c addr add 10.98.10.11/24 dev vc
for s in 107 108; do ip -n a addr add 10.98.$s.1/32 dev inside; done
ip -n a route add 10.98.9.0/24 dev ipsec2c src 10.98.107.1
ip -n b route add 10.98.107.0/24 dev ipsec2c
# A gateway whose default route leads through another link: a's uplink vu to netns u, where
# anything a sent in the clear would show (set up with the rows, removed after them). Four
# deployments on 10.99.34-37: site-to-site trapped and not started, road warrior trapped and
# not started (pools 10.98.201.0/28, 10.98.202.0/28); their sites are 10.98.12-15.0/24.
ip netns add u
ip link add vu netns a type veth peer name uu netns u
ip -n u link set lo up; ip -n u link set uu up; ip -n a link set vu up
ip -n a addr add 10.99.40.1/24 dev vu; ip -n u addr add 10.99.40.2/24 dev uu
for i in 34 35 36 37; do ip -n a addr add 10.99.$i.1/24 dev va; ip -n b addr add 10.99.$i.2/24 dev vb; done
for s in 12 13 14 15; do ip -n b addr add 10.98.$s.1/24 dev vbc; ip -n c addr add 10.98.$s.10/24 dev vc; done
for s in 110 111; do ip -n a addr add 10.98.$s.1/32 dev inside; done
ip -n b route add 10.98.201.0/28 via 10.99.36.1; ip -n b route add 10.98.202.0/28 via 10.99.37.1
# The far subnet of the narrowed tunnel is routed out of va from the outer address, as a
# gateway's default route through another link would; table 220 gets only what b agreed to.
ip -n a route add 10.98.10.0/24 via 10.99.31.2
ip -n b route add 10.98.108.0/24 via 10.99.31.1
# The gateway's inside address under its IKE name, and a host of the site under another.
printf '10.98.2.1 gw.lab\n10.98.2.10 c.lab\n' >> $R/hosts
ip netns exec c "$B/echod" 5001 16 & TC=$!
ip netns exec b "$B/echod" 5002 16 & TB=$!

# tun NAME PAIR A-TS B-TS START REQID: a tunnel connection between PAIR.1 (a) and PAIR.2 (b) as
# side $n sees it (b only answers); t_ida/t_idb (the sides' IKE identities), t_esp (its proposals),
# t_prop (ah: AH proposals) and t_child (more lines of the child) change the rest.
tun() {
    local lts=$3 rts=$4 st=$5 li=${t_ida:-$2$x} ri=${t_idb:-$2$y}
    [ $n = b ] && lts=$4 rts=$3 st=none li=${t_idb:-$2$x} ri=${t_ida:-$2$y}
    cat <<EOC
  $1 {
    local_addrs = $2$x
    remote_addrs = $2$y
    proposals = aes128-sha1-x25519
    local { auth = psk
            id = $li }
    remote { auth = psk
             id = $ri }
    children {
      $1 {
        mode = tunnel
        local_ts = $lts
        remote_ts = $rts
        ${t_prop:-esp}_proposals = ${t_esp:-aes128-sha1}
        start_action = $st
        reqid = $6
        ${t_child:-}
      }
    }
  }
EOC
}
# child NAME MODE LTS RTS ESP START REQID [LINES]: one child of a pconn.
child() {
    cat <<EOC
      $1 { mode = $2
           local_ts = $3
           remote_ts = $4
           esp_proposals = $5
           start_action = $6
           reqid = $7
           ${8:-} }
EOC
}
# pconn NAME PAIR LINES CHILD...: a connection with pre-shared keys between PAIR$x and PAIR$y
# as side $n sees it; LINES go in the connection, each CHILD is what child printed.
pconn() {
    local name=$1 pair=$2 lines=$3
    shift 3
    cat <<EOC
  $name {
    local_addrs = $pair$x
    remote_addrs = $pair$y
    $lines
    proposals = aes128-sha1-x25519
    local { auth = psk }
    remote { auth = psk }
    children {
$(printf '%s\n' "$@")
    }
  }
EOC
}
for n in a b; do
    if [ $n = a ]; then x=1 y=2; else x=2 y=1; fi
    {
        cat "$O/$n/swanctl.conf"
        echo "connections {"
        t_ida=10.99.20.1 t_idb=gw.lab tun s2s20 10.99.20. 10.98.101.0/24 10.98.2.0/24 none 220
        tun up22 10.99.22. 10.98.103.0/24 10.98.4.0/24 none 222
        [ $n = a ] && tun refuse22 10.99.22. 10.98.106.0/24 10.98.8.0/24 none 223
        tun h2h24 10.99.24. 10.99.24.1/32[tcp] 10.99.24.2/32[tcp] none 224
        t_child="if_id_in = 37
        if_id_out = 37" tun xfi25 10.99.25. 10.98.104.0/24 10.98.6.0/24 none 225
        tun six26 fd00:99:26:: fd00:98:101::/64 fd00:98:2::/64 none 226
        [ $n = a ] && t_prop=ah t_esp=sha1 tun ah26 10.99.26. 10.98.105.0/24 10.98.7.0/24 trap 229
        # Two transport children of one peer on two ports: web is started, db trapped.
        wl=10.99.27.1/32[tcp] wr=10.99.27.2/32[tcp/5001] dl=$wl dr=10.99.27.2/32[tcp/5002] st=trap
        [ $n = b ] && wl=$wr wr=10.99.27.1/32[tcp] dl=$dr dr=$wr st=none
        pconn ports27 10.99.27. "" "$(child web transport "$wl" "$wr" aes128-sha1 none 227)" \
            "$(child db transport "$dl" "$dr" aes128-sha1 $st 228)"
        # Both of if_id 44: the null child's selector (one host and port) is the more specific.
        nl=10.98.107.0/24 nr=10.98.9.10/32[tcp/5001] sl=10.98.107.0/24 sr=10.98.9.0/24 st=trap
        [ $n = b ] && nl=$nr nr=10.98.107.0/24 sl=$sr sr=10.98.107.0/24 st=none
        xfi="if_id_in = 44
           if_id_out = 44"
        pconn xfi30 10.99.30. "" "$(child site30 tunnel "$sl" "$sr" aes128-sha1 none 232 "$xfi")" \
            "$(child null30 tunnel "$nl" "$nr" null-sha1 $st 233 "$xfi")"
        # a asks for more than b agrees to: a subnet (b: one host), any port (b: one port).
        nr=10.98.10.0/24 pl=10.99.32.1/32[tcp] pr=10.99.32.2/32[tcp]
        [ $n = b ] && nr=10.98.10.10/32 pl=10.99.32.2/32[tcp/5002] pr=10.99.32.1/32[tcp]
        st=trap; [ $n = b ] && st=none
        tun nar31 10.99.31. 10.98.108.0/24 "$nr" none 234
        pconn nar32 10.99.32. "" "$(child nar32 transport "$pl" "$pr" aes128-sha1 none 235)"
        pconn nar33 10.99.33. "" "$(child nar33 transport "${pl/32/33}" "${pr/32/33}" aes128-sha1 $st 236)"
        tun s2s37 10.99.34. 10.98.110.0/24 10.98.12.0/24 trap 237
        tun s2s38 10.99.35. 10.98.111.0/24 10.98.13.0/24 none 238
        # Road warriors: a asks for a virtual IP, b gives it from a pool.
        for r in 39:36:14:trap 40:37:15:none; do
            IFS=: read -r rid pair site st <<< "$r"
            if [ $n = a ]; then
                side="vips = 0.0.0.0" lts=dynamic rts=10.98.$site.0/24
            else
                side="pools = p$rid" lts=10.98.$site.0/24 rts=dynamic st=none
            fi
            pconn rw$rid 10.99.$pair. "$side" "$(child rw$rid tunnel $lts $rts aes128-sha1 $st 2$rid)"
        done
        echo "}"
        if [ $n = b ]; then
            echo "pools { p39 { addrs = 10.98.201.0/28 } p40 { addrs = 10.98.202.0/28 } }"
        fi
        echo "secrets { ike-tunnel { secret = \"lab-preshared-key-0123456789\""
        i=0
        for id in gw.lab 10.99.20.1 10.99.22.1 10.99.22.2 10.99.24.1 10.99.24.2 10.99.25.1 \
            10.99.25.2 fd00:99:26::1 fd00:99:26::2 10.99.26.1 10.99.26.2 10.99.27.1 10.99.27.2 \
            10.99.30.1 10.99.30.2 10.99.31.1 10.99.31.2 10.99.32.1 10.99.32.2 10.99.33.1 \
            10.99.33.2 10.99.34.1 10.99.34.2 10.99.35.1 10.99.35.2 10.99.36.1 10.99.36.2 \
            10.99.37.1 10.99.37.2; do
            i=$((i + 1)); echo "  id-$i = $id"
        done
        echo "} }"
        if [ $n = a ]; then
            cat "$E/swanctl-site-to-site.conf" "$E/swanctl-road-warrior.conf"
        else
            cat "$E/swanctl-site-to-site-gateway.conf" "$E/swanctl-road-warrior-gateway.conf"
        fi
    } > "$O/$n/tunnel.conf"
    sw $n --load-all --file "$O/$n/tunnel.conf" > "$O/$n/tunnel-load.txt" 2>&1
    grep -E '^loading.*failed|successfully' "$O/$n/tunnel-load.txt"
done
check "T0 both sides load the tunnel rows' connections" \
    "! grep -q '^loading.*failed' $O/a/tunnel-load.txt $O/b/tunnel-load.txt && grep -q 'successfully loaded' $O/a/tunnel-load.txt && sw a --list-conns | grep -q '^s2s20:'"
gwrc=
for cmds in "$E/swanctl-site-to-site-gateway.sh" "$E/swanctl-road-warrior-gateway.sh"; do
    ip netns exec b bash -ex "$cmds" 2>&1; gwrc="$gwrc$?"
done
check "T0 the README's halves of both examples load on each side, the gateway's commands run" \
    "[ $gwrc = 00 ] && sw a --list-conns | grep -q '^office:' && sw b --list-conns | grep -q '^site:' && sw b --list-pools | grep -q office"

# What each side sends (b feeds what it decrypts of a tunnel back in through vb).
filter='net 10.99.20.0/22 or net 10.99.24.0/22 or net 10.99.30.0/23 or net 10.99.32.0/22 or net 10.99.36.0/23 or net 10.98.0.0/16 or net fd00:99:26::/64 or net fd00:98::/32'
ip netns exec a tcpdump -Q out -U -s 128 -ni va -w "$O/tunnel-a.pcap" "$filter" 2> /dev/null & TTA=$!
ip netns exec b tcpdump -Q out -U -s 128 -ni vb -w "$O/tunnel-b.pcap" "$filter" 2> /dev/null & TTB=$!
ip netns exec a tcpdump -Q out -U -s 128 -ni vu -w "$O/tunnel-u.pcap" tcp 2> /dev/null & TTU=$!
sleep 1.5
# Each outbound SA of a from an outer address: SPI, reqid, mode, bytes.
sas() { ip -n a -s xfrm state list src "$1" | awk '
    / spi /{ spi = $4; sub(/\(.*/, "", spi); r = $0; sub(/.* reqid /, "", r); sub(/\(.*/, "", r)
             m = $0; sub(/.* mode /, "", m); sub(/ .*/, "", m) }
    /^[ \t]+[0-9]+\(bytes\)/{ b = $1; sub(/\(.*/, "", b); print spi, r, m, b }'; }
# The SAs whose counters grew between two lists: "reqid R mode +N B" each.
grew() { awk 'FILENAME == ARGV[1] { b[$1] = $4; next } $4 > b[$1] + 0 { printf "reqid %s %s +%d B; ", $2, $3, $4 - b[$1] }' "$1" "$2"; }
wire() { { tcpdump -nr "$O/tunnel-a.pcap" "$1"; tcpdump -nr "$O/tunnel-b.pcap" "$1"; tcpdump -nr "$O/tunnel-u.pcap" "$1"; } 2> /dev/null | wc -l; }
# row ID OUTER-LOCAL OUTER-REMOTE INNER-TARGET ARGS...: a probe of k with ARGS; sets rc, took
# (ms), up (the grown SAs), esp and clear (the pair's ESP packets and the target's clear TCP
# packets that a and b sent so far) and prints the row's summary.
row() {
    local id=$1 src=$2 gw=$3 target=$4 t0; shift 4
    sas $src > "$O/$id-sas0.txt"
    t0=$(ms); k "$@" > "$O/$id.txt"; rc=$?; took=$(($(ms) - t0)); cat "$O/$id.txt"
    sas $src > "$O/$id-sas1.txt"; sleep 0.5
    up=$(grew "$O/$id-sas0.txt" "$O/$id-sas1.txt"); up=${up%; }
    esp=$(wire "esp and host $gw") clear=$(wire "tcp and host $target")
    echo "TIME tunnel $id: exit $rc in $took ms; $(grep -o 'success, .*' "$O/$id.txt" || tail -1 "$O/$id.txt"); SA grown: ${up:-none}; on the wire $esp ESP packets of $src-$gw, $clear clear-text tcp packets of $target"
}
# A plain connect from a, no kestrava: does the deployment carry it under ESP?
plain() { ip netns exec a timeout 8 bash -c "exec 3<>/dev/tcp/$1/5001 && read -r l <&3 && echo \"plain connect to $1: \$l\"" || echo "plain connect to $1 failed"; }

log "T1 site-to-site, started by the tool (s2s20, start_action none): a host of site c from a's inside address"
row t1 10.99.20.1 10.99.20.2 10.98.2.10 -p 5001 10.98.2.10
check "T1 exit 0 from 10.98.101.1 on s2s20's tunnel SA (reqid 220), ESP only" \
    "[ $rc = 0 ] && grep -q 'success, .* from 10.98.101.1:[0-9]* to 10.98.2.10:5001' $O/t1.txt && [[ '$up' == *'reqid 220 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
plain 10.98.2.10

log "T2 site-to-site, trapped: the README's example (doc/swanctl-site-to-site.conf)"
row t2 10.99.21.1 10.99.21.2 10.98.3.10 -p 5001 10.98.3.10
check "T2 exit 0 from 10.98.102.1, the connect's acquire brought the site's tunnel SA up, ESP only" \
    "[ $rc = 0 ] && grep -q 'from 10.98.102.1:[0-9]* to 10.98.3.10:5001' $O/t2.txt && [[ '$up' == *' tunnel +'* ]] && sw a --list-sas --ike site | grep -q INSTALLED && [ $clear = 0 ]"
plain 10.98.3.10

log "T3 site-to-site with the SA already up (up22), verbose"
sw a --initiate --child up22 > /dev/null 2>&1
sw a --list-sas --ike up22 > "$O/t3-sas.txt"
row t3 10.99.22.1 10.99.22.2 10.98.4.10 -v -p 5001 10.98.4.10
ispi=$(sed -n 's/.*up22: #[0-9]*, ESTABLISHED, IKEv2, \([0-9a-f]*\)_i.*/\1/p' "$O/t3-sas.txt")
hard=$(ip -n a -s xfrm state list src 10.99.22.1 dst 10.99.22.2 | awk '/expire add:/{sub(/.*hard /,""); sub(/\(sec\).*/,""); print; exit}')
check "T3 exit 0 on the standing SA (reqid 222), IKEQM tunnel between the gateways" \
    "[ $rc = 0 ] && [[ '$up' == *'reqid 222 tunnel'* ]] && grep -q '^IKEQM: tunnel, SHA1, AES-128, 0kb, ${hard}s, 10.99.22.1, 10.99.22.2, idletime=0s$' $O/t3.txt"
check "T3 IKEMM of up22's IKE SA: the gateways' addresses, its SPI as the cookie" \
    "[ -n '$ispi' ] && grep -q '^IKEMM: AES-128, SHA1, Preshared Key, [0-9]*s, 10.99.22.1, 10.99.22.2, icookie=0x'\$(printf %x 0x$ispi)', ' $O/t3.txt"

log "T4 road warrior: a virtual IP from b's pool (the README's doc/swanctl-road-warrior.conf)"
row t4 10.99.23.1 10.99.23.2 10.98.5.10 -p 5001 10.98.5.10
vip=$(sw a --list-sas --ike office | sed -n 's/.*\[\(10\.98\.200\.[0-9]*\)\].*/\1/p' | head -1)
check "T4 exit 0 from the virtual IP ($vip) out of 10.98.200.0/28, on office's tunnel SA" \
    "[ $rc = 0 ] && [ -n '$vip' ] && grep -q 'from $vip:[0-9]* to 10.98.5.10:5001' $O/t4.txt && [[ '$up' == *' tunnel +'* ]] && [ $clear = 0 ]"
plain 10.98.5.10

log "T5 host-to-host tunnel (h2h24, /32 selectors): the gateway b itself is the target"
row t5 10.99.24.1 10.99.24.2 10.99.24.2 -v -p 5001 10.99.24.2
check "T5 exit 0 on h2h24's tunnel SA (reqid 224), IKEQM tunnel" \
    "[ $rc = 0 ] && [[ '$up' == *'reqid 224 tunnel'* ]] && grep -q '^IKEQM: tunnel, .*10.99.24.1, 10.99.24.2, ' $O/t5.txt && [ $clear = 0 ]"

log "T6 route-based: an XFRM interface (ipsec25, if_id 0x25) carries xfi25"
row t6 10.99.25.1 10.99.25.2 10.98.6.10 -p 5001 10.98.6.10
check "T6 exit 0 from 10.98.104.1 through ipsec25 on xfi25's SA (reqid 225)" \
    "[ $rc = 0 ] && grep -q 'from 10.98.104.1:' $O/t6.txt && [[ '$up' == *'reqid 225 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
plain 10.98.6.10

log "T7 IPv6 site-to-site (six26: fd00:98:101::/64 to fd00:98:2::/64 over fd00:99:26::1/2)"
row t7 fd00:99:26::1 fd00:99:26::2 fd00:98:2::10 -6 -p 5001 fd00:98:2::10
check "T7 exit 0 from fd00:98:101::1 on six26's tunnel SA (reqid 226)" \
    "[ $rc = 0 ] && grep -qi 'from \[\?fd00:98:101:\(0:0:0:0:\|:\)1\]\?:' $O/t7.txt && [[ '$up' == *'reqid 226 tunnel'* ]] && [ $clear = 0 ]"

# The kernel's trap shows AH alone before anything is negotiated (a null cipher shows only once
# its SA is up, as K6 sees).
log "T8 a trapped AH-only tunnel child (ah26): refused, and its trap must not fire"
state "$O/t8-before.txt" ah26 10.99.26.
row t8 10.99.26.1 10.99.26.2 10.98.7.10 -p 5001 10.98.7.10
sleep 2 # an acquire would have brought an SA up by now
state "$O/t8-after.txt" ah26 10.99.26.
check "T8 13873, and the daemon's SAs and the kernel's states are as they were" \
    "failed_with $rc $O/t8.txt 13873 && diff $O/t8-before.txt $O/t8-after.txt && ! grep -q 10.99.26. $O/t8-after.txt && [ $clear = 0 ]"

log "T9 two transport children of one peer (ports27): web (tcp/5001) is up, a probe of tcp/5002 goes to db"
sw a --initiate --child web > /dev/null 2>&1
row t9 10.99.27.1 10.99.27.2 10.99.27.2 -p 5002 10.99.27.2
check "T9 exit 0 on db's SA (reqid 228), web's (227) did not grow" \
    "[ $rc = 0 ] && [[ '$up' == *'reqid 228 transport'* ]] && [[ '$up' != *'reqid 227'* ]]"

log "T10 -s with the gateway's name (gw.lab, the identity b authenticated for s2s20) and with a host's (c.lab)"
row t10 10.99.20.1 10.99.20.2 10.98.2.1 -s -p 5001 gw.lab
check "T10 -s gw.lab: exit 0 to the gateway's inside address through s2s20" \
    "[ $rc = 0 ] && grep -q 'to 10.98.2.1:5001' $O/t10.txt && [[ '$up' == *'reqid 220 tunnel'* ]]"
row t10b 10.99.20.1 10.99.20.2 10.98.2.10 -s -p 5001 c.lab
check "T10 -s c.lab: the tunnel's peer is the gateway gw.lab, not c.lab: 13801" \
    "failed_with $rc $O/t10b.txt 13801 && [ $clear = 0 ]"

log "T11 missing SAs: the peer refuses the tunnel child (refuse22); up22's outbound SA deleted behind the daemon's back"
row t11 10.99.22.1 10.99.22.2 10.98.8.10 -p 5001 10.98.8.10
check "T11 refused by the peer: 13804, nothing in the clear" "failed_with $rc $O/t11.txt 13804 && [ $clear = 0 ]"
ip -n a xfrm state deleteall src 10.99.22.1 dst 10.99.22.2
KESTRAVA_IPSEC_TIMEOUT_MS=5000 row t11b 10.99.22.1 10.99.22.2 10.98.4.10 -p 5001 10.98.4.10
check "T11 no outbound SA: a success only on an SA that grew, nothing in the clear" \
    "{ [ $rc != 0 ] && ! grep -q success $O/t11b.txt || [ -n '$up' ]; } && [ $clear = 0 ]"

log "T12 the route changed: s2s20's table-220 route removed, 10.98.2.0/24 sent out to 10.99.0.2 instead"
ip -n a route show table 220 > "$O/t12-routes.txt"; cat "$O/t12-routes.txt"
ip -n a route del 10.98.2.0/24 table 220
ip -n a route add 10.98.2.0/24 via 10.99.0.2
row t12 10.99.20.1 10.99.20.2 10.98.2.10 -p 5001 10.98.2.10
ip -n a route del 10.98.2.0/24 via 10.99.0.2
check "T12 exit 0 from 10.98.101.1 on s2s20's SA, not one packet to 10.98.2.10 in the clear" \
    "[ $rc = 0 ] && grep -q 'from 10.98.101.1:' $O/t12.txt && [[ '$up' == *'reqid 220 tunnel'* ]] && [ $clear = 0 ]"

# ikes: a's IKE SAs and installed children of a connection, one line.
ikes() { echo "$(sw a --list-sas --ike $1 2> /dev/null | grep -c ESTABLISHED) IKE SA, $(sw a --list-sas --ike $1 2> /dev/null | grep -c INSTALLED) children"; }
# at_once ID CONN: the row's probe was refused at once with 13825: nothing grew, the IKE SA and
# its child are as they were, nothing in the clear.
at_once() { failed_with $rc "$O/$1.txt" 13825 && [ $took -lt 3000 ] && [ -z "$up" ] && [ "$(ikes $2)" = '1 IKE SA, 1 children' ] && [ $clear = 0 ]; }
log "T13 route-based (if_id 44): AES child site30 up for the site, null30 (null cipher, trapped) for the one target"
sw a --initiate --child site30 > /dev/null 2>&1
row t13 10.99.30.1 10.99.30.2 10.98.9.10 -v -p 5001 10.98.9.10
ip -n a -s xfrm state list src 10.99.30.1 > "$O/t13-states.txt"
echo "xfi30 afterwards: $(ikes xfi30)"
check "T13 13873, never success: the SA that grew is null30's (reqid 233), not site30's" \
    "failed_with $rc $O/t13.txt 13873 && [[ '$up' == *'reqid 233 tunnel'* ]] && [[ '$up' != *'reqid 232'* ]] && [ $clear = 0 ]"
log "T13b both installed now: null30's SA stands for the target's port, refused before anything is sent"
row t13b 10.99.30.1 10.99.30.2 10.98.9.10 -p 5001 10.98.9.10
check "T13b 13873 again, and no SA grew" "failed_with $rc $O/t13b.txt 13873 && [ -z '$up' ] && [ $clear = 0 ]"

log "T14 narrowed tunnel: a asked for 10.98.10.0/24, b agreed to 10.98.10.10/32; a probe of .11"
sw a --initiate --child nar31 > /dev/null 2>&1
sw a --list-sas --ike nar31 > "$O/t14-sas.txt"; grep -A3 'nar31:' "$O/t14-sas.txt" | tail -2
row t14 10.99.31.1 10.99.31.2 10.98.10.11 -p 5001 10.98.10.11
echo "nar31 afterwards: $(ikes nar31)"
check "T14 13825 at once (${took} ms), nothing grew, nothing started, no clear text" "at_once t14 nar31"
row t14b 10.99.31.1 10.99.31.2 10.98.10.10 -p 5001 10.98.10.10
check "T14b the host b agreed to: exit 0 on nar31's SA (reqid 234)" \
    "[ $rc = 0 ] && grep -q 'from 10.98.108.1:' $O/t14b.txt && [[ '$up' == *'reqid 234 tunnel'* ]] && [ $clear = 0 ]"

log "T15 narrowed transport child: a asked for [tcp], b agreed to [tcp/5002]; a probe of 5001"
sw a --initiate --child nar32 > /dev/null 2>&1
row t15 10.99.32.1 10.99.32.2 10.99.32.2 -p 5001 10.99.32.2
echo "nar32 afterwards: $(ikes nar32)"
check "T15 13825 at once (${took} ms), nothing grew, no clear text" "at_once t15 nar32"
row t15b 10.99.32.1 10.99.32.2 10.99.32.2 -p 5002 10.99.32.2
check "T15b the port b agreed to: exit 0 on nar32's SA (reqid 235)" \
    "[ $rc = 0 ] && [[ '$up' == *'reqid 235 transport'* ]] && [ $clear = 0 ]"

log "T16 the same, trapped (nar33): its trap for [tcp] stands beside the narrowed child's [tcp/5002]"
sw a --initiate --child nar33 > /dev/null 2>&1
ip -n a xfrm policy list src 10.99.33.1 dir out > "$O/t16-policies.txt"
row t16 10.99.33.1 10.99.33.2 10.99.33.2 -p 5001 10.99.33.2
echo "nar33 afterwards: $(ikes nar33)"
check "T16 13825 at once (${took} ms), not the trap's way into the narrowed SA; no clear text" "at_once t16 nar33"

log "T17-T20 a's default route leads out of vu to u: the far sites are reached only through the tunnels"
ip -n a route add default via 10.99.40.2 dev vu
ip -n a route show table 220 > "$O/t17-routes.txt"
row t17 10.99.34.1 10.99.34.2 10.98.12.10 -p 5001 10.98.12.10
echo "s2s37 afterwards: $(ikes s2s37)"
check "T17 trapped site-to-site, no SA yet: the probe's own acquire brings it up, exit 0 from 10.98.110.1 on reqid 237, nothing in the clear" \
    "[ $rc = 0 ] && grep -q 'from 10.98.110.1:' $O/t17.txt && [[ '$up' == *'reqid 237 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
row t17b 10.99.34.1 10.99.34.2 10.98.12.10 -p 5001 10.98.12.10
check "T17b the same probe once the SA stands: exit 0 on reqid 237" "[ $rc = 0 ] && [[ '$up' == *'reqid 237 tunnel'* ]]"
row t18 10.99.35.1 10.99.35.2 10.98.13.10 -p 5001 10.98.13.10
echo "s2s38 afterwards: $(ikes s2s38)"
check "T18 site-to-site not started, the route leaves from vu: started by its selectors, exit 0 from 10.98.111.1 on reqid 238, nothing in the clear" \
    "[ $rc = 0 ] && grep -q 'from 10.98.111.1:' $O/t18.txt && [[ '$up' == *'reqid 238 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
row t19 10.99.36.1 10.99.36.2 10.98.14.10 -p 5001 10.98.14.10
vip=$(sw a --list-sas --ike rw39 | sed -n 's/.*\[\(10\.98\.201\.[0-9]*\)\].*/\1/p' | head -1)
echo "rw39 afterwards: $(ikes rw39), virtual IP ${vip:-none}"
check "T19 trapped road warrior: exit 0 from its virtual IP ($vip) on reqid 239, nothing in the clear" \
    "[ $rc = 0 ] && [ -n '$vip' ] && grep -q 'from $vip:' $O/t19.txt && [[ '$up' == *'reqid 239 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
row t20 10.99.37.1 10.99.37.2 10.98.15.10 -p 5001 10.98.15.10
vip=$(sw a --list-sas --ike rw40 | sed -n 's/.*\[\(10\.98\.202\.[0-9]*\)\].*/\1/p' | head -1)
echo "rw40 afterwards: $(ikes rw40), virtual IP ${vip:-none}"
check "T20 road warrior not started: exit 0 from its virtual IP ($vip) on reqid 240, nothing in the clear" \
    "[ $rc = 0 ] && [ -n '$vip' ] && grep -q 'from $vip:' $O/t20.txt && [[ '$up' == *'reqid 240 tunnel'* ]] && [ $esp -gt 0 ] && [ $clear = 0 ]"
ip -n a route del default via 10.99.40.2 dev vu
check "T17-T20 not one tcp packet left a through its uplink" "[ \$(tcpdump -nr $O/tunnel-u.pcap 2> /dev/null | wc -l) = 0 ]"

sleep 0.5; kill $TTA $TTB $TTU; wait $TTA $TTB $TTU 2> /dev/null
kill $TC $TB 2> /dev/null
esp=$(wire esp) clear=$(wire 'tcp and (net 10.98.0.0/16 or net fd00:98::/32 or host 10.99.24.2 or host 10.99.27.2 or host 10.99.32.2 or host 10.99.33.2)')
echo "on the wire (tunnel rows): $esp ESP packets, $clear clear-text tcp packets to the inner addresses"
check "wire: the tunnel rows' connections travel as ESP only" "[ $esp -gt 10 ] && [ $clear = 0 ]"
