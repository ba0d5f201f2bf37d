# The gateway-scale scenario, sourced by guest.sh once tcp4's SA stands: N unrelated IKE
# connections loaded into a's charon and M unrelated manually keyed XFRM SAs and policies in a,
# a quarter of each in tunnel mode between inside nets of their own, for N in
# {0, LAB_SCALE / 10, LAB_SCALE} and M in {0, LAB_SCALE}. Each probe's wall time and peak RSS
# (medians of a few runs) are set against the same run with N = M = 0, and the warm -v runs of
# the transport child tcp4 and of the site-to-site tunnel tun19 against what an administrator
# types for the same answer. N = LAB_SCALE / 10 and M = LAB_SCALE stay for the checks after it.
S=$O/scale
mkdir -p "$S"
SN=${LAB_SCALE:-2000} SM=${LAB_SCALE:-2000}
SK=$((SN / 10))
admin="STRONGSWAN_CONF=$O/a/strongswan.conf swanctl --list-sas --ike tcp4 --uri unix://$R/a/charon.vici"
admin="$admin > /dev/null && ip -n a xfrm state list src 10.99.0.1 dst 10.99.0.2 > /dev/null"
tadmin="STRONGSWAN_CONF=$O/a/strongswan.conf swanctl --list-sas --ike tun19 --uri unix://$R/a/charon.vici"
tadmin="$tadmin > /dev/null && ip -n a xfrm state list src 10.99.19.1 dst 10.99.19.2 > /dev/null"

# A site-to-site tunnel between the gateways 10.99.19.1 and .2: a's inside net 10.95.1.0/24
# (10.95.1.1 on a dummy interface) and b's 10.95.2.0/24 (10.95.2.10, where echod answers too).
# Trapped on a, and up before the first run, so that its probes are warm.
scale_tunnel() {
    local n=$1 x=$2 y=$3 here=$4 there=$5 host=$6
    ip -n "$n" link add scalein type dummy
    ip -n "$n" addr add "$here.$host/24" dev scalein && ip -n "$n" link set scalein up
    cat "$O/$n/swanctl.conf" - > "$O/$n/swanctl-scale.conf" <<EOC
connections {
  tun19 { version = 2
          local_addrs = 10.99.19.$x
          remote_addrs = 10.99.19.$y
          proposals = aes128-sha1-x25519
          local { auth = psk
                  id = 10.99.19.$x }
          remote { auth = psk
                   id = 10.99.19.$y }
          children { tun19 { mode = tunnel
                             local_ts = $here.0/24
                             remote_ts = $there.0/24
                             esp_proposals = aes128-sha1
                             start_action = $7 } } }
}
secrets {
  ike-tun19 { secret = "lab-tunnel-preshared-key-0123456789"
              id-1 = 10.99.19.1
              id-2 = 10.99.19.2 }
}
EOC
    sw "$n" --load-all --file "$O/$n/swanctl-scale.conf" 2>&1 | tail -1
}
scale_tunnel b 2 1 10.95.2 10.95.1 10 none
scale_tunnel a 1 2 10.95.1 10.95.2 1 trap
sw a --initiate --child tun19 > "$S/tun19-initiate.txt" 2>&1 || cat "$S/tun19-initiate.txt"
# The lab's own set-up, without kestrava: the kernel carries a plain connection through it.
check "scale: tun19 is up and carries a plain connection from 10.95.1.1 to 10.95.2.10" \
    "ip -n a route get 10.95.2.10 | grep -q 'src 10.95.1.1 ' && ip netns exec a timeout 10 bash -c 'exec 3<>/dev/tcp/10.95.2.10/5001 && read -r l <&3 && [ \"\$l\" = hello ]'"

# The k-th unrelated tunnel's remote inside net, a /26 counted up from 10.o2.0.0.
inside='function inside(o2, k) {
    k *= 64; return sprintf("10.%d.%d.%d/26", o2 + int(k / 65536), int(k / 256) % 256, k % 256)
}'

