# Sourced by guest.sh: Debian's nagios4 runs check_kestrava, as the package installs it and
# through the package's command definition, in namespace a against a protected peer (tcp4), a
# peer no child covers (10.99.2.2) and a child with a null cipher (null4); the states and
# perfdata are read from the engine's status file. Then Debian's icinga2, as its own user nagios,
# runs the package's CheckCommand with the capability copy; its states are read from the state
# file it writes when it stops. Last, the plugin's own cost over that of kestrava -v alone.
P=$L/pkg/usr/lib/nagios/plugins/check_kestrava
N=$R/nagios # the engine's query socket cannot live on 9p
mkdir -p "$N/checkresults"

log "M1 nagios4 with three services of check_kestrava"
cat > "$N/nagios.cfg" <<EOC
log_file=$N/nagios.log
cfg_file=$L/pkg/etc/nagios-plugins/config/kestrava.cfg
cfg_file=$N/objects.cfg
object_cache_file=$N/objects.cache
precached_object_file=$N/objects.precache
resource_file=$N/resource.cfg
status_file=$N/status.dat
status_update_interval=1
nagios_user=root
nagios_group=root
check_external_commands=0
lock_file=$N/nagios.pid
temp_file=$N/nagios.tmp
temp_path=$N
check_result_path=$N/checkresults
query_socket=$N/nagios.qh
retain_state_information=0
use_syslog=0
enable_notifications=0
enable_flap_detection=0
service_inter_check_delay_method=n
host_inter_check_delay_method=n
max_service_check_spread=1
max_host_check_spread=1
check_result_reaper_frequency=1
service_check_timeout=40
EOC
echo "\$USER1\$=$(dirname "$P")" > "$N/resource.cfg"
{
    echo "define timeperiod {"
    echo "  timeperiod_name always"
    echo "  alias always"
    for d in sunday monday tuesday wednesday thursday friday saturday; do
        echo "  $d 00:00-24:00"
    done
    echo "}"
    cat <<'EOC'
define command {
  command_name alive
  command_line /bin/true
}
define contact {
  contact_name nobody
  host_notifications_enabled 0
  service_notifications_enabled 0
  host_notification_period always
  service_notification_period always
  host_notification_options n
  service_notification_options n
  host_notification_commands alive
  service_notification_commands alive
}
EOC
    for h in "tcp4 10.99.0.2" "nochild 10.99.2.2" "null4 10.99.3.2"; do
        set -- $h
        cat <<EOC
define host {
  host_name $1
  alias $1
  address $2
  check_command alive
  max_check_attempts 1
  check_period always
  notification_interval 0
  notification_period always
  contacts nobody
}
define service {
  host_name $1
  service_description kestrava
  check_command check_kestrava!5001!-w 10 -c 20 -t 30
  max_check_attempts 1
  check_interval 60
  retry_interval 1
  check_period always
  notification_interval 0
  notification_period always
  contacts nobody
}
EOC
    done
} > "$N/objects.cfg"
/usr/sbin/nagios4 -v "$N/nagios.cfg" > "$O/nagios-verify.txt" 2>&1 || cat "$O/nagios-verify.txt"
# Found on PATH, as /usr/bin/kestrava is where the package installs both.
PATH=$L/pkg/usr/bin:$PATH ip netns exec a /usr/sbin/nagios4 -d "$N/nagios.cfg"
# host_name state perfdata | output, one line per service once each has been checked.
states() {
    awk -F= '/^servicestatus \{/{s=1; h=""; c=""; o=""; p=""; d=0}
        s && $1 ~ /^\thost_name$/{h=$2} s && $1 ~ /^\tcurrent_state$/{c=$2}
        s && $1 ~ /^\thas_been_checked$/{d=$2}
        s && $1 ~ /^\tplugin_output$/{sub(/^[^=]*=/, ""); o=$0}
        s && $1 ~ /^\tperformance_data$/{sub(/^[^=]*=/, ""); p=$0}
        s && /^\t\}/{if (d == 1) print h, c, (p == "" ? "-" : p), "|", o; s=0}' \
        "$N/status.dat" 2>/dev/null
}
for i in $(seq 600); do [ "$(states | wc -l)" = 3 ] && break; sleep 0.5; done
states | sort > "$O/nagios-states.txt"
cat "$O/nagios-states.txt"
# The engine's daemon is reparented to this script (PID 1), so an exited one may linger as a zombie.
running() {
    [ -n "$1" ] && [ -e /proc/$1 ] && ! grep -q '^[0-9]* (.*) Z ' /proc/$1/stat 2>/dev/null
}
pid=$(cat "$N/nagios.pid" 2>/dev/null)
running "$pid" && kill "$pid"
for i in $(seq 50); do running "$pid" || break; sleep 0.2; done
stopped=yes; running "$pid" && { stopped=no; kill -9 "$pid"; }
st() { awk -v h=$1 '$1 == h {print $2, $3}' "$O/nagios-states.txt"; }
check "M1 nagios4 recorded tcp4 OK with connect_time: $(st tcp4)" \
    "st tcp4 | grep -qE '^0 connect_time=[0-9]+\.[0-9]+s;10;20;0$' &&
     grep -qE '^tcp4 .* KESTRAVA OK - 10.99.0.2:5001 encrypted in [0-9.]+s: transport, SHA1, AES-128$' \
         $O/nagios-states.txt"
