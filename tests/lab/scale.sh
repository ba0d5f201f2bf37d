# The gateway-scale scenario, sourced by guest.sh once tcp4's SA stands: N unrelated IKE
# connections loaded into a's charon and M unrelated manually keyed XFRM SAs and policies in a,
# for N in {0, LAB_SCALE / 10, LAB_SCALE} and M in {0, LAB_SCALE}. Each probe's wall time and
# peak RSS (medians of a few runs) are set against the same run with N = M = 0, and the warm -v
# run against what an administrator types for the same answer. N = LAB_SCALE / 10 and
# M = LAB_SCALE stay for the checks after it.
S=$O/scale
mkdir -p "$S"
SN=${LAB_SCALE:-2000} SM=${LAB_SCALE:-2000}
SK=$((SN / 10))
admin="STRONGSWAN_CONF=$O/a/strongswan.conf swanctl --list-sas --ike tcp4 --uri unix://$R/a/charon.vici"
admin="$admin > /dev/null && ip -n a xfrm state list src 10.99.0.1 dst 10.99.0.2 > /dev/null"

# The lab's own connections and n more whose addresses exist nowhere in the guest.
scale_conns() {
    awk -v n="$1" -v base="$O/a/swanctl.conf" 'BEGIN {
        printf "include %s\nconnections {\n", base
        for (i = 0; i < n; i++) {
            a = int(i / 250) % 250; b = i % 250 + 1
            printf "  scale%d {\n    version = 2\n    local_addrs = 10.98.%d.%d\n", i, a, b
            printf "    remote_addrs = 10.97.%d.%d\n    local { auth = psk }\n", a, b
            printf "    remote { auth = psk }\n    children {\n      scale%d {\n", i
            printf "        mode = transport\n        esp_proposals = aes128-sha1\n"
            printf "        start_action = none\n      }\n    }\n  }\n"
        }
        print "}"
    }' > "$O/a/scale-conns-$1.conf"
    t0=$(ms)
    # Beside the base file, whose certificates swanctl looks for in that file's folder.
    sw a --load-conns --file "$O/a/scale-conns-$1.conf" | tail -1
    echo "TIME scale: loading the lab's and $1 unrelated connections took $(($(ms) - t0)) ms"
}

# m manually keyed transport SAs and their outbound policies, on addresses of no interface.
awk -v m="$SM" -v d="$S" 'BEGIN {
    key = "0x000102030405060708090a0b0c0d0e0f"
    for (i = 0; i < m; i++) {
        a = int(i / 250) % 250; b = i % 250 + 1
        pair = sprintf("src 10.200.%d.%d dst 10.201.%d.%d", a, b, a, b)
        sel = sprintf("src 10.200.%d.%d/32 dst 10.201.%d.%d/32 proto tcp dir out", a, b, a, b)
        printf "xfrm state add %s proto esp spi 0x%x reqid %d mode transport enc cbc(aes) %s auth-trunc hmac(sha1) %s10111213 96\n", \
            pair, 268435456 + i, 20000 + i, key, key > (d "/add.batch")
        printf "xfrm policy add %s priority 2000 tmpl %s proto esp mode transport reqid %d\n", \
            sel, pair, 20000 + i > (d "/add.batch")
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

scale_report() {
    local kind n m t r t0 r0
    echo "SCALE kind     N      M      time ms (x N=M=0)   peak RSS KiB (x N=M=0)"
    for kind in plain verbose nochild cold admin; do
        t0=$(median "$S/$kind-0-0" 1); r0=$(median "$S/$kind-0-0" 2)
        for n in 0 $SK $SN; do
            for m in 0 $SM; do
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
