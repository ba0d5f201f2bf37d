# Sourced by guest.sh: the README's transport example in its two halves, pasted from the README
# (swanctl-transport.conf on a beside the lab's connections, swanctl-transport-peer.conf on b),
# carries a probe on 10.99.13.0/24 with strongSwan's default proposals.
log "K20 the README's transport example, both halves (10.99.13.0/24)"
cat "$O/a/swanctl.conf" "$E/swanctl-transport.conf" > "$O/a/swanctl-example.conf"
cat "$O/b/swanctl.conf" "$E/swanctl-transport-peer.conf" > "$O/b/swanctl-example.conf"
for n in b a; do
    sw $n --load-all --file "$O/$n/swanctl-example.conf" > "$O/$n/example-load.txt" 2>&1
    grep -E '^loading.*failed|successfully' "$O/$n/example-load.txt"
done
check "K20 both halves load" \
    "! grep -q '^loading.*failed' $O/a/example-load.txt $O/b/example-load.txt && sw b --list-conns | grep -q '^peer:'"
k -v -p 5001 10.99.13.2 > "$O/k20.txt"; rc=$?; cat "$O/k20.txt"
check "K20 the example's child carries a verbose probe: exit 0, IKEQM transport on 10.99.13.x" \
    "[ $rc = 0 ] && grep -q 'success' $O/k20.txt && grep -q '^IKEQM: transport, .*10.99.13.1, 10.99.13.2, ' $O/k20.txt"
sw a --list-sas --ike peer | tee "$O/k20-sas.txt"
# The algorithms alone, not the keys.
ip -n a xfrm state list src 10.99.13.1 dst 10.99.13.2 | awk '/^\t(aead|enc|auth)/ {print $1, $2}'
# The quick start's first plugin run, over the example's default proposals; it finds kestrava on
# PATH, as /usr/bin is where the package installs it.
PATH=$L/pkg/usr/bin:$PATH ip netns exec a "$L/pkg/usr/lib/nagios/plugins/check_kestrava" \
    -H 10.99.13.2 -p 5001 -w 10 -c 20 > "$O/k20-plugin.txt"; rc=$?; head -1 "$O/k20-plugin.txt"
check "K20 the plugin over the example: OK, the status line ends with the traffic type alone" \
    "[ $rc = 0 ] && head -1 $O/k20-plugin.txt | grep -qE '^KESTRAVA OK - 10.99.13.2:5001 encrypted in [0-9.]+s: transport \| '"