check "M1 nagios4 recorded 10.99.2.2 (no child covers it) CRITICAL: $(st nochild)" \
    "[ \"\$(st nochild)\" = '2 -' ] &&
     grep -q '^nochild .*not proven encrypted: 0x3601 - ' $O/nagios-states.txt"
check "M1 nagios4 recorded null4 CRITICAL: $(st null4)" \
    "[ \"\$(st null4)\" = '2 -' ] &&
     grep -q '^null4 .*not proven encrypted: 0x3631 - ' $O/nagios-states.txt"
check "M1 the engine stopped on SIGTERM" "[ $stopped = yes ]"

log "M3 icinga2 as its user nagios: the package's CheckCommand, one host, three services"
I=$R/icinga # the engine's own files, written as nagios
rm -rf "$I"; mkdir -p "$I"; chown nagios: "$I"
# The capability copy as kestrava(1) makes it; the VICI socket's group is charon's, netadmin.
admin=$R/kestrava-nagios
install -o root -g netadmin -m 0750 "$K" "$admin" && setcap cap_net_admin+ep "$admin"
ln -sf $R/a/charon.vici /run/charon.vici
sock=$(stat -c '%U:%G %a' $R/a/charon.vici)
cat > "$I/icinga2.conf" <<EOC
include <itl>
const PluginDir = "$(dirname "$P")"
include "$L/pkg/usr/share/icinga2/include/plugins-contrib.d/kestrava.conf"
object CheckerComponent "checker" { }
object FileLogger "lab" {
  path = "$I/icinga2.log"
  severity = "notice"
}
object Host "b" {
  address = "10.99.0.2"
  check_command = "dummy"
  max_check_attempts = 1
}
template Service "lab-kestrava" {
  check_command = "kestrava"
  max_check_attempts = 1
  check_interval = 10s
  retry_interval = 10s
  check_timeout = 40s
  vars.kestrava_port = 5001
  vars.kestrava_warning = 10
  vars.kestrava_critical = 20
  vars.kestrava_timeout = 30
  vars.kestrava_path = "$admin"
}
object Service "encrypted" {
  import "lab-kestrava"
  host_name = "b"
}
object Service "nochild" {
  import "lab-kestrava"
  host_name = "b"
  vars.kestrava_address = "10.99.2.2"
}
object Service "nocapability" {
  import "lab-kestrava"
  host_name = "b"
  vars.kestrava_path = "$K"
}
EOC
chmod -R a+rX "$I"
icinga=(icinga2 daemon -DConfiguration.RunAsUser=nagios
    -DConfiguration.RunAsGroup=nagios -DConfiguration.DataDir=$I -DConfiguration.LogDir=$I
    -DConfiguration.CacheDir=$I -DConfiguration.SpoolDir=$I -DConfiguration.InitRunDir=$I
    -DConfiguration.StatePath=$I/icinga2.state -DConfiguration.ObjectsPath=$I/icinga2.debug
    -DConfiguration.VarsPath=$I/icinga2.vars -DConfiguration.PidPath=$I/icinga2.pid)