# The lab's own connections, tun19, and n more whose addresses exist nowhere in the guest; every
# fourth a tunnel from the gateway's inside net 10.96.0.0/16 to a remote net of its own.
scale_conns() {
    awk -v n="$1" -v base="$O/a/swanctl-scale.conf" "$inside"'BEGIN {
        printf "include %s\nconnections {\n", base
        for (i = 0; i < n; i++) {
            a = int(i / 250) % 250; b = i % 250 + 1
            printf "  scale%d {\n    version = 2\n    local_addrs = 10.98.%d.%d\n", i, a, b
            printf "    remote_addrs = 10.97.%d.%d\n    local { auth = psk }\n", a, b
            printf "    remote { auth = psk }\n    children {\n      scale%d {\n", i
            if (i % 4 == 3)
                printf "        mode = tunnel\n        local_ts = 10.96.0.0/16\n        remote_ts = %s\n", \
                    inside(100, int(i / 4))
            else
                printf "        mode = transport\n"
            printf "        esp_proposals = aes128-sha1\n"
            printf "        start_action = none\n      }\n    }\n  }\n"
        }
        print "}"
    }' > "$O/a/scale-conns-$1.conf"
    t0=$(ms)
    # Beside the base file, whose certificates swanctl looks for in that file's folder.
    sw a --load-conns --file "$O/a/scale-conns-$1.conf" | tail -1
    echo "TIME scale: loading the lab's and $1 unrelated connections took $(($(ms) - t0)) ms"
}

# m manually keyed SAs and their outbound policies, on addresses of no interface; every fourth a
# tunnel from 10.96.0.0/16 to a remote net of its own.
awk -v m="$SM" -v d="$S" "$inside"'BEGIN {
    key = "0x000102030405060708090a0b0c0d0e0f"
    for (i = 0; i < m; i++) {
        a = int(i / 250) % 250; b = i % 250 + 1
        pair = sprintf("src 10.200.%d.%d dst 10.201.%d.%d", a, b, a, b)
        sel = sprintf("src 10.200.%d.%d/32 dst 10.201.%d.%d/32 proto tcp dir out", a, b, a, b)
        mode = "transport"
        if (i % 4 == 3) {
            sel = sprintf("src 10.96.0.0/16 dst %s dir out", inside(104, int(i / 4)))
            mode = "tunnel"
        }
        printf "xfrm state add %s proto esp spi 0x%x reqid %d mode %s enc cbc(aes) %s auth-trunc hmac(sha1) %s10111213 96\n", \
            pair, 268435456 + i, 20000 + i, mode, key, key > (d "/add.batch")
        printf "xfrm policy add %s priority 2000 tmpl %s proto esp mode %s reqid %d\n", \
            sel, pair, mode, 20000 + i > (d "/add.batch")
    }
}'
scale_xfrm() {
    t0=$(ms)
    ip -n a -batch "$S/add.batch"
    echo "TIME scale: adding $1 unrelated XFRM SAs and policies took $(($(ms) - t0)) ms"
}

