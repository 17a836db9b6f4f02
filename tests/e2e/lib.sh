# Helpers of the whole-system tests and of bench/tunnel-pair: namespaces, veth links, the test
# bed's doubles and device hosts with an enrolled daemon. Sourced, never run.
#
# A device host is a network namespace with its own IPC, PID and mount namespaces: a holder
# process (bash, PID 1 there, reaping what the daemon leaves) keeps them, enrol-device has put the
# identity into its own HOME and installation folders, and the daemon (and the watchdog it starts)
# run inside, entered with nsenter. Everything made is recorded and removed by e2e_cleanup, which
# the scripts run from their EXIT trap; e2e_leftovers says what of it is still there.

E2E_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_BUILD="${TAV_BUILD_DIR:-$E2E_ROOT/build}"
E2E_DAEMON="$E2E_BUILD/bin/TavoriaPlatform"
E2E_ENROL="$E2E_BUILD/testbed/device/enrol-device"
E2E_CONNECT="$E2E_BUILD/testbed/connect-server/connect-server-double"
E2E_MESSAGE="$E2E_BUILD/testbed/connect-server/connect-message"
E2E_RELAY="$E2E_BUILD/testbed/relay/relay-double"
E2E_STUN="$E2E_BUILD/testbed/stun/stun-double"
E2E_TAG="${E2E_TAG:-e2e}"

e2e_namespaces=()   # every namespace made
e2e_pids=()         # every background process started here
e2e_work=""
declare -A e2e_ns e2e_home e2e_name e2e_cs_state