"${icinga[@]}" -c "$I/icinga2.conf" -C > "$O/icinga-validate.txt" 2>&1; validrc=$?
grep -E 'critical/|warning/|Finished validating' "$O/icinga-validate.txt"
# The daemon replaces each program it is started through, so $! is the daemon itself.
ip netns exec a env -u KESTRAVA_VICI_SOCKET "${icinga[@]}" -c "$I/icinga2.conf" \
    > "$O/icinga.out" 2>&1 & IP=$!
# Each service's plugin has ended once, as the engine's log says.
ran() {
    grep "check_kestrava.*terminated with exit code" "$I/icinga2.log" 2>/dev/null |
        grep -F -- "'$1'" | grep -qF -- "'$2'"
}
for i in $(seq 480); do
    ran "$admin" 10.99.0.2 && ran "$admin" 10.99.2.2 && ran "$K" 10.99.0.2 && break
    running $IP || break
    sleep 0.5
done
kill $IP; wait $IP; stoprc=$?
# service state | output, from what the engine keeps across restarts.
/usr/bin/python3 - "$I/icinga2.state" > "$O/icinga-states.txt" <<'EOP'
import json, sys
data = open(sys.argv[1]).read()
while data:
    size, _, rest = data.partition(":")
    record, data = json.loads(rest[:int(size)]), rest[int(size) + 1:]
    result = record["update"].get("last_check_result") if record["type"] == "Service" else None
    if result:
        print(record["name"], int(result["state"]), " ".join(result.get("performance_data") or ["-"]),
              "|", (result["output"].splitlines() or [""])[0].rstrip())
EOP
sort -o "$O/icinga-states.txt" "$O/icinga-states.txt"; cat "$O/icinga-states.txt"
ist() { awk -v s="b!$1" '$1 == s {print $2, $3}' "$O/icinga-states.txt"; }
check "M3 icinga2 daemon -C accepts the package's CheckCommand; charon made its socket $sock" \
    "[ $validrc = 0 ] && [ '$sock' = 'root:netadmin 770' ]"
check "M3 icinga2 recorded encrypted OK with connect_time, through the capability copy: $(ist encrypted)" \
    "ist encrypted | grep -qE '^0 connect_time=[0-9]+\.[0-9]+s;10;20;0$' &&
     grep -qE '^b!encrypted .* KESTRAVA OK - 10.99.0.2:5001 encrypted in [0-9.]+s: transport, SHA1, AES-128$' $O/icinga-states.txt"
check "M3 icinga2 recorded nochild (10.99.2.2) CRITICAL: $(ist nochild)" \
    "[ \"\$(ist nochild)\" = '2 -' ] && grep -q '^b!nochild .*not proven encrypted: 0x3601 - ' $O/icinga-states.txt"
check "M3 icinga2 recorded nocapability (the package's kestrava as nagios) UNKNOWN 0x5: $(ist nocapability)" \
    "[ \"\$(ist nocapability)\" = '3 -' ] && grep -q '^b!nocapability .*could not run: 0x5 - ' $O/icinga-states.txt"
check "M3 the engine stopped on SIGTERM" "[ $stoprc = 0 ]"
rm -f /run/charon.vici

