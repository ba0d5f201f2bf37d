# Sourced by guest.sh: kestrava and check_kestrava as the RPM installs them (rpm --root into the
# lab folder, the layout of a Red Hat family host) against the protected peer of tcp4, and a copy
# of that kestrava given cap_net_admin, run by nobody.
RK=$L/rpmroot/usr/bin/kestrava
RP=$L/rpmroot/usr/lib64/nagios/plugins/check_kestrava

log "R1 the RPM's kestrava -v over the trap child tcp4"
ip netns exec a "$RK" -v -p 5001 10.99.0.2 > "$O/r1.txt"; rc=$?; cat "$O/r1.txt"
check "R1 the RPM's kestrava: exit 0, IKEMM and IKEQM transport, SHA1, AES-128 of the pair" \
    "[ $rc = 0 ] && grep -q 'WSAConnect: success' $O/r1.txt && grep -q '^IKEMM: AES-128, SHA1, DH_14, Preshared Key, .*, 10.99.0.1, 10.99.0.2, ' $O/r1.txt && grep -q '^IKEQM: transport, SHA1, AES-128, .*, 10.99.0.1, 10.99.0.2, ' $O/r1.txt"

log "R2 the RPM's check_kestrava, which finds the RPM's kestrava on PATH as in /usr/bin"
PATH=$L/rpmroot/usr/bin:$PATH ip netns exec a "$RP" -H 10.99.0.2 -p 5001 -w 10 -c 20 -t 30 \
    > "$O/r2.txt"; rc=$?; cat "$O/r2.txt"
check "R2 the RPM's plugin: OK (0) with connect_time, the transcript of a verbose run" \
    "[ $rc = 0 ] && head -1 $O/r2.txt | grep -q '^KESTRAVA OK - 10.99.0.2:5001 encrypted in .* | connect_time=' && grep -q '^IKEQM: transport, SHA1, AES-128, ' $O/r2.txt"

log "R3 a copy of the RPM's kestrava given cap_net_admin, run by nobody"
cp "$RK" $R/kestrava-rpm-admin && setcap cap_net_admin+ep $R/kestrava-rpm-admin
ln -sf $R/a/charon.vici /run/charon.vici && chmod o+rw $R/a/charon.vici
ip netns exec a setpriv --reuid=65534 --regid=65534 --clear-groups $R/kestrava-rpm-admin \
    -p 5001 10.99.0.2 > "$O/r3.txt"; rc=$?; cat "$O/r3.txt"
chmod o-rw $R/a/charon.vici; rm -f /run/charon.vici
check "R3 the RPM's capability copy as nobody: exit 0, success line" \
    "[ $rc = 0 ] && grep -q 'WSAConnect: success' $O/r3.txt"