say() { echo "[$(date -u +%T)] $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; say "ok: $what"; }

# wait_for SECONDS command...: true once the command succeeds, polling every 0.2 s.
wait_for() {
    local deadline=$(($(date +%s%N) / 1000000 + $1 * 1000))
    shift
    while :; do
        "$@" && return 0
        [ $(($(date +%s%N) / 1000000)) -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

background() {
    "$@" &
    e2e_pids+=($!)
    disown $! 2>/dev/null || true
}

# e2e_init: the work folder and the test PKI.
e2e_init() {
    [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 77; }
    for p in "$E2E_DAEMON" "$E2E_ENROL" "$E2E_CONNECT" "$E2E_MESSAGE"; do
        [ -x "$p" ] || { echo "not built: $p" >&2; exit 77; }
    done
    e2e_work="$(mktemp -d /tmp/tave2e.XXXXXX)"
    "$E2E_ROOT/testbed/pki/make-pki" "$e2e_work/pki" >/dev/null
}

# ns_name TAG: a namespace name the test support's sweep knows (prefix, pid, "x").
ns_name() { echo "tavt$$x$E2E_TAG$1"; }

# ns_add NAME [NAMESERVER]: a namespace with loopback up and its own resolv.conf.
ns_add() {
    ip netns add "$1"
    e2e_namespaces+=("$1")
    ip -n "$1" link set lo up
    mkdir -p "/etc/netns/$1"
    echo "nameserver ${2:-198.18.0.1}" >"/etc/netns/$1/resolv.conf"
    # The registry's names lead to the test bed, where nothing answers them: the daemon's
    # certificate checks against a registry fail at once instead of waiting for the DNS.
    {
        echo "127.0.0.1 localhost"
        while read -r host; do [ -n "$host" ] && echo "${2:-198.18.0.1} $host"; done <"$e2e_work/pki/web-hosts"
    } >"/etc/netns/$1/hosts"
    ip netns exec "$1" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
}

# veth NS_A ADDR_A NS_B ADDR_B [PREFIX]: a veth pair, its ends named after the namespaces.
veth() {
    local a="v$$${E2E_TAG}${#e2e_veths[@]}"
    e2e_veths+=("$a")
    ip link add "${a}a" netns "$1" type veth peer name "${a}b" netns "$3"
    ip -n "$1" addr add "$2/${5:-24}" dev "${a}a"
    ip -n "$3" addr add "$4/${5:-24}" dev "${a}b"
    ip -n "$1" link set "${a}a" up
    ip -n "$3" link set "${a}b" up
    E2E_VETH_A="${a}a" E2E_VETH_B="${a}b"
}
e2e_veths=()

# connect_double NS ADDRESS: the connect-server double in NS (listening on 443 of every address).
connect_double() {
    local state="$e2e_work/connect"
    mkdir -p "$state"
    background "$E2E_ROOT/testbed/connect-server/run" --pki "$e2e_work/pki" --ns "$1" --port 443 --state "$state" \
        --bin "$E2E_CONNECT" >"$e2e_work/connect.out" 2>&1
    wait_for 30 test -e "$state/ready" || fail "the connect-server double did not start"
    E2E_CONNECT_ADDRESS="${2:-}"
}

# push PEER HEX [SIGN]: the connect double sends the message to PEER's link; its result.
push() {
    local state="$e2e_work/connect" id="c$(now_ms)$RANDOM"
    printf '{"id": "%s", "command": "send", "peer": "%s", "hex": "%s", "what": "e2e", "sign": %s}\n' \
        "$id" "$1" "$2" "${3:-false}" >"$state/commands"
    wait_for 10 grep -q "\"id\": \"$id\"" "$state/commands.jsonl" || { echo "no answer"; return; }
    grep "\"id\": \"$id\"" "$state/commands.jsonl" | sed -n 's/.*"result": "\([^"]*\)".*/\1/p'
}
# peer_policy DEVICE add|remove USER: the connect server adds or removes a peer user of DEVICE.
# It waits until the device has asked for its caches again, which applies the update.
peer_policy() {
    local result asked
    asked="$(received 118 "${e2e_name[$1]}")"
    result="$(push "${e2e_name[$1]}" "$("$E2E_MESSAGE" peer-policy "$2" "$3")")"
    [ "$result" = ok ] || fail "peer policy $2 $3 for $1: $result"
    wait_for 30 asked_again "$1" "$asked" || fail "$1 did not ask for its caches after the policy update"
}
asked_again() { [ "$(received 118 "${e2e_name[$1]}")" -gt "$2" ]; }
# received TYPE NAME: how many messages of the type the connect double received from NAME.
received() {
    grep -F '"event": "received"' "$e2e_work/connect/messages.jsonl" 2>/dev/null | grep -F "\"type\": $1," |
        grep -cF "\"peer\": \"$2\"," || true
}

# device KEY NS CERT NAME [CERT=NAME]...: a device host in NS with the identity CERT
# (id-alice-laptop) of the secure name NAME, and any further identities given (enrol-device
# --also), enrolled against the connect double, and its daemon started.
device() {
    local key="$1" ns="$2" cert="$3" name="$4" base="$e2e_work/$1" also=() more
    shift 4
    for more in "$@"; do also+=(--also "$more"); done
    e2e_ns[$key]="$ns" e2e_home[$key]="$base/home" e2e_name[$key]="$name"
    mkdir -p "$base/home"
    background ip netns exec "$ns" unshare --ipc --pid --mount --fork --mount-proc \
        env HOME="$base/home" TAV_NETSERVICES_STATE="$base/netservices.json" \
        bash -c '"$1" --pki "$2" --cert "$3" --name "$4" --connect "$5" --registry registry.tavoria.test \
                     --netns "$6" --work "$7" "${@:9}" >"$8/enrol.out" 2>&1 || exit 1
                 touch "$8/enrolled"
                 while :; do sleep 1 & wait; done' holder \
        "$E2E_ENROL" "$e2e_work/pki" "$cert" "$name" "$E2E_CONNECT_ADDRESS" "$ns" "$base/install" "$base" "${also[@]}"
    wait_for 30 test -e "$base/enrolled" || fail "$key: not enrolled: $(cat "$base/enrol.out" 2>/dev/null)"
    daemon_start "$key" nowait
}

# holder KEY: the pid (as seen here) of the device host's PID 1.
holder() {
    local p
    for p in $(ip netns pids "${e2e_ns[$1]}" 2>/dev/null); do
        grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$p/status" 2>/dev/null && { echo "$p"; return 0; }
    done
    return 1
}
# on KEY command...: runs the command on the device host (its network, mount, IPC and PID namespaces).
on() {
    local key="$1" h
    shift
    h="$(holder "$key")" || fail "$key: no device host"
    nsenter -t "$h" -n -m -i -p -- env HOME="${e2e_home[$key]}" "$@"
}
# daemon_pid KEY [PROGRAM]: the pid (as seen here) of the device host's daemon (or watchdog).
daemon_pid() {
    local p
    for p in $(ip netns pids "${e2e_ns[$1]}" 2>/dev/null); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "${2:-TavoriaPlatform}" ] && { echo "$p"; return 0; }
    done
    return 1
}
daemon_log() { echo "${e2e_home[$1]}/.tavoria/logs/TavoriaPlatform.log"; }
logins() {
    local n
    n="$(grep -cF "pCSSocket::HandleClientConnectAck_CONNECTED called for [${e2e_name[$1]}]" "$(daemon_log "$1")" 2>/dev/null)"
    echo "${n:-0}"
}
dns_bound() { ip netns exec "${e2e_ns[$1]}" grep -q " 0100007F:0035 " /proc/net/udp; }

# daemon_start KEY [nowait]: starts the daemon on the device host and (unless nowait) waits
# until it is up (daemon_up).
declare -A e2e_logins
daemon_start() {
    local key="$1" h
    e2e_logins[$key]="$(logins "$key")"
    h="$(holder "$key")" || fail "$key: no device host"
    background nsenter -t "$h" -n -m -i -p -- env HOME="${e2e_home[$key]}" \
        TAV_NETSERVICES_STATE="$e2e_work/$key/netservices.json" "$E2E_DAEMON" -b \
        >>"$e2e_work/$key/daemon.out" 2>&1
    [ "${2:-}" = nowait ] || daemon_up "$key"
}
logged_in_again() { [ "$(logins "$1")" -gt "${e2e_logins[$1]}" ]; }
# daemon_up KEY: waits for the login that follows the last daemon_start and the DNS on 127.0.0.1.
daemon_up() {
    local key="$1"
    wait_for "${E2E_LOGIN_WAIT:-90}" logged_in_again "$key" || fail "$key: the daemon did not log in"
    wait_for 60 dns_bound "$key" || fail "$key: the daemon's DNS is not on 127.0.0.1:53"
    say "$key: ${e2e_name[$key]} logged in, DNS on 127.0.0.1"
}

# lookup KEY PEER: the A record the device's DNS gives PEER's name (one try, the on-demand link
# may take its time).
lookup() { { on "$1" dig +time="${3:-20}" +tries=1 +short @127.0.0.1 "$2" A 2>/dev/null || true; } | tail -n 1; }
private() { case "$1" in 100.*) return 0 ;; *) return 1 ;; esac; }
# address_of KEY PEER: waits until the name answers a private address; prints it.
address_of() {
    local a="" i
    for i in 1 2 3 4; do
        a="$(lookup "$1" "$2")"
        private "$a" && { echo "$a"; return 0; }
        sleep 0.5
    done
    echo "$a"
    return 1
}
# pings KEY NAME_OR_ADDRESS [SECONDS]: a ping answers within the time.
pings() { wait_for "${3:-30}" on "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }

# web_api KEY QUERY: the body of the daemon's local web API's answer.
web_api() {
    local ini="${e2e_home[$1]}/.tavoria/HKCU_registry.ini" token port
    token="$(grep WebToken "$ini" | tail -n 1 | sed 's/.*=//; s/"//g; s/\r//')"
    port="$(grep WebPorts "$ini" | tail -n 1 | sed 's/.*=//; s/"//g; s/\r//; s/,.*//')"
    on "$1" curl -sS --max-time 20 "http://127.0.0.1:${port:-17780}/tavoria?$2&token=$token"
}
# publish KEY SERVICE PORT TARGET USER_DOMAIN: the device publishes its TCP PORT (on TARGET, one
# of its addresses) to the devices of USER_DOMAIN (alice.acme.tcom) as a gateway service.
publish() {
    local reply tries=0
    # Right after its login the daemon may still answer NOTREADY while it settles its state.
    while :; do
        reply="$(web_api "$1" "m=SETLOCALSERVICE&serviceName=$2&tcpMappedPortList=$3&tcpTargetPortList=$3&targetIp=$4&sdn=${e2e_name[$1]}")"
        case "$reply" in *NOTREADY*) ;; *) break ;; esac
        tries=$((tries + 1))
        [ "$tries" -lt 150 ] || break
        sleep 0.2
    done
    case "$reply" in *'"error":	""'*) ;; *) fail "$1: SETLOCALSERVICE: $reply" ;; esac
    reply="$(web_api "$1" "m=ADDLOCALSERVICEACCESS&serviceName=$2&sdn=${e2e_name[$1]}&domain=$5")"
    case "$reply" in *"$5"*) ;; *) fail "$1: ADDLOCALSERVICEACCESS: $reply" ;; esac
    wait_for 20 forwarded "$1" "$3" || fail "$1: no forward of port $3"
}