# median of column $2 of file $1
median() { sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

scale_measure() {
    local n=$1 m=$2 i
    for i in 1 2 3; do
        ip netns exec a "$B/measure" "$S/plain-$n-$m" "$K" -p 5001 10.99.0.2 > /dev/null
        ip netns exec a "$B/measure" "$S/verbose-$n-$m" "$K" -v -p 5001 10.99.0.2 \
            > "$S/verbose-$n-$m.txt"
        "$B/measure" "$S/admin-$n-$m" sh -c "$admin"
        # From a's inside address through tun19, whose SA stands.
        ip netns exec a "$B/measure" "$S/tunnel-$n-$m" "$K" -v -p 5001 10.95.2.10 \
            >> "$S/tunnel-$n-$m.txt"
        "$B/measure" "$S/tunadmin-$n-$m" sh -c "$tadmin"
        # No child covers 10.99.2.2: the whole configuration is read, nothing is negotiated.
        ip netns exec a "$B/measure" "$S/nochild-$n-$m" "$K" -p 5001 10.99.2.2 \
            > "$S/nochild-$n-$m.txt"
    done
    # Cold: sock4 has no SA and no kernel policy, so the probe starts it over VICI. Verbose, so
    # that the server's greeting has come before the close: a reset for data that comes after
    # it leaves from the kernel's own socket, without the probe's policy, in clear text.
    sw a --terminate --ike sock4 > /dev/null
    for i in $(seq 50); do
        [ -z "$(ip -n a xfrm state list src 10.99.1.1 dst 10.99.1.2)" ] && break
        sleep 0.1
    done
    ip netns exec a "$B/measure" "$S/cold-$n-$m" "$K" -v -p 5001 10.99.1.2 > "$S/cold-$n-$m.txt"
}

# Whether all three tunnel probes of N=$1 M=$2 carried their connection; if not, says how one failed.
tunnel_ok() {
    [ "$(grep -c 'WSAConnect: success' "$S/tunnel-$1-$2.txt")" = 3 ] && return 0
    echo "failed: $(grep -v '^ failed$' "$S/tunnel-$1-$2.txt" | tail -1)"
    return 1
}

scale_report() {
    local kind n m t r t0 r0 why
    echo "SCALE kind     N      M      time ms (x N=M=0)   peak RSS KiB (x N=M=0)"
    for kind in plain verbose nochild cold admin tunnel tunadmin; do
        t0=$(median "$S/$kind-0-0" 1); r0=$(median "$S/$kind-0-0" 2)
        for n in 0 $SK $SN; do
            for m in 0 $SM; do
                if [ $kind = tunnel ] && ! why=$(tunnel_ok "$n" "$m"); then
                    printf 'SCALE %-8s %5d  %5d  %s\n' "$kind" "$n" "$m" "$why"
                    continue
                fi
                t=$(median "$S/$kind-$n-$m" 1); r=$(median "$S/$kind-$n-$m" 2)
                printf 'SCALE %-8s %5d  %5d  %6d (%sx)        %6d (%sx)\n' "$kind" "$n" "$m" \
                    "$t" "$(ratio "$t" "$t0")" "$r" "$(ratio "$r" "$r0")"
            done
        done
    done
    for n in 0 $SK $SN; do
        for m in 0 $SM; do
            printf 'SCALE warm -v / (swanctl --list-sas --ike tcp4 + ip xfrm state) at N=%d M=%d: %s\n' \
                "$n" "$m" "$(ratio "$(median "$S/verbose-$n-$m" 1)" "$(median "$S/admin-$n-$m" 1)")"
            why=$(tunnel_ok "$n" "$m") &&
                why=$(ratio "$(median "$S/tunnel-$n-$m" 1)" "$(median "$S/tunadmin-$n-$m" 1)")
            printf 'SCALE tunnel -v / (swanctl --list-sas --ike tun19 + ip xfrm state) at N=%d M=%d: %s\n' \
                "$n" "$m" "$why"
        done
    done
}

log "SCALE unrelated connections N and XFRM entries M, up to N = M = $SN"
# Adding M entries and loading N connections are the slow steps under emulation (for 10,000,
# about 5 s and 60 s on an idle host), so each is done once; unloading is quicker.
for n in 0 $SK $SN; do
    [ "$n" = 0 ] || scale_conns "$n"
    scale_measure "$n" 0
done
scale_xfrm "$SM"
for n in $SN $SK 0; do
    [ "$n" = "$SN" ] || scale_conns "$n"
    scale_measure "$n" "$SM"
done
scale_conns "$SK"
scale_report
check "scale: the -v lines under N=$SN M=$SM are those of N=M=0" \
    "grep '^IKE' $S/verbose-0-0.txt > $S/lines-0 && grep '^IKE' $S/verbose-$SN-$SM.txt > $S/lines-1 && [ -s $S/lines-0 ] && cmp -s $S/lines-0 $S/lines-1"
# The time ratios are the SCALE lines above: a busy host's emulation makes them too noisy for a
# bound. Peak memory is not; reading the machine's whole state made it 24 times as much.
vr0=$(median "$S/verbose-0-0" 2) vr=$(median "$S/verbose-$SN-$SM" 2)
check "scale: warm -v at N=$SN M=$SM within 1.5x the peak RSS of N=M=0" \
    "[ $((2 * vr)) -le $((3 * vr0)) ]"
check "scale: each cold probe started its child and succeeded" \
    "[ \$(cat $S/cold-*.txt | grep -c 'WSAConnect: success') = 6 ]"
check "scale: each probe no child covers failed with 13825" \
    "[ \$(cat $S/nochild-*.txt | grep -c 'returned error 13825') = 6 ]"
check "scale: each tunnel probe went from 10.95.1.1 through tun19, IKEQM tunnel between the gateways" \
    "[ \$(cat $S/tunnel-*.txt | grep -c 'success, .* from 10.95.1.1:[0-9]* to 10.95.2.10:5001') = 18 ] && [ \$(cat $S/tunnel-*.txt | grep -c '^IKEQM: tunnel, SHA1, AES-128, 0kb, [0-9]*s, 10.99.19.1, 10.99.19.2, idletime=0s') = 18 ]"
check "scale: the tunnel's -v lines under N=$SN M=$SM are those of N=M=0" \
    "grep '^IKE' $S/tunnel-0-0.txt | sort -u > $S/tlines-0 && grep '^IKE' $S/tunnel-$SN-$SM.txt | sort -u > $S/tlines-1 && [ \$(wc -l < $S/tlines-0) = 2 ] && cmp -s $S/tlines-0 $S/tlines-1"
tvr0=$(median "$S/tunnel-0-0" 2) tvr=$(median "$S/tunnel-$SN-$SM" 2)
check "scale: the tunnel's warm -v at N=$SN M=$SM within 1.5x the peak RSS of N=M=0" \
    "[ $((2 * tvr)) -le $((3 * tvr0)) ]"
