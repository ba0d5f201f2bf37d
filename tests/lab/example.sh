# Sourced by guest.sh: the README's swanctl.conf example (doc/swanctl-transport.conf), loaded as
# it is on a beside the lab's connections, with its mirror image on b, carries a probe on
# 10.99.13.0/24.
log "K20 the README's minimal swanctl.conf for a transport child (10.99.13.0/24)"
cat "$O/a/swanctl.conf" "$B/swanctl-transport.conf" > "$O/a/swanctl-example.conf"
secret=$(sed -n 's/.*secret = "\(.*\)".*/\1/p' "$B/swanctl-transport.conf")
cat "$O/b/swanctl.conf" - > "$O/b/swanctl-example.conf" <<EOC
connections {
  peer { local_addrs = 10.99.13.2
         remote_addrs = 10.99.13.1
         local { auth = psk }
         remote { auth = psk }
         children { peer { mode = transport
                           local_ts = dynamic[tcp]
                           remote_ts = dynamic[tcp] } } }
}
secrets {
  ike-peer { id = 10.99.13.1
             secret = "$secret" }
}
EOC
for n in b a; do sw $n --load-all --file "$O/$n/swanctl-example.conf" 2>&1 | tail -1; done
k -v -p 5001 10.99.13.2 > "$O/k20.txt"; rc=$?; cat "$O/k20.txt"
check "K20 the example's child carries a verbose probe: exit 0, IKEQM transport on 10.99.13.x" \
    "[ $rc = 0 ] && grep -q 'success' $O/k20.txt && grep -q '^IKEQM: transport, .*10.99.13.1, 10.99.13.2, ' $O/k20.txt"