forwarded() { on "$1" nft list ruleset 2>/dev/null | grep -q "tcp dport $2 dnat"; }

# e2e_cleanup: daemons first (TERM, so they give their DNS back), then everything else.
e2e_cleanup() {
    local ns p
    set +e
    for ns in "${e2e_namespaces[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do
            [ "$(cat "/proc/$p/comm" 2>/dev/null)" = TavoriaPlatform ] && kill -TERM "$p" 2>/dev/null
        done
    done
    for _ in $(seq 1 50); do
        local left=""
        for ns in "${e2e_namespaces[@]}"; do
            for p in $(ip netns pids "$ns" 2>/dev/null); do
                [ "$(cat "/proc/$p/comm" 2>/dev/null)" = TavoriaPlatform ] && left=1
            done
        done
        [ -z "$left" ] && break
        sleep 0.2
    done
    for p in "${e2e_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for ns in "${e2e_namespaces[@]}"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    for p in "${e2e_pids[@]}"; do
        for _ in $(seq 1 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null
    done
    if [ -n "$e2e_work" ]; then
        if [ -n "${E2E_KEEP:-}" ]; then echo "kept: $e2e_work"; else rm -rf "$e2e_work"; fi
    fi
    return 0
}

# e2e_leftovers: what of the run is still there (namespaces, their folders, veths, processes).
e2e_leftovers() {
    local ns out=""
    for ns in "${e2e_namespaces[@]}"; do
        [ -e "/run/netns/$ns" ] && out+=" namespace $ns"
        [ -e "/etc/netns/$ns" ] && out+=" /etc/netns/$ns"
    done
    ip -o link | grep -q "v$$${E2E_TAG}" && out+=" veth"
    pgrep -f "$e2e_work/" >/dev/null 2>&1 && out+=" processes"
    echo "$out"
}

# e2e_dump: the daemons' last log lines, for a failure's report.
e2e_dump() {
    local key
    for key in "${!e2e_home[@]}"; do
        echo "--- $key: daemon.out"; tail -n 20 "$e2e_work/$key/daemon.out" 2>/dev/null
        echo "--- $key: log"; tail -n 60 "$(daemon_log "$key")" 2>/dev/null
        echo "--- $key: watchdog log"; grep -v -e ' - HB$' -e ' - NO HB$' "${e2e_home[$key]}/.tavoria/logs/Nimbrel.log" 2>/dev/null | tail -n 40
        echo "--- $key: resolv.conf"; on "$key" cat /etc/resolv.conf 2>/dev/null
    done
}