log "M4 the README's Icinga 2 and Nagios services, pasted from it, beside the package's definitions"
# Debian's own templates; check-host-alive comes with monitoring-plugins-basic, which the lab
# does not install.
cat > "$I/readme.conf" <<EOC
include <itl>
include <plugins>
include "/etc/icinga2/conf.d/templates.conf"
const PluginDir = "$(dirname "$P")"
include "$L/pkg/usr/share/icinga2/include/plugins-contrib.d/kestrava.conf"
include "$E/fileserver.conf"
EOC
chmod a+r "$I/readme.conf"
"${icinga[@]}" -c "$I/readme.conf" -C > "$O/icinga-readme.txt" 2>&1; irc=$?
grep -E 'critical/|warning/|Instantiated [0-9]+ (Host|Service)' "$O/icinga-readme.txt"
cat > "$N/readme.cfg" <<EOC
log_file=$N/readme.log
cfg_file=/etc/nagios4/objects/commands.cfg
cfg_file=/etc/nagios4/objects/contacts.cfg
cfg_file=/etc/nagios4/objects/timeperiods.cfg
cfg_file=/etc/nagios4/objects/templates.cfg
cfg_file=$N/host-alive.cfg
cfg_file=$L/pkg/etc/nagios-plugins/config/kestrava.cfg
cfg_file=$E/fileserver.cfg
resource_file=$N/resource.cfg
check_result_path=$N/checkresults
nagios_user=root
nagios_group=root
illegal_macro_output_chars=\`~\$&|'"<>
EOC
printf 'define command {\n  command_name check-host-alive\n  command_line /bin/true\n}\n' > "$N/host-alive.cfg"
/usr/sbin/nagios4 -v "$N/readme.cfg" > "$O/nagios-readme.txt" 2>&1; nrc=$?
grep -E '^(Warning|Error|Total)' "$O/nagios-readme.txt"
check "M4 icinga2 daemon -C: the README's host and service, one each" \
    "[ $irc = 0 ] && grep -q 'Instantiated 1 Service' $O/icinga-readme.txt"
check "M4 nagios4 -v: the README's host and service, no warning" \
    "[ $nrc = 0 ] && grep -q '^Total Warnings: 0' $O/nagios-readme.txt"

log "M2 the plugin's own cost: check_kestrava over kestrava -v alone (tcp4, medians of 5)"
rm -f "$O"/m2-*.txt
notok=0
for i in 1 2 3 4 5; do
    ip netns exec a "$B/measure" "$O/m2-kestrava.txt" "$K" -v -p 5001 10.99.0.2 > /dev/null
    ip netns exec a "$B/measure" "$O/m2-plugin.txt" "$P" --kestrava "$K" -H 10.99.0.2 -p 5001 \
        > "$O/m2-plugin-out.txt" || { notok=$((notok + 1)); cat "$O/m2-plugin-out.txt"; }
    # The plugin's own peak: a "kestrava" that prints one line and is smaller than the plugin.
    ip netns exec a "$B/measure" "$O/m2-alone.txt" "$P" --kestrava /bin/echo -H 10.99.0.2 \
        > /dev/null
done
med() { sort -n -k$2 "$1" | awk -v k=$2 '{v[NR]=$k} END{print v[int((NR+1)/2)]}'; }
kt=$(med "$O/m2-kestrava.txt" 1) kr=$(med "$O/m2-kestrava.txt" 2)
pt=$(med "$O/m2-plugin.txt" 1) pr=$(med "$O/m2-plugin.txt" 2) ar=$(med "$O/m2-alone.txt" 2)
ratio() { awk -v a=$1 -v b=$2 'BEGIN{printf "%.2f", b ? a / b : 0}'; }
echo "TIME plugin cost: check_kestrava running kestrava -v $pt ms / kestrava -v alone $kt ms" \
    "= $(ratio $pt $kt); peak RSS (the larger of plugin and child) $pr KiB / $kr KiB" \
    "= $(ratio $pr $kr); the plugin's own at most $ar KiB = $(ratio $ar $kr)"
check "M2 the plugin's runs all OK, its cost measured" \
    "[ $notok = 0 ] && [ \$(wc -l < $O/m2-plugin.txt) = 5 ] && [ $pt -gt 0 ] && [ $kt -gt 0 ]"
